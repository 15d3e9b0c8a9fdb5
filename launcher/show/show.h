// The start-up display of the launchers that carry a show record
// (splash_record.h): the splash of a GUI build, the progress line of a
// console build. Compiled only into those launchers (LAUNCHER_SHOWS_PROGRESS);
// the others have no trace of it.
#ifndef LAUNCHER_SHOW_SHOW_H
#define LAUNCHER_SHOW_SHOW_H

#include <stdint.h>

#include <windows.h>

#include "../../bundle/bundle.h"  // NoteUnpackProgress, NoteUnpackEnded

// Reads the record and, before an unpack, starts what it asks for: the
// splash window on a thread of its own, or arms the progress line. Does
// nothing without a record; at most once per process.
void ShowStart(void);

// NoteUnpackProgress and NoteUnpackEnded, which the stream reader calls, are
// declared with it (bundle/bundle.h) and defined in show.cpp.

// The splash (splash.cpp): runs `record` (a checked record with an image)
// on a new thread; false when the window cannot be made (no user32/gdi32).
bool StartSplash(const unsigned char *record, uint32_t recordSize);
// Bytes decoded so far and the stream's size, for the splash's bar.
extern volatile uint64_t ShowDecoded;
extern uint64_t ShowTotal;
// Told by the run once the Child is in its job (child_job.cpp): the splash
// looks for the application's windows among the job's processes. Until
// then, or without a job, it looks at the Child alone.
void NoteChildJob(HANDLE job);

#endif
