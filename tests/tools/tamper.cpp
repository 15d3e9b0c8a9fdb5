// Changes a cached folder the way another account or program could, for the
// end-to-end tests of what a cached launcher trusts.
//
//   tamper security PATH [SDDL]   sets the owner and/or DACL that SDDL gives
//                                 (when given), then prints the owner and DACL
//                                 read back, in SDDL
//   tamper rename FROM TO         MoveFileExW, as a launcher renames a folder
//                                 aside; exit 0 when it moved, else the error
//                                 code is printed and the exit status is 1
//
// Exit status 2 for wrong usage or a call that failed.
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <cstdio>
#include <cwchar>

static int Usage() {
  fwprintf(stderr, L"usage: tamper security PATH [SDDL] | tamper rename FROM TO\n");
  return 2;
}

static int Security(const wchar_t *path, const wchar_t *sddl) {
  if (sddl) {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &descriptor, nullptr)) {
      fwprintf(stderr, L"tamper: not a security descriptor in SDDL: %ls (error %lu)\n", sddl, GetLastError());
      return 2;
    }
    PSID owner = nullptr;
    PACL dacl = nullptr;
    BOOL present = FALSE, defaulted = FALSE;
    GetSecurityDescriptorOwner(descriptor, &owner, &defaulted);
    GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted);
    SECURITY_INFORMATION which = (owner ? OWNER_SECURITY_INFORMATION : 0) | (present ? DACL_SECURITY_INFORMATION : 0);
    DWORD code = SetNamedSecurityInfoW((wchar_t *)path, SE_FILE_OBJECT, which, owner, nullptr, dacl, nullptr);
    LocalFree(descriptor);
    if (code != ERROR_SUCCESS) {
      fwprintf(stderr, L"tamper: cannot set the security of %ls (error %lu)\n", path, code);
      return 2;
    }
  }
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  DWORD code = GetNamedSecurityInfoW(path, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                     nullptr, nullptr, nullptr, nullptr, &descriptor);
  wchar_t *text = nullptr;
  if (code != ERROR_SUCCESS ||
      !ConvertSecurityDescriptorToStringSecurityDescriptorW(
          descriptor, SDDL_REVISION_1, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &text, nullptr)) {
    fwprintf(stderr, L"tamper: cannot read the security of %ls (error %lu)\n", path, code ? code : GetLastError());
    return 2;
  }
  wprintf(L"%ls\n", text);
  LocalFree(text);
  LocalFree(descriptor);
  return 0;
}

int wmain(int argc, wchar_t **argv) {
  if (argc >= 3 && wcscmp(argv[1], L"security") == 0 && argc <= 4) return Security(argv[2], argc == 4 ? argv[3] : nullptr);
  if (argc == 4 && wcscmp(argv[1], L"rename") == 0) {
    if (MoveFileExW(argv[2], argv[3], 0)) return 0;
    wprintf(L"%lu\n", GetLastError());
    return 1;
  }
  return Usage();
}
