// UnpackBundleOverlapped: the Parent's unpacking on two threads, for cached
// launchers. Decoding and the file system's work take about the same time
// (under Wine the file calls are the larger part), and a cold cached start is
// little else, so this thread decodes records into a ring of slots while a
// writer thread creates the directories and files and writes them, strictly
// in record order. The files and the failures are those of UnpackBundle; a
// failure on either thread ends the whole process.
#include "bundle.h"

namespace {

// 32 slots of 64 KiB: 2 MiB, enough to keep the writer busy while the decoder
// works through a large file. A file's first slot also carries its path, and
// a small file fits one slot whole.
constexpr int kSlotCount = 32;
constexpr size_t kSlotBytes = 65536;

struct Slot {
  bool opens, closes, finishes;
  DWORD length;                   // bytes used
  wchar_t path[kPathCapacity];    // when `opens`
  unsigned char bytes[kSlotBytes];
};

Slot Slots[kSlotCount];
// Slots filled and not yet written, under RingLock. Under Wine a semaphore
// costs a round trip to the wineserver at every slot, which made this slower
// than one thread; a lock and condition variables stay in the process.
SRWLOCK RingLock = SRWLOCK_INIT;
CONDITION_VARIABLE SlotFreed = CONDITION_VARIABLE_INIT, SlotFilled = CONDITION_VARIABLE_INIT;
int FilledCount;
int NextToFill;

wchar_t EntryName[kEntryNameCapacity];
wchar_t EntryPath[kPathCapacity];

Slot *ClaimSlot(void) {
  AcquireSRWLockExclusive(&RingLock);
  while (FilledCount == kSlotCount) SleepConditionVariableSRW(&SlotFreed, &RingLock, INFINITE, 0);
  ReleaseSRWLockExclusive(&RingLock);
  Slot *slot = &Slots[NextToFill];
  slot->opens = slot->closes = slot->finishes = false;
  slot->length = 0;
  return slot;
}

void PublishSlot(void) {
  NextToFill = (NextToFill + 1) % kSlotCount;
  AcquireSRWLockExclusive(&RingLock);
  FilledCount++;
  ReleaseSRWLockExclusive(&RingLock);
  WakeConditionVariable(&SlotFilled);
}

// The writer: takes the slots in order and does what each says. Only this
// thread touches the directory cache while the unpacking runs.
DWORD WINAPI WriteSlots(void *) {
  HANDLE file = INVALID_HANDLE_VALUE;
  for (int next = 0;; next = (next + 1) % kSlotCount) {
    AcquireSRWLockExclusive(&RingLock);
    while (FilledCount == 0) SleepConditionVariableSRW(&SlotFilled, &RingLock, INFINITE, 0);
    ReleaseSRWLockExclusive(&RingLock);
    Slot *slot = &Slots[next];
    if (slot->finishes) return 0;
    if (slot->opens) {
      EnsureParentDirectories(slot->path);
      file = CreateFileW(slot->path, GENERIC_WRITE, FILE_SHARE_WRITE, nullptr, CREATE_ALWAYS, 0, nullptr);
      if (file == INVALID_HANDLE_VALUE) FailOpenForWriting(slot->path);
    }
    DWORD written;
    if (slot->length > 0 && !WriteFile(file, slot->bytes, slot->length, &written, nullptr)) {
      DWORD code = GetLastError();
      FailWithSystemError("Error, couldn't unpack file to target path.", code);
    }
    if (slot->closes) {
      CloseHandle(file);
      file = INVALID_HANDLE_VALUE;
    }
    AcquireSRWLockExclusive(&RingLock);
    FilledCount--;
    ReleaseSRWLockExclusive(&RingLock);
    WakeConditionVariable(&SlotFreed);
  }
}

}  // namespace

void UnpackBundleOverlapped(const unsigned char *blob, uint64_t blobLength) {
  FilledCount = NextToFill = 0;
  HANDLE writer = CreateThread(nullptr, 0, WriteSlots, nullptr, 0, nullptr);
  if (!writer) {
    // No second thread to be had: the same work on this one.
    UnpackBundle(LaunchRole::Parent, blob, blobLength);
    return;
  }
  OpenBundleStream(blob, blobLength);
  InterlockedExchange(&UnpackStarted, 1);
  for (;;) {
    ReadEntryName(EntryName);
    if (EntryName[0] == 0) break;
    BoundedCopy(EntryPath, TargetDirectory, kPathCapacity);
    BoundedAppend(EntryPath, L"\\", kPathCapacity);
    BoundedAppend(EntryPath, EntryName, kPathCapacity);
    if (ApplicationLibraryPath[0] == 0) BoundedCopy(ApplicationLibraryPath, EntryPath, kPathCapacity);
    uint64_t size;  // little-endian in the stream, as in memory here
    ReadBundleBytes(&size, sizeof size);

    bool first = true;
    do {
      Slot *slot = ClaimSlot();
      if (first) {
        slot->opens = true;
        BoundedCopy(slot->path, EntryPath, kPathCapacity);
        first = false;
      }
      DWORD chunk = size < kSlotBytes ? (DWORD)size : (DWORD)kSlotBytes;
      ReadBundleBytes(slot->bytes, chunk);
      slot->length = chunk;
      size -= chunk;
      slot->closes = size == 0;
      PublishSlot();
    } while (size > 0);
  }
  ClaimSlot()->finishes = true;
  PublishSlot();
  WaitForSingleObject(writer, INFINITE);
  CloseHandle(writer);
  CloseBundleStream();
}
