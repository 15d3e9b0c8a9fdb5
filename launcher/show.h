// The start-up display of the launchers that carry a show record
// (splash_record.h): the splash of a GUI build, the progress line of a
// console build. Compiled only into those launchers (LAUNCHER_SHOWS_PROGRESS);
// the others have no trace of it.
#ifndef LAUNCHER_SHOW_H
#define LAUNCHER_SHOW_H

#include <stdint.h>

#include <windows.h>

// Reads the record and, before an unpack, starts what it asks for: the
// splash window on a thread of its own, or arms the progress line. Does
// nothing without a record; at most once per process.
void ShowStart(void);

// Called by the stream reader with the record stream's bytes decoded so far
// (once per refill) and when the unpack has ended. Cheap when nothing shows.
void NoteUnpackProgress(uint64_t decoded);
void NoteUnpackEnded(void);

// The splash (splash.cpp): runs `record` (a checked record with an image)
// on a new thread; false when the window cannot be made (no user32/gdi32).
bool StartSplash(const unsigned char *record, uint32_t recordSize);
// Bytes decoded so far and the stream's size, for the splash's bar.
extern volatile uint64_t ShowDecoded;
extern uint64_t ShowTotal;
// The Child's job (child_job.cpp), null before the Child runs or without one.
HANDLE ChildJobHandle(void);

#endif
