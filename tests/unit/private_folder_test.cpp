// CreatePrivateFolder and HoldFolder on real folders. Wine stores security
// descriptors but does not enforce them, so the descriptor is read back and
// checked, not tried against another user.
#include "common/common.h"
#include "launcher/folder/folder.h"

#include <aclapi.h>
#include <gtest/gtest.h>
#include <sddl.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

namespace fs = std::filesystem;

namespace {

fs::path Scratch(const char *name) {
  wchar_t temp[MAX_PATH];
  GetTempPathW(MAX_PATH, temp);
  fs::path path = fs::path(temp) / (std::string("private_folder_test_") + name);
  std::error_code ignored;
  fs::remove_all(path, ignored);
  return path;
}

std::wstring SidText(PSID sid) {
  wchar_t *text = nullptr;
  if (!ConvertSidToStringSidW(sid, &text)) return L"?";
  std::wstring result = text;
  LocalFree(text);
  return result;
}

std::wstring DescriptorText(PSECURITY_DESCRIPTOR descriptor) {
  wchar_t *text = nullptr;
  if (!ConvertSecurityDescriptorToStringSecurityDescriptorW(descriptor, SDDL_REVISION_1, DACL_SECURITY_INFORMATION,
                                                            &text, nullptr))
    return L"?";
  std::wstring result = text;
  LocalFree(text);
  return result;
}

// The descriptor handed to CreateDirectoryW, as the system parses it: a
// protected DACL, full control for SYSTEM, Administrators and the owner,
// inherited by files and folders below, and nothing else.
TEST(PrivateFolder, DescriptorIsAProtectedDaclForSystemAdministratorsAndOwnerOnly) {
  DWORD size = 0;
  PSECURITY_DESCRIPTOR descriptor = (PSECURITY_DESCRIPTOR)PrivateFolderDescriptor(&size);
  ASSERT_TRUE(IsValidSecurityDescriptor(descriptor));
  EXPECT_EQ(GetSecurityDescriptorLength(descriptor), size);
  EXPECT_EQ(DescriptorText(descriptor), L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;OW)");
}

// Read back from a real folder. Windows stores the descriptor as given.
// Wine (8) stores none: it turns the descriptor into Unix permissions and
// reads back a DACL made from them, never protected, naming the Unix user
// for the owner. There the check is that nobody but SYSTEM and the owner
// got anything (a folder made without it grants Everyone read).
TEST(PrivateFolder, FolderIsNewAndClosedToOtherUsers) {
  fs::path folder = Scratch("new");
  ASSERT_TRUE(CreatePrivateFolder(folder.c_str())) << GetLastError();

  PACL dacl = nullptr;
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  ASSERT_EQ(GetNamedSecurityInfoW(folder.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION | OWNER_SECURITY_INFORMATION,
                                  &owner, nullptr, &dacl, nullptr, &descriptor),
            (DWORD)ERROR_SUCCESS);
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  ASSERT_TRUE(GetSecurityDescriptorControl(descriptor, &control, &revision));
  ASSERT_NE(dacl, nullptr);
  std::set<std::wstring> granted;
  for (DWORD i = 0; i < dacl->AceCount; i++) {
    ACCESS_ALLOWED_ACE *ace = nullptr;
    ASSERT_TRUE(GetAce(dacl, i, (void **)&ace));
    ASSERT_EQ(ace->Header.AceType, ACCESS_ALLOWED_ACE_TYPE);
    granted.insert(SidText(&ace->SidStart));
  }
  if (control & SE_DACL_PROTECTED) {
    EXPECT_EQ(granted, (std::set<std::wstring>{L"S-1-5-18", L"S-1-5-32-544", L"S-1-3-4"}));
  } else {
    EXPECT_EQ(granted, (std::set<std::wstring>{L"S-1-5-18", SidText(owner)})) << DescriptorText(descriptor);
  }
  LocalFree(descriptor);
  fs::remove(folder);
}

TEST(PrivateFolder, NeverTakesOverAnExistingEntry) {
  fs::path folder = Scratch("exists"), file = Scratch("file");
  fs::create_directory(folder);
  std::ofstream(file) << "x";
  for (const fs::path &path : {folder, file}) {
    SetLastError(0);
    EXPECT_FALSE(CreatePrivateFolder(path.c_str())) << path;
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_ALREADY_EXISTS) << path;
  }
  EXPECT_TRUE(fs::is_regular_file(file));
  fs::remove(folder);
  fs::remove(file);
}

TEST(PrivateFolder, HeldFolderCannotBeRenamedDeletedOrOpenedExclusively) {
  fs::path folder = Scratch("held");
  ASSERT_TRUE(CreatePrivateFolder(folder.c_str()));
  HANDLE held = HoldFolder(folder.c_str());
  ASSERT_NE(held, INVALID_HANDLE_VALUE) << GetLastError();

  // Files inside stay usable.
  std::ofstream(folder / "inside.txt") << "x";
  EXPECT_TRUE(fs::remove(folder / "inside.txt"));

  fs::path moved = Scratch("held_moved");
  EXPECT_FALSE(MoveFileExW(folder.c_str(), moved.c_str(), 0));
  EXPECT_FALSE(RemoveDirectoryW(folder.c_str()));
  HANDLE exclusive = CreateFileW(folder.c_str(), DELETE, 0, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  EXPECT_EQ(exclusive, INVALID_HANDLE_VALUE);
  if (exclusive != INVALID_HANDLE_VALUE) CloseHandle(exclusive);
  // A second holder (the Child beside the Parent) is let in.
  HANDLE second = HoldFolder(folder.c_str());
  EXPECT_NE(second, INVALID_HANDLE_VALUE);
  if (second != INVALID_HANDLE_VALUE) CloseHandle(second);

  CloseHandle(held);
  EXPECT_TRUE(RemoveDirectoryW(folder.c_str())) << GetLastError();
}

TEST(PrivateFolder, HoldRefusesAFileALinkOrAMissingName) {
  fs::path file = Scratch("hold_file"), target = Scratch("hold_target"), link = Scratch("hold_link");
  std::ofstream(file) << "x";
  EXPECT_EQ(HoldFolder(file.c_str()), INVALID_HANDLE_VALUE);
  EXPECT_EQ(HoldFolder(Scratch("missing").c_str()), INVALID_HANDLE_VALUE);
  fs::remove(file);
  // Wine (8) makes no link here (its CreateSymbolicLinkW does nothing); the
  // end-to-end tests plant Unix symbolic links, which it opens as their
  // targets.
  fs::create_directory(target);
  if (!CreateSymbolicLinkW(link.c_str(), target.c_str(), SYMBOLIC_LINK_FLAG_DIRECTORY) || !fs::exists(link)) {
    fs::remove(target);
    GTEST_SKIP() << "no symbolic link could be made";
  }
  HANDLE held = HoldFolder(link.c_str());
  DWORD error = GetLastError();
  EXPECT_EQ(held, INVALID_HANDLE_VALUE) << "a link to a folder was taken for the folder";
  if (held != INVALID_HANDLE_VALUE) CloseHandle(held);
  EXPECT_EQ(error, (DWORD)ERROR_DIRECTORY) << "refused as a link, not as a name that leads nowhere";
  fs::remove(link);
  fs::remove(target);
}

}  // namespace
