// Whether a cached folder or its list is the user's alone: later runs load
// code from the folder, so nothing another account could have written is
// trusted. And whether a folder and its mark are the user's own, which the
// sweep asks before it removes a folder. The system's calls are here; the
// reading of what they return, security_form.cpp.
#include "folder.h"

namespace {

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

bool CacheHandleTrusted(HANDLE object) {
  size_t size = 0;
  unsigned char *descriptor = ReadDescriptor(object, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &size);
  if (!descriptor) return false;
  const void *owner, *dacl;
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
  const void *owner, *dacl;
  bool mine = false;
  if (SelfRelativeParts(descriptor, size, &owner, &dacl) && owner) {
    size_t length = SidLength((const unsigned char *)owner, 68);
    mine = length && SameSid((const unsigned char *)owner, length, ProcessUser.user.User.Sid);
  }
  ReleaseDescriptor(descriptor);
  return mine;
}
