// Whether the process named as Parent may hand this one a folder to load
// code from: it runs as the same user, at no lower integrity level. A
// process of another user, or a less trusted one of the same user, could
// have written the folder; an elevated Child must never load what a
// non-elevated process prepared.
#include "run.h"

namespace {

typedef BOOL(WINAPI *ProcessTokenOpen)(HANDLE, DWORD, PHANDLE);
typedef BOOL(WINAPI *TokenQuery)(HANDLE, TOKEN_INFORMATION_CLASS, LPVOID, DWORD, PDWORD);

ProcessTokenOpen OpenToken;
TokenQuery QueryToken;

// KERNELBASE exports both calls on Windows 8 and later, and under Wine; it is
// in every process already. Elsewhere ADVAPI32 is loaded from the system
// folder. Loading ADVAPI32 costs 10 to 40 ms under Wine and brings msvcrt.dll
// in, which takes its own copy of the environment as it starts; a Child
// changes nothing in its environment, so the copy is complete either way.
bool LoadTokenCalls(void) {
  if (OpenToken && QueryToken) return true;
  HMODULE module = GetModuleHandleW(L"kernelbase.dll");
  for (int attempt = 0; attempt < 2; attempt++) {
    if (module) {
      OpenToken = (ProcessTokenOpen)(void *)GetProcAddress(module, "OpenProcessToken");
      QueryToken = (TokenQuery)(void *)GetProcAddress(module, "GetTokenInformation");
      if (OpenToken && QueryToken) return true;
    }
    module = LoadLibraryExW(L"advapi32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  }
  return false;
}

// A SID's byte count when it lies within `room` bytes, else 0.
size_t SidLength(const unsigned char *sid, size_t room) {
  if (!sid || room < 8 || sid[0] != 1 || sid[1] > 15) return 0;
  size_t length = 8 + 4 * (size_t)sid[1];
  return length <= room ? length : 0;
}

// What decides: the user's SID and the mandatory level (the integrity
// label's last sub-authority: 0x2000 medium, 0x3000 high, ...).
struct Identity {
  unsigned char user[SECURITY_MAX_SID_SIZE];
  size_t userLength;
  DWORD level;
};

union TokenBuffer {
  TOKEN_USER user;
  TOKEN_MANDATORY_LABEL label;
  unsigned char bytes[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
};

bool ReadIdentity(HANDLE process, Identity *identity) {
  HANDLE token;
  if (!OpenToken(process, TOKEN_QUERY, &token)) return false;
  TokenBuffer buffer;
  DWORD needed;
  bool known = false;
  if (QueryToken(token, TokenUser, &buffer, sizeof buffer, &needed)) {
    const unsigned char *sid = (const unsigned char *)buffer.user.User.Sid;
    identity->userLength = SidLength(sid, buffer.bytes + sizeof buffer - sid);
    if (identity->userLength) __builtin_memcpy(identity->user, sid, identity->userLength);
    if (identity->userLength && QueryToken(token, TokenIntegrityLevel, &buffer, sizeof buffer, &needed)) {
      const unsigned char *label = (const unsigned char *)buffer.label.Label.Sid;
      size_t length = SidLength(label, buffer.bytes + sizeof buffer - label);
      if (length > 8) {
        __builtin_memcpy(&identity->level, label + length - 4, sizeof identity->level);
        known = true;
      }
    }
  }
  CloseHandle(token);
  return known;
}

}  // namespace

// Under Wine every process runs as the one Unix user and at the high level,
// so this passes for every process there; on Windows it tells users and
// elevation apart.
bool TrustedAsParent(HANDLE process) {
  if (!LoadTokenCalls()) return false;
  Identity parent, own;
  if (!ReadIdentity(process, &parent) || !ReadIdentity(GetCurrentProcess(), &own)) return false;
  return parent.userLength == own.userLength && __builtin_memcmp(parent.user, own.user, own.userLength) == 0 &&
         parent.level >= own.level;
}
