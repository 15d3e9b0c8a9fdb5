// The start-up display's record and the console's progress line (show.h).
#include "show.h"

#include "splash_record.h"
#include "../../common/common.h"
#include "../../runtime/runtime.h"

volatile uint64_t ShowDecoded;
uint64_t ShowTotal;

namespace {

// The progress line: armed when standard error is a console, shown once the
// launcher has been starting for kLineDelay and is still unpacking, redrawn at
// most every kLineInterval.
enum : ULONGLONG { kLineDelay = 1000, kLineInterval = 200 };
HANDLE LineHandle;
bool LineArmed, LineShown;
ULONGLONG LineStart, LineLast;
size_t LineLength;

// The target of entry `id` (the first entry when `id` is 0) of the resource
// directory at `at`, which lies in the `size` bytes at `root`; 0 for none.
// The section is the packer's, read in place; every offset is still checked.
uint32_t ResourceEntry(const unsigned char *root, uint32_t size, uint32_t at, uint32_t id) {
  if (at > size || size - at < 16) return 0;
  uint32_t count = (uint32_t)(root[at + 12] | root[at + 13] << 8) + (uint32_t)(root[at + 14] | root[at + 15] << 8);
  if ((size - at - 16) / 8 < count) return 0;
  for (uint32_t i = 0; i < count; i++) {
    const unsigned char *entry = root + at + 16 + 8 * i;
    uint32_t name = LittleEndian32(entry), target = LittleEndian32(entry + 4);
    if (id == 0 || name == id) return target;
  }
  return 0;
}

// The show record in this image's resources (type, id, first language), or
// null; *size its bytes.
const unsigned char *FindShowRecord(uint32_t *size) {
  const unsigned char *base = (const unsigned char *)GetModuleHandleW(nullptr);
  if (!base) return nullptr;
  const IMAGE_NT_HEADERS64 *nt = (const IMAGE_NT_HEADERS64 *)(base + ((const IMAGE_DOS_HEADER *)base)->e_lfanew);
  uint32_t imageSize = nt->OptionalHeader.SizeOfImage;
  const IMAGE_DATA_DIRECTORY *dir = &nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_RESOURCE];
  if (dir->VirtualAddress == 0 || dir->VirtualAddress > imageSize || dir->Size > imageSize - dir->VirtualAddress)
    return nullptr;
  const unsigned char *root = base + dir->VirtualAddress;
  uint32_t type = ResourceEntry(root, dir->Size, 0, kShowRecordType);
  if (!(type & 0x80000000u)) return nullptr;
  uint32_t id = ResourceEntry(root, dir->Size, type & 0x7FFFFFFFu, kShowRecordId);
  if (!(id & 0x80000000u)) return nullptr;
  uint32_t language = ResourceEntry(root, dir->Size, id & 0x7FFFFFFFu, 0);
  if (language == 0 || (language & 0x80000000u) || language > dir->Size || dir->Size - language < 16) return nullptr;
  uint32_t rva = LittleEndian32(root + language), length = LittleEndian32(root + language + 4);
  if (rva > imageSize || length > imageSize - rva || length < kShowHeaderSize) return nullptr;
  for (uint32_t i = 0; i < kShowRecordMagicSize; i++)
    if (base[rva + i] != (unsigned char)kShowRecordMagic[i]) return nullptr;
  *size = length;
  return base + rva;
}

// GetConsoleMode, looked up: the launchers without a record import no more
// than before, and these take nothing new from KERNEL32 either.
bool IsConsole(HANDLE handle) {
  typedef BOOL(WINAPI * GetConsoleModeFn)(HANDLE, LPDWORD);
  HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
  GetConsoleModeFn getMode = kernel ? (GetConsoleModeFn)(void *)GetProcAddress(kernel, "GetConsoleMode") : nullptr;
  DWORD mode;
  return getMode && handle && handle != INVALID_HANDLE_VALUE && getMode(handle, &mode);
}

// GetTickCount64's reading at this process's creation: the user has been
// waiting since then, whatever the process start and the sweep took. Now's
// reading when the creation time cannot be had or lies ahead.
ULONGLONG ProcessStartTick(void) {
  ULONGLONG now = GetTickCount64();
  FILETIME created, exited, kernel, user, clock;
  if (!GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user)) return now;
  GetSystemTimeAsFileTime(&clock);
  ULONGLONG start = (ULONGLONG)created.dwHighDateTime << 32 | created.dwLowDateTime;
  ULONGLONG current = (ULONGLONG)clock.dwHighDateTime << 32 | clock.dwLowDateTime;
  if (current <= start) return now;
  ULONGLONG ago = (current - start) / 10000;  // 100 ns units to ms
  return ago < now ? now - ago : now;
}

void WriteLine(const char *text, size_t length) {
  DWORD written;
  WriteFile(LineHandle, text, (DWORD)length, &written, nullptr);
}

// "\rUnpacking: 12.3 MB of 33.0 MB (37%)", padded over a longer line before.
void DrawLine(uint64_t decoded) {
  uint64_t total = ShowTotal, shown = decoded < total ? decoded : total;
  long long percent = total ? (long long)(shown * 100 / total) : 0;
  long long done10 = (long long)(shown / 100000), total10 = (long long)(total / 100000);
  char line[96];
  size_t length = rt_snprintf(line, sizeof line, "\rUnpacking: %lld.%lld MB of %lld.%lld MB (%lld%%)",
                              done10 / 10, done10 % 10, total10 / 10, total10 % 10, percent);
  if (length >= sizeof line) return;
  size_t text = length;
  while (length < LineLength + 1 && length + 1 < sizeof line) line[length++] = ' ';
  LineLength = text - 1;
  WriteLine(line, length);
}

void EraseLine(void) {
  char line[96];
  size_t length = 0;
  line[length++] = '\r';
  while (length < LineLength + 1 && length + 1 < sizeof line) line[length++] = ' ';
  line[length++] = '\r';
  WriteLine(line, length);
}

}  // namespace

void ShowStart(void) {
  static bool started;
  if (started) return;
  started = true;
  uint32_t size = 0;
  const unsigned char *record = FindShowRecord(&size);
  if (!record) return;
  uint32_t flags = LittleEndian32(record + kShowOffsetFlags);
  ShowTotal = LittleEndian64(record + kShowOffsetStreamBytes);
  if (flags & kShowSplash) {
    StartSplash(record, size);
    return;
  }
  if (flags & kShowNoProgress) return;
  HANDLE error = GetStdHandle(STD_ERROR_HANDLE);
  // A pipe or a file gets nothing: its bytes stay what they were.
  if (!IsConsole(error)) return;
  LineHandle = error;
  LineStart = ProcessStartTick();
  LineArmed = true;
}

void NoteUnpackProgress(uint64_t decoded) {
  ShowDecoded = decoded;
  if (!LineArmed) return;
  ULONGLONG now = GetTickCount64();
  if (now - LineStart < kLineDelay || (LineShown && now - LineLast < kLineInterval)) return;
  LineLast = now;
  LineShown = true;
  DrawLine(decoded);
}

void NoteUnpackEnded(void) {
  ShowDecoded = ShowTotal;
  if (LineShown) EraseLine();
  LineArmed = false;
  LineShown = false;
}
