// Whether a cached folder or its list is the user's alone: the rule on owner
// and DACL, on descriptors written in SDDL, and the same rule read through an
// open handle. Wine stores descriptors without enforcing them, so what is set
// is read back and judged, not tried against another account.
#include "common/common.h"
#include "launcher/folder/folder.h"

#include <aclapi.h>
#include <gtest/gtest.h>
#include <sddl.h>

#include <filesystem>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// A user of the descriptors below, and another.
const wchar_t kUser[] = L"S-1-5-21-1-2-3-1001";
const wchar_t kOther[] = L"S-1-5-21-1-2-3-1002";

std::wstring Expand(std::wstring sddl) {
  for (auto [key, value] : {std::pair{L"<U>", kUser}, std::pair{L"<O>", kOther}})
    for (size_t at; (at = sddl.find(key)) != std::wstring::npos;) sddl.replace(at, 3, value);
  return sddl;
}

struct TrustCase {
  const wchar_t *what;
  const wchar_t *sddl;
  bool trusted;
};

const TrustCase kCases[] = {
    {L"the private folder's own", L"O:<U>D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;OW)", true},
    {L"a profile folder's, Everyone reading", L"O:<U>D:(A;OICI;FA;;;SY)(A;OICI;FA;;;<U>)(A;OICI;0x1200a9;;;WD)", true},
    {L"owned by Administrators", L"O:BAD:(A;;FA;;;SY)(A;;FA;;;BA)", true},
    {L"owned by SYSTEM", L"O:SYD:(A;;FA;;;SY)", true},
    {L"an empty DACL", L"O:<U>D:", true},
    {L"a deny before a grant to the user", L"O:<U>D:(D;;FA;;;WD)(A;;FA;;;<U>)", true},
    {L"owned by another user", L"O:<O>D:P(A;;FA;;;SY)(A;;FA;;;<U>)", false},
    {L"no owner", L"D:P(A;;FA;;;<U>)", false},
    {L"no DACL", L"O:<U>", false},
    {L"Everyone may write data", L"O:<U>D:(A;;FA;;;<U>)(A;;0x2;;;WD)", false},
    {L"Users may append", L"O:<U>D:(A;;FA;;;<U>)(A;;0x4;;;BU)", false},
    {L"another user may delete children", L"O:<U>D:(A;;DC;;;<O>)", false},
    {L"Authenticated Users may delete", L"O:<U>D:(A;;SD;;;AU)", false},
    {L"Everyone may change the DACL", L"O:<U>D:(A;;WD;;;WD)", false},
    {L"Everyone may take ownership", L"O:<U>D:(A;;WO;;;WD)", false},
    {L"Everyone: generic write", L"O:<U>D:(A;;GW;;;WD)", false},
    {L"Everyone: generic all", L"O:<U>D:(A;;GA;;;WD)", false},
    {L"Everyone: write attributes", L"O:<U>D:(A;;0x100;;;WD)", false},
    // Denying the user does not take Everyone's grant away.
    {L"a deny that does not help", L"O:<U>D:(D;;FA;;;<U>)(A;;FA;;;WD)", false},
    // It reaches files made inside later.
    {L"an inherit-only grant to CREATOR OWNER", L"O:<U>D:(A;;FA;;;<U>)(A;OICIIO;GA;;;CO)", false},
};

TEST(CacheTrust, OwnerAndDaclTable) {
  PSID user = nullptr;
  ASSERT_TRUE(ConvertStringSidToSidW(kUser, &user));
  for (const TrustCase &c : kCases) {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    std::wstring sddl = Expand(c.sddl);
    ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &descriptor,
                                                                     nullptr))
        << testing::PrintToString(sddl);
    PSID owner = nullptr;
    PACL dacl = nullptr;
    BOOL present = FALSE, defaulted = FALSE;
    GetSecurityDescriptorOwner(descriptor, &owner, &defaulted);
    GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted);
    EXPECT_EQ(CacheSecurityTrusted(owner, present ? dacl : nullptr, user), c.trusted)
        << testing::PrintToString(std::wstring(c.what));
    // The launcher reads the same parts from the self-relative bytes the
    // system returns, without ADVAPI32's help.
    const void *readOwner = nullptr, *readDacl = nullptr;
    ASSERT_TRUE(SelfRelativeParts((const unsigned char *)descriptor, GetSecurityDescriptorLength(descriptor),
                                  &readOwner, &readDacl));
    EXPECT_EQ(readOwner, (const void *)owner);
    EXPECT_EQ(readDacl, present ? (const void *)dacl : nullptr);
    LocalFree(descriptor);
  }
  // A NULL DACL lets everyone in (Wine's SDDL reader makes an empty one of
  // "D:NO_ACCESS_CONTROL", so it is given directly).
  EXPECT_FALSE(CacheSecurityTrusted(user, nullptr, user));
  LocalFree(user);
}

