// Whether a cached folder or its list is the user's alone: later runs load
// code from the folder, so nothing another account could have written is
// trusted. And whether a folder and its mark are the user's own, which the
// sweep asks before it removes a folder.
#include "folder.h"

#include <accctrl.h>

namespace {

// The accounts besides the user that may write: SYSTEM (S-1-5-18),
// Administrators (S-1-5-32-544) and OWNER RIGHTS (S-1-3-4), which stands for
// the owner, itself one of the trusted three.
const unsigned char kSystemSid[] = {1, 1, 0, 0, 0, 0, 0, 5, 18, 0, 0, 0};
const unsigned char kAdministratorsSid[] = {1, 2, 0, 0, 0, 0, 0, 5, 32, 0, 0, 0, 0x20, 0x02, 0, 0};
const unsigned char kOwnerRightsSid[] = {1, 1, 0, 0, 0, 0, 0, 3, 4, 0, 0, 0};

// Everything that changes what a later run would load: contents, names
// below a folder, attributes, the object itself and its security.
const DWORD kWriteRights = FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_WRITE_EA | FILE_DELETE_CHILD |
                           FILE_WRITE_ATTRIBUTES | DELETE | WRITE_DAC | WRITE_OWNER | GENERIC_WRITE |
                           GENERIC_ALL;

// The byte count of the SID at `sid` when it lies within `room` bytes, else 0.
size_t SidLength(const unsigned char *sid, size_t room) {
  if (room < 8 || sid[0] != 1 || sid[1] > 15) return 0;
  size_t length = 8 + 4 * (size_t)sid[1];
  return length <= room ? length : 0;
}

bool SameSid(const unsigned char *sid, size_t length, const void *other) {
  const unsigned char *b = (const unsigned char *)other;
  if (!other || SidLength(b, 68) != length) return false;
  return __builtin_memcmp(sid, b, length) == 0;
}

bool TrustedAccount(const unsigned char *sid, size_t length, const void *user) {
  return SameSid(sid, length, user) || SameSid(sid, length, kSystemSid) ||
         SameSid(sid, length, kAdministratorsSid);
}

// ---- ADVAPI32, loaded on first use -------------------------------------------
// A cached launcher imports KERNEL32 alone (its warm start loads nothing
// more); the security calls live in ADVAPI32, taken from the system folder.
typedef DWORD(WINAPI *SecurityInfoQuery)(HANDLE, SE_OBJECT_TYPE, SECURITY_INFORMATION, PSID *, PSID *, PACL *,
                                         PACL *, PSECURITY_DESCRIPTOR *);
typedef BOOL(WINAPI *ProcessTokenOpen)(HANDLE, DWORD, PHANDLE);
typedef BOOL(WINAPI *TokenQuery)(HANDLE, TOKEN_INFORMATION_CLASS, LPVOID, DWORD, PDWORD);

SecurityInfoQuery QuerySecurity;
// The process's user, TOKEN_USER followed by its SID; pointer-aligned.
union {
  TOKEN_USER user;
  unsigned char bytes[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
} ProcessUser;
bool SecurityLoaded, SecurityUsable;

// False when ADVAPI32 or the process's user cannot be had: then nothing is
// trusted.
bool LoadSecurity(void) {
  if (SecurityLoaded) return SecurityUsable;
  SecurityLoaded = true;
  HMODULE advapi = LoadLibraryExW(L"advapi32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (!advapi) return false;
  QuerySecurity = (SecurityInfoQuery)(void *)GetProcAddress(advapi, "GetSecurityInfo");
  ProcessTokenOpen openToken = (ProcessTokenOpen)(void *)GetProcAddress(advapi, "OpenProcessToken");
  TokenQuery queryToken = (TokenQuery)(void *)GetProcAddress(advapi, "GetTokenInformation");
  if (!QuerySecurity || !openToken || !queryToken) return false;
  HANDLE token;
  if (!openToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
  DWORD needed;
  bool known = queryToken(token, TokenUser, &ProcessUser, sizeof ProcessUser, &needed) &&
               ProcessUser.user.User.Sid != nullptr;
  CloseHandle(token);
  SecurityUsable = known;
  return known;
}

}  // namespace

// Deny ACEs are passed over: leaving one out can only widen who may write,
// so a DACL whose allowing ACEs pass is safe whatever it denies. Inherit-only
// ACEs count as if they applied (they reach what is created below later),
// and an allowing ACE of any other kind (object, callback, compound) is not
// understood here and refused.
bool CacheSecurityTrusted(const void *owner, const ACL *dacl, const void *user) {
  if (!owner) return false;
  size_t ownerLength = SidLength((const unsigned char *)owner, 68);
  if (!ownerLength || !TrustedAccount((const unsigned char *)owner, ownerLength, user)) return false;
  if (!dacl || dacl->AclSize < sizeof(ACL)) return false;  // a NULL DACL lets everyone in
  const unsigned char *at = (const unsigned char *)dacl + sizeof(ACL);
  const unsigned char *end = (const unsigned char *)dacl + dacl->AclSize;
  for (WORD i = 0; i < dacl->AceCount; i++) {
    if (end - at < (ptrdiff_t)sizeof(ACE_HEADER)) return false;
    const ACE_HEADER *header = (const ACE_HEADER *)at;
    if (header->AceSize < sizeof(ACE_HEADER) || header->AceSize > end - at) return false;
    switch (header->AceType) {
      case ACCESS_DENIED_ACE_TYPE:
      case ACCESS_DENIED_OBJECT_ACE_TYPE:
      case ACCESS_DENIED_CALLBACK_ACE_TYPE:
      case ACCESS_DENIED_CALLBACK_OBJECT_ACE_TYPE:
        break;
      case ACCESS_ALLOWED_ACE_TYPE: {
        const size_t sidAt = 8;  // header, then the mask
        if (header->AceSize < sidAt) return false;
        DWORD mask;
        __builtin_memcpy(&mask, at + 4, sizeof mask);
        const unsigned char *sid = at + sidAt;
        size_t length = SidLength(sid, header->AceSize - sidAt);
        if (!length) return false;
        if ((mask & kWriteRights) && !TrustedAccount(sid, length, user) &&
            !SameSid(sid, length, kOwnerRightsSid))
          return false;
        break;
      }
      default:
        return false;
    }
    at += header->AceSize;
  }
  return true;
}

bool CacheHandleTrusted(HANDLE object) {
  if (!LoadSecurity()) return false;
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (QuerySecurity(object, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner,
                    nullptr, &dacl, nullptr, &descriptor) != ERROR_SUCCESS)
    return false;
  bool trusted = CacheSecurityTrusted(owner, dacl, ProcessUser.user.User.Sid);
  LocalFree(descriptor);
  return trusted;
}

bool HandleOwnedByUser(HANDLE object) {
  if (!LoadSecurity()) return false;
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (QuerySecurity(object, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr,
                    &descriptor) != ERROR_SUCCESS)
    return false;
  size_t length = owner ? SidLength((const unsigned char *)owner, 68) : 0;
  bool mine = length && SameSid((const unsigned char *)owner, length, ProcessUser.user.User.Sid);
  LocalFree(descriptor);
  return mine;
}
