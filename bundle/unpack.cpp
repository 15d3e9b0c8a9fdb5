// UnpackBundle: the record stream of the blob, written out as files under the
// TargetDirectory (Parent) or read as far as the first name (Child).
#include "bundle.h"

namespace {

constexpr size_t kWriteChunk = 32768;

wchar_t EntryName[kEntryNameCapacity];
wchar_t EntryPath[kPathCapacity];
unsigned char WriteBuffer[kWriteChunk];

// The entry's bytes go straight from the stream to the file, one chunk at a
// time.
void WriteEntry(uint64_t size) {
  HANDLE file = CreateFileW(EntryPath, GENERIC_WRITE, FILE_SHARE_WRITE, WineOwnerOnlySecurity(false),
                            CREATE_ALWAYS, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) FailOpenForWriting(EntryPath);
  while (size > 0) {
    DWORD chunk = size < kWriteChunk ? (DWORD)size : (DWORD)kWriteChunk;
    ReadBundleBytes(WriteBuffer, chunk);
    DWORD written;
    if (!WriteFile(file, WriteBuffer, chunk, &written, nullptr)) {
      DWORD code = GetLastError();
      FailWithSystemError("Error, couldn't unpack file to target path.", code);
    }
    size -= chunk;
  }
  CloseHandle(file);
}

}  // namespace

// Opens the stream itself and closes it at the end record. The Child stops at
// the first name, with the stream still open, before anything is created.
void UnpackBundle(LaunchRole role, const unsigned char *blob, uint64_t blobLength) {
  OpenBundleStream(blob, blobLength);
  InterlockedExchange(&UnpackStarted, 1);
  for (;;) {
    ReadEntryName(EntryName);
    if (EntryName[0] == 0) {
      CloseBundleStream();
      return;
    }
    BoundedCopy(EntryPath, TargetDirectory, kPathCapacity);
    BoundedAppend(EntryPath, L"\\", kPathCapacity);
    BoundedAppend(EntryPath, EntryName, kPathCapacity);
    if (ApplicationLibraryPath[0] == 0) {
      BoundedCopy(ApplicationLibraryPath, EntryPath, kPathCapacity);
      if (role == LaunchRole::Child) return;
    }
    uint64_t size = ReadEntrySize();
    EnsureParentDirectories(EntryPath);
    WriteEntry(size);
  }
}
