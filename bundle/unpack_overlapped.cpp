// UnpackBundleOverlapped: the Parent's unpacking on three threads, for cached
// launchers, whose cold start is little else. This thread decodes records
// into a ring of slots; an opener thread makes the directories and creates
// each file; a writer thread writes the slots into the open files and closes
// them. Each stage takes the slots strictly in record order. Under Wine every
// create, write and close is a round trip to the wineserver: with two threads
// issuing them, one's request is served while the other prepares its next,
// and creating (the dearest call) no longer waits for writing and closing.
// The files and the failures are those of UnpackBundle; a failure on any
// thread ends the whole process, and when two threads fail at once only the
// first one's failure is reported (ClaimProcessEnd).
#include "bundle.h"

namespace {

// 32 slots of 64 KiB: 2 MiB, enough to keep the file threads busy while the
// decoder works through a large file. A file's first slot also carries its
// path, and a small file fits one slot whole.
constexpr int kSlotCount = 32;
constexpr size_t kSlotBytes = 65536;

struct Slot {
  bool opens, closes, finishes;
  DWORD length;                   // bytes used
  HANDLE file;                    // set by the opener when `opens`
  wchar_t path[kPathCapacity];    // when `opens`
  unsigned char bytes[kSlotBytes];
};

Slot Slots[kSlotCount];
// How many slots each stage has finished since the start, under RingLock: the
// decoder fills slot Filled % kSlotCount once Filled - Written < kSlotCount,
// the opener takes slot Opened while Opened < Filled, the writer slot Written
// while Written < Opened. Under Wine a semaphore costs a round trip to the
// wineserver at every slot; a lock and condition variables stay in the process.
SRWLOCK RingLock = SRWLOCK_INIT;
CONDITION_VARIABLE SlotFreed = CONDITION_VARIABLE_INIT, SlotFilled = CONDITION_VARIABLE_INIT,
                   SlotOpened = CONDITION_VARIABLE_INIT;
unsigned Filled, Opened, Written;

// Set by the opener when creating a file replaced one made earlier in this
// unpacking: two records named the same file.
bool NameRepeated;

wchar_t EntryName[kEntryNameCapacity];
wchar_t EntryPath[kPathCapacity];

// Waits until `count` has passed `limit` (read under the lock).
void AwaitAhead(const unsigned *count, unsigned limit, CONDITION_VARIABLE *signal) {
  AcquireSRWLockExclusive(&RingLock);
  while (*count == limit) SleepConditionVariableSRW(signal, &RingLock, INFINITE, 0);
  ReleaseSRWLockExclusive(&RingLock);
}

unsigned Completed(const unsigned *count) {
  AcquireSRWLockShared(&RingLock);
  unsigned value = *count;
  ReleaseSRWLockShared(&RingLock);
  return value;
}

// Counts one more slot done by a stage and wakes the stage after it.
void Advance(unsigned *count, CONDITION_VARIABLE *signal) {
  AcquireSRWLockExclusive(&RingLock);
  (*count)++;
  ReleaseSRWLockExclusive(&RingLock);
  WakeConditionVariable(signal);
}

Slot *ClaimSlot(void) {
  AcquireSRWLockExclusive(&RingLock);
  while (Filled - Written == kSlotCount) SleepConditionVariableSRW(&SlotFreed, &RingLock, INFINITE, 0);
  ReleaseSRWLockExclusive(&RingLock);
  Slot *slot = &Slots[Filled % kSlotCount];
  slot->opens = slot->closes = slot->finishes = false;
  slot->length = 0;
  slot->file = INVALID_HANDLE_VALUE;
  return slot;
}

// Only this thread touches the directory cache while the unpacking runs.
DWORD WINAPI OpenFiles(void *) {
  for (unsigned next = 0;; next++) {
    AwaitAhead(&Filled, next, &SlotFilled);
    Slot *slot = &Slots[next % kSlotCount];
    bool finishes = slot->finishes;
    if (slot->opens) {
      EnsureParentDirectories(slot->path);
      slot->file = CreateFileW(slot->path, GENERIC_WRITE, FILE_SHARE_WRITE, WineOwnerOnlySecurity(false),
                               CREATE_ALWAYS, 0, nullptr);
      if (slot->file == INVALID_HANDLE_VALUE) {
        // As UnpackBundle leaves them: every earlier file whole. A failure
        // path only, so the writer is simply polled.
        while (Completed(&Written) != next) Sleep(1);
        FailOpenForWriting(slot->path);
      }
      if (GetLastError() == ERROR_ALREADY_EXISTS) NameRepeated = true;
    }
    Advance(&Opened, &SlotOpened);
    if (finishes) return 0;
  }
}

DWORD WINAPI WriteSlots(void *) {
  HANDLE file = INVALID_HANDLE_VALUE;
  for (unsigned next = 0;; next++) {
    AwaitAhead(&Opened, next, &SlotOpened);
    Slot *slot = &Slots[next % kSlotCount];
    if (slot->finishes) return 0;
    if (slot->opens) file = slot->file;
    DWORD written;
    if (slot->length > 0 && !WriteFile(file, slot->bytes, slot->length, &written, nullptr)) {
      DWORD code = GetLastError();
      FailWithSystemError("Error, couldn't unpack file to target path.", code);
    }
    if (slot->closes) {
      CloseHandle(file);
      file = INVALID_HANDLE_VALUE;
    }
    Advance(&Written, &SlotFreed);
  }
}

}  // namespace

bool UnpackBundleOverlapped(const unsigned char *blob, uint64_t blobLength, UnpackedEntryNote note) {
  Filled = Opened = Written = 0;
  NameRepeated = false;
  HANDLE opener = CreateThread(nullptr, 0, OpenFiles, nullptr, 0, nullptr);
  HANDLE writer = opener ? CreateThread(nullptr, 0, WriteSlots, nullptr, 0, nullptr) : nullptr;
  if (!writer) {
    // No threads to be had: the same work on this one, whose records are
    // not noted, as if a name had come twice. An opener without a writer
    // waits for a slot that never comes, and ends with the process.
    UnpackBundle(LaunchRole::Parent, blob, blobLength);
    return false;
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
    uint64_t size = ReadEntrySize();
    if (note) note(EntryName, size);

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
      Advance(&Filled, &SlotFilled);
    } while (size > 0);
  }
  ClaimSlot()->finishes = true;
  Advance(&Filled, &SlotFilled);
  WaitForSingleObject(writer, INFINITE);
  WaitForSingleObject(opener, INFINITE);
  CloseHandle(writer);
  CloseHandle(opener);
  CloseBundleStream();
  return !NameRepeated;
}
