// What only a run under Wine needs: the Unix mode of what the launcher makes
// and trusts. Wine keeps no security descriptor on files: it shows one made
// from the Unix mode, the same for 0700, 0750 and 0770 (group bits never
// show), so the access list alone cannot tell a group-writable folder. On
// Windows none of this runs: the access list is the whole truth there.
#include "common.h"

namespace {

typedef const char *(CDECL *WineVersionFn)(void);
typedef void(CDECL *WineHostFn)(const char **sysname, const char **release);
typedef LONG(CDECL *HandleToFdFn)(HANDLE handle, unsigned int access, int *fd, unsigned int *options);

// 0 not asked yet, 1 not Wine, 2 Wine on another host, 3 Wine on Linux.
// Threads that race here find the same answer.
volatile LONG WineKind;
HandleToFdFn HandleToFd;

LONG Kind(void) {
  LONG kind = WineKind;
  if (kind != 0) return kind;
  kind = 1;
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  if (ntdll && GetProcAddress(ntdll, "wine_get_version")) {
    kind = 2;
    WineHostFn host = (WineHostFn)(void *)GetProcAddress(ntdll, "wine_get_host_version");
    HandleToFdFn toFd = (HandleToFdFn)(void *)GetProcAddress(ntdll, "wine_server_handle_to_fd");
    const char *sysname = nullptr, *release = nullptr;
    if (host) host(&sysname, &release);
    const char kLinux[] = "Linux";
    bool onLinux = sysname != nullptr;
    for (size_t i = 0; onLinux && i < sizeof kLinux; i++) onLinux = sysname[i] == kLinux[i];
    if (toFd && onLinux) {
      HandleToFd = toFd;
      kind = 3;
    }
  }
  InterlockedExchange(&WineKind, kind);
  return kind;
}

// Under Wine the process is a Linux process: the kernel's own calls (x86-64
// numbers) reach the file Wine opened for the handle.
long long LinuxCall(long long number, long long a, long long b) {
  long long result;
  __asm__ volatile("syscall" : "=a"(result) : "a"(number), "D"(a), "S"(b) : "rcx", "r11", "memory");
  return result;
}
enum : long long { kLinuxClose = 3, kLinuxFstat = 5 };
// struct stat of x86-64 Linux: 144 bytes, st_mode at offset 24.
enum : size_t { kStatBytes = 144, kStatModeAt = 24 };

// Wine turns a descriptor given at creation into the Unix mode: an allowing
// ACE for a SID of the process's token grants the user and the group, one
// for the descriptor's owner while that owner is not in the token grants
// the user alone, and the umask applies on top. So an owner of OWNER RIGHTS
// (S-1-3-4, in no token) with one ACE for it gives 0700 (rwx; a folder) or
// 0600 (no FILE_EXECUTE; a file). Windows refuses such an owner: only Wine
// is handed these. Wine keeps neither: it reads back the user as owner and
// the access list of the mode.
alignas(4) const unsigned char kWineFolderDescriptor[] = {
    1, 0, 0x04, 0x80, 48, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 20, 0, 0, 0,
    2, 0, 28, 0, 1, 0, 0, 0,
    0, 0, 20, 0, 0xFF, 0x01, 0x1F, 0x00, 1, 1, 0, 0, 0, 0, 0, 3, 4, 0, 0, 0,
    1, 1, 0, 0, 0, 0, 0, 3, 4, 0, 0, 0,
};
alignas(4) const unsigned char kWineFileDescriptor[] = {
    1, 0, 0x04, 0x80, 48, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 20, 0, 0, 0,
    2, 0, 28, 0, 1, 0, 0, 0,
    0, 0, 20, 0, 0xDF, 0x01, 0x1F, 0x00, 1, 1, 0, 0, 0, 0, 0, 3, 4, 0, 0, 0,
    1, 1, 0, 0, 0, 0, 0, 3, 4, 0, 0, 0,
};
SECURITY_ATTRIBUTES WineFolderSecurity = {sizeof(SECURITY_ATTRIBUTES), (void *)kWineFolderDescriptor, FALSE};
SECURITY_ATTRIBUTES WineFileSecurity = {sizeof(SECURITY_ATTRIBUTES), (void *)kWineFileDescriptor, FALSE};

}  // namespace

bool RunningUnderWine(void) { return Kind() >= 2; }

SECURITY_ATTRIBUTES *WineOwnerOnlySecurity(bool folder) {
  if (Kind() < 2) return nullptr;
  return folder ? &WineFolderSecurity : &WineFileSecurity;
}

bool UnixModeClosedToOthers(HANDLE object) {
  if (Kind() != 3) return true;
  int fd = -1;
  unsigned int options = 0;
  if (HandleToFd(object, 0, &fd, &options) != 0 || fd < 0) return false;
  alignas(8) unsigned char status[kStatBytes];
  long long result = LinuxCall(kLinuxFstat, fd, (long long)(uintptr_t)status);
  LinuxCall(kLinuxClose, fd, 0);  // Wine hands out a copy of its descriptor
  if (result != 0) return false;
  uint32_t mode;
  __builtin_memcpy(&mode, status + kStatModeAt, sizeof mode);
  return (mode & 022) == 0;
}
