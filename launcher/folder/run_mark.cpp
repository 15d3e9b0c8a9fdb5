// The mark by which a launcher knows a folder that a launcher of the same
// user made: written by the Parent into the folder it has just created and
// holds, read by the sweep before it removes anything.
//
// What proves a folder ours, and why it holds:
// - the mark is a file of a fixed name whose content is a fixed magic text
//   followed by the folder's own volume and file id, read through the
//   folder's handle when the mark is written and again when it is checked:
//   an ordinary folder has no such file by chance, and a mark copied or
//   linked into another folder names the wrong folder;
// - the folder and the mark are both owned by the user the launcher runs
//   as, read through the handles they were checked on: another account can
//   make neither a folder nor a file owned by this user (Windows sets the
//   creator's owner, and only a holder of the restore or take-ownership
//   privilege can set another), so no one else can forge a mark into a
//   folder of the user's, nor make a folder of theirs pass. Under Wine (8)
//   the owner is the Unix file's: another Unix user's file shows another
//   account, and no user can give a file to another.
// The folder's access list would serve as a signature on Windows, but Wine
// keeps none; the mark works on both.
#include "folder.h"

#include "../../runtime/runtime.h"

const wchar_t kRunMarkName[] = L".qeltra-onefile-run";

namespace {

// 16 bytes of magic, the volume and the id, little-endian.
enum : DWORD { kMagicSize = 16, kMarkSize = kMagicSize + 16 };
const unsigned char kMagic[kMagicSize] = {'Q', 'E', 'L', 'T', 'R', 'A', ' ', 'O',
                                          'N', 'E', 'F', 'I', 'L', 'E', '1', '\n'};

void PutLittleEndian(unsigned char *at, ULONGLONG value) {
  for (int i = 0; i < 8; i++) at[i] = (unsigned char)(value >> (8 * i));
}

// The content of the mark of the folder `folder` holds; false when its id
// cannot be read.
bool MarkContent(HANDLE folder, unsigned char content[kMarkSize]) {
  FileIdentity identity;
  if (!QueryFileIdentity(folder, &identity)) return false;
  for (DWORD i = 0; i < kMagicSize; i++) content[i] = kMagic[i];
  PutLittleEndian(content + kMagicSize, identity.volume);
  PutLittleEndian(content + kMagicSize + 8, identity.id);
  return true;
}

// `folder` + "\" + the mark's name; false when it would not fit.
bool MarkPath(wchar_t *path, const wchar_t *folder) {
  size_t length = rt_wcslen(folder), name = rt_wcslen(kRunMarkName);
  while (length > 0 && folder[length - 1] == L'\\') length--;
  if (length + 1 + name + 1 > kPathCapacity) return false;
  for (size_t i = 0; i < length; i++) path[i] = folder[i];
  path[length] = L'\\';
  for (size_t i = 0; i <= name; i++) path[length + 1 + i] = kRunMarkName[i];
  return true;
}

wchar_t MarkPathBuffer[kPathCapacity];

}  // namespace

bool MarkRunFolder(HANDLE folder, const wchar_t *path) {
  unsigned char content[kMarkSize];
  if (!MarkContent(folder, content) || !MarkPath(MarkPathBuffer, path)) return false;
  HANDLE mark = CreateFileW(MarkPathBuffer, GENERIC_WRITE, 0, WineOwnerOnlySecurity(false), CREATE_NEW,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (mark == INVALID_HANDLE_VALUE) return false;
  DWORD written = 0;
  bool done = WriteFile(mark, content, kMarkSize, &written, nullptr) && written == kMarkSize;
  DWORD error = GetLastError();
  CloseHandle(mark);
  SetLastError(done ? ERROR_SUCCESS : error);
  return done;
}

bool RunFolderProven(HANDLE folder, const wchar_t *path) {
  unsigned char expected[kMarkSize], found[kMarkSize + 1];
  if (!MarkContent(folder, expected) || !MarkPath(MarkPathBuffer, path)) return false;
  HANDLE mark = CreateFileW(MarkPathBuffer, GENERIC_READ | READ_CONTROL, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (mark == INVALID_HANDLE_VALUE) return false;
  FILE_BASIC_INFO basic;
  DWORD read = 0;
  // One byte more than a mark: a longer file is no mark.
  bool proven = GetFileInformationByHandleEx(mark, FileBasicInfo, &basic, sizeof basic) &&
                !(basic.FileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) &&
                ReadFile(mark, found, sizeof found, &read, nullptr) && read == kMarkSize &&
                __builtin_memcmp(found, expected, kMarkSize) == 0;
  // The owners last: only a folder that carries its mark has its security read.
  proven = proven && HandleOwnedByUser(folder) && HandleOwnedByUser(mark);
  CloseHandle(mark);
  return proven;
}
