// CreatePrivateFolder and HoldFolder on real folders. Wine stores security
// descriptors but does not enforce them, so the descriptor is read back and
// checked, not tried against another user.
#include "launcher/launcher.h"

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

TEST(PrivateFolder, IsNewWithAProtectedDaclForSystemAdministratorsAndOwnerOnly) {
  fs::path folder = Scratch("new");
  ASSERT_TRUE(CreatePrivateFolder(folder.c_str())) << GetLastError();

  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  ASSERT_EQ(GetNamedSecurityInfoW(folder.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                  &dacl, nullptr, &descriptor),
            (DWORD)ERROR_SUCCESS);
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  ASSERT_TRUE(GetSecurityDescriptorControl(descriptor, &control, &revision));
  EXPECT_TRUE(control & SE_DACL_PROTECTED) << "inherits from the folder above";
  ASSERT_NE(dacl, nullptr);
  std::set<std::wstring> granted;
  for (DWORD i = 0; i < dacl->AceCount; i++) {
    ACCESS_ALLOWED_ACE *ace = nullptr;
    ASSERT_TRUE(GetAce(dacl, i, (void **)&ace));
    ASSERT_EQ(ace->Header.AceType, ACCESS_ALLOWED_ACE_TYPE);
    EXPECT_EQ(ace->Header.AceFlags & (OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE),
              OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE);
    EXPECT_EQ(ace->Mask, (DWORD)FILE_ALL_ACCESS);
    granted.insert(SidText(&ace->SidStart));
  }
  EXPECT_EQ(granted, (std::set<std::wstring>{L"S-1-5-18", L"S-1-5-32-544", L"S-1-3-4"}));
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

TEST(PrivateFolder, HoldRefusesAFileOrAMissingName) {
  fs::path file = Scratch("hold_file");
  std::ofstream(file) << "x";
  EXPECT_EQ(HoldFolder(file.c_str()), INVALID_HANDLE_VALUE);
  EXPECT_EQ(HoldFolder(Scratch("missing").c_str()), INVALID_HANDLE_VALUE);
  fs::remove(file);
}

}  // namespace