// A descriptor whose parts lie outside its bytes, cut anywhere or of
// another form gives no parts, never a read past its end.
TEST(CacheTrust, DescriptorPartsStayWithinTheBytes) {
  PSECURITY_DESCRIPTOR made = nullptr;
  ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(
      Expand(L"O:<U>D:P(A;;FA;;;SY)(A;;FA;;;<U>)").c_str(), SDDL_REVISION_1, &made, nullptr));
  std::vector<unsigned char> whole((unsigned char *)made, (unsigned char *)made + GetSecurityDescriptorLength(made));
  LocalFree(made);
  const void *owner, *dacl;
  ASSERT_TRUE(SelfRelativeParts(whole.data(), whole.size(), &owner, &dacl));
  ASSERT_TRUE(owner && dacl);
  // Every cut: an owner or a DACL reported lies whole within the bytes kept.
  for (size_t size = 0; size < whole.size(); size++) {
    std::vector<unsigned char> cut(whole.begin(), whole.begin() + size);
    if (!SelfRelativeParts(cut.data(), size, &owner, &dacl)) {
      EXPECT_TRUE(!owner && !dacl) << size;
      continue;
    }
    const unsigned char *end = cut.data() + size;
    if (owner) EXPECT_LE((const unsigned char *)owner + 8 + 4 * ((const unsigned char *)owner)[1], end) << size;
    if (dacl) EXPECT_LE((const unsigned char *)dacl + ((const ACL *)dacl)->AclSize, end) << size;
  }
  struct Damage {
    const char *what;
    size_t at;
    unsigned char value;
  };
  const Damage kDamages[] = {
      {"absolute form (no self-relative bit)", 3, 0x00},
      {"another revision", 0, 2},
      {"owner offset past the end", 7, 0x7f},
      {"owner offset inside the header", 4, 8},
      {"DACL offset past the end", 19, 0x7f},
      {"DACL offset unaligned", 16, (unsigned char)(whole[16] + 1)},
  };
  for (const Damage &d : kDamages) {
    std::vector<unsigned char> bad = whole;
    bad[d.at] = d.value;
    EXPECT_FALSE(SelfRelativeParts(bad.data(), bad.size(), &owner, &dacl)) << d.what;
    EXPECT_TRUE(!owner && !dacl) << d.what;
  }
  // A DACL that claims more bytes than there are.
  std::vector<unsigned char> grown = whole;
  uint32_t daclAt = grown[16] | grown[17] << 8;
  grown[daclAt + 2] = 0xff, grown[daclAt + 3] = 0x7f;
  EXPECT_FALSE(SelfRelativeParts(grown.data(), grown.size(), &owner, &dacl));
}

// The launcher's own private folder passes through its hold; the same folder
// with a grant to Everyone added does not. Wine 8 keeps no descriptor of its
// own here: it maps the DACL to the Unix mode and back (Everyone's write is
// the mode's write for others) and leaves the owner as it is, so another
// owner is tried end to end, by changing the Unix owner.
TEST(CacheTrust, ReadThroughTheHeldHandle) {
  wchar_t temp[MAX_PATH];
  GetTempPathW(MAX_PATH, temp);
  fs::path folder = fs::path(temp) / "cache_trust_test";
  std::error_code ignored;
  fs::remove_all(folder, ignored);
  ASSERT_TRUE(CreatePrivateFolder(folder.c_str()));
  HANDLE held = HoldFolder(folder.c_str());
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  EXPECT_TRUE(CacheHandleTrusted(held));
  CloseHandle(held);

  PSECURITY_DESCRIPTOR descriptor = nullptr;
  ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:P(A;OICI;FA;;;OW)(A;OICI;FA;;;WD)",
                                                                   SDDL_REVISION_1, &descriptor, nullptr));
  PACL dacl = nullptr;
  BOOL present = FALSE, defaulted = FALSE;
  GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted);
  ASSERT_EQ(SetNamedSecurityInfoW((wchar_t *)folder.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                  nullptr, dacl, nullptr),
            (DWORD)ERROR_SUCCESS);
  LocalFree(descriptor);
  held = HoldFolder(folder.c_str());
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  EXPECT_FALSE(CacheHandleTrusted(held));
  CloseHandle(held);
  fs::remove_all(folder, ignored);
}

}  // namespace
