// Whether a cached folder or its list is the user's alone: later runs load
// code from the folder, so nothing another account could have written is
// trusted. And whether a folder and its mark are the user's own, which the
// sweep asks before it removes a folder.
#include "folder.h"

#include "../../bundle/little_endian.h"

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

// ---- The security calls, from ntdll ------------------------------------------
// A launcher for users imports KERNEL32 alone. ntdll, in every process
// already, answers the owner, the DACL and the process's user itself; the
// ADVAPI32 calls only wrap it, and loading ADVAPI32 would bring sechost,
// msvcrt and ucrtbase in under Wine (more on Windows) at every warm start.
typedef LONG(NTAPI *SecurityObjectQuery)(HANDLE, SECURITY_INFORMATION, PSECURITY_DESCRIPTOR, ULONG, PULONG);
typedef LONG(NTAPI *ProcessTokenOpen)(HANDLE, ACCESS_MASK, PHANDLE);
typedef LONG(NTAPI *TokenQuery)(HANDLE, TOKEN_INFORMATION_CLASS, PVOID, ULONG, PULONG);

SecurityObjectQuery QuerySecurityObject;
// The process's user, TOKEN_USER followed by its SID; pointer-aligned.
union {
  TOKEN_USER user;
  unsigned char bytes[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
} ProcessUser;
bool SecurityLoaded, SecurityUsable;

// False when the calls or the process's user cannot be had: then nothing
// is trusted.
bool LoadSecurity(void) {
  if (SecurityLoaded) return SecurityUsable;
  SecurityLoaded = true;
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  if (!ntdll) return false;
  QuerySecurityObject = (SecurityObjectQuery)(void *)GetProcAddress(ntdll, "NtQuerySecurityObject");
  ProcessTokenOpen openToken = (ProcessTokenOpen)(void *)GetProcAddress(ntdll, "NtOpenProcessToken");
  TokenQuery queryToken = (TokenQuery)(void *)GetProcAddress(ntdll, "NtQueryInformationToken");
  if (!QuerySecurityObject || !openToken || !queryToken) return false;
  HANDLE token;
  if (openToken(GetCurrentProcess(), TOKEN_QUERY, &token) < 0) return false;
  ULONG needed;
  bool known = queryToken(token, TokenUser, &ProcessUser, sizeof ProcessUser, &needed) >= 0 &&
               ProcessUser.user.User.Sid != nullptr;
  CloseHandle(token);
  SecurityUsable = known;
  return known;
}

// A descriptor of a usual size is read in one call; a larger one (a DACL of
// many ACEs) into a heap block of the size the system names, up to the
// largest an owner and a DACL can take. Every trust check runs on the main
// thread (the sweep, the cached mode's hold and versions), as the loaded
// state above assumes too.
enum : ULONG { kDescriptorBytes = 4096, kLargestDescriptor = 20 + 68 + 65536 };
alignas(8) unsigned char DescriptorSpace[kDescriptorBytes];

// The self-relative descriptor of `object` with what `wanted` asks for;
// *size its bytes. Null when it cannot be read. A block other than
// DescriptorSpace goes back through ReleaseDescriptor.
unsigned char *ReadDescriptor(HANDLE object, SECURITY_INFORMATION wanted, size_t *size) {
  if (!LoadSecurity()) return nullptr;
  ULONG needed = 0;
  LONG status = QuerySecurityObject(object, wanted, DescriptorSpace, kDescriptorBytes, &needed);
  if (status >= 0) {
    *size = needed < kDescriptorBytes ? needed : kDescriptorBytes;
    return DescriptorSpace;
  }
  const LONG kBufferTooSmall = (LONG)0xC0000023;
  if (status != kBufferTooSmall || needed <= kDescriptorBytes || needed > kLargestDescriptor) return nullptr;
  unsigned char *block = (unsigned char *)HeapAlloc(GetProcessHeap(), 0, needed);
  if (!block) return nullptr;
  ULONG got = 0;
  if (QuerySecurityObject(object, wanted, block, needed, &got) < 0) {
    HeapFree(GetProcessHeap(), 0, block);
    return nullptr;
  }
  *size = got < needed ? got : needed;
  return block;
}

void ReleaseDescriptor(unsigned char *descriptor) {
  if (descriptor && descriptor != DescriptorSpace) HeapFree(GetProcessHeap(), 0, descriptor);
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

bool SelfRelativeParts(const unsigned char *descriptor, size_t size, const void **owner, const ACL **dacl) {
  *owner = nullptr;
  *dacl = nullptr;
  // Revision, a pad byte, the control word, then the offsets of owner,
  // group, SACL and DACL (0: absent).
  const WORD kSelfRelative = 0x8000, kDaclPresent = 0x0004;
  if (size < 20 || descriptor[0] != 1) return false;
  WORD control = (WORD)(descriptor[2] | descriptor[3] << 8);
  if (!(control & kSelfRelative)) return false;
  uint32_t ownerAt = LittleEndian32(descriptor + 4), daclAt = LittleEndian32(descriptor + 16);
  const void *foundOwner = nullptr;
  const ACL *foundDacl = nullptr;
  if (ownerAt != 0) {
    if (ownerAt < 20 || ownerAt >= size || !SidLength(descriptor + ownerAt, size - ownerAt)) return false;
    foundOwner = descriptor + ownerAt;
  }
  if ((control & kDaclPresent) && daclAt != 0) {
    if (daclAt < 20 || daclAt % 4 != 0 || daclAt >= size || size - daclAt < sizeof(ACL)) return false;
    const ACL *acl = (const ACL *)(descriptor + daclAt);
    if (acl->AclSize < sizeof(ACL) || acl->AclSize > size - daclAt) return false;
    foundDacl = acl;
  }
  *owner = foundOwner;
  *dacl = foundDacl;
  return true;
}

bool CacheHandleTrusted(HANDLE object) {
  size_t size = 0;
  unsigned char *descriptor = ReadDescriptor(object, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &size);
  if (!descriptor) return false;
  const void *owner;
  const ACL *dacl;
  bool trusted = SelfRelativeParts(descriptor, size, &owner, &dacl) &&
                 CacheSecurityTrusted(owner, dacl, ProcessUser.user.User.Sid);
  ReleaseDescriptor(descriptor);
  // Under Wine the list above never shows the group's write: the mode does.
  return trusted && UnixModeClosedToOthers(object);
}

bool HandleOwnedByUser(HANDLE object) {
  size_t size = 0;
  unsigned char *descriptor = ReadDescriptor(object, OWNER_SECURITY_INFORMATION, &size);
  if (!descriptor) return false;
  const void *owner;
  const ACL *dacl;
  bool mine = false;
  if (SelfRelativeParts(descriptor, size, &owner, &dacl) && owner) {
    size_t length = SidLength((const unsigned char *)owner, 68);
    mine = length && SameSid((const unsigned char *)owner, length, ProcessUser.user.User.Sid);
  }
  ReleaseDescriptor(descriptor);
  return mine;
}
