// Paths and environment: the environment contract between the roles, the
// launcher's own path, the expansion of the directory template and the
// random token.
#ifndef PATHS_PATHS_H
#define PATHS_PATHS_H

#include <stddef.h>
#include <stdint.h>

#include "placeholders.h"  // the template's placeholders, shared with the packer

// ---- Environment ---------------------------------------------------------------
// Names are ASCII, at most 39 characters. A value counts as set only when it
// is not empty.
//
// Returns a heap copy of the value (never released by the launcher), or NULL
// when the variable is unset, empty, longer than 32767 characters, or memory
// is short.
wchar_t *GetEnvironmentValue(const char *name);
void SetEnvironmentValue(const char *name, const wchar_t *value);
void UnsetEnvironmentValue(const char *name);

// This process's id as "%ld" formats it (digits only), widened character by
// character: the text the Parent publishes and the PID placeholder appends.
enum : size_t { kProcessIdCapacity = 128 };
void FormatOwnProcessId(wchar_t text[kProcessIdCapacity]);
// Removes QELTRA_ONEFILE_START, _TIME_US, _RANDOM and _SPLASH and sets
// QELTRA_ONEFILE_PARENT to this process's id.
void PublishOwnProcessAsParent(void);

// ---- The launcher's own path ---------------------------------------------------
// Raw (as the loader reports it) or resolved (final path, long-path prefixes
// removed, directory part in short form). Filled on first use, then cached;
// the caller must not change or free it.
const wchar_t *GetOwnExecutablePath(bool resolved);
// Rewrites `path` in place to the file's final path; unchanged when the file
// cannot be opened or resolution is off or unavailable.
void ResolveFinalPath(wchar_t *path, size_t capacity, bool resolve);
// The length in characters, without the NUL, of the final path the system
// gives for `path` (long-path prefix included); 0 when the file cannot be
// opened or the system lacks the query.
size_t FinalPathLength(const wchar_t *path);
// Rewrites the directory part of `path` in its short (8.3) form.
void ShortenDirectoryPart(wchar_t *path, size_t capacity);

// ---- Template expansion --------------------------------------------------------
// Expands `spec` into `output` (capacity counts the NUL). False for an unknown
// placeholder, a failed folder query or a literal that does not fit; some
// faults end the process instead.
bool ExpandPathSpec(wchar_t *output, const wchar_t *spec, size_t capacity);
// Appends the shell folder `csidl` to `output`; false (output unchanged) when
// the query fails.
bool AppendKnownFolder(wchar_t *output, int csidl, size_t capacity);
// Makes TargetDirectory absolute and canonical, in place.
void NormalizeTargetDirectory(void);

// The template syntax, one item at a time from *position (moved past it): a
// literal character (in *literal), a placeholder "{NAME}" (NAME in `name`,
// a buffer of kPlaceholderNameCapacity characters, NUL-terminated,
// recognised or not), the end, or a "}" that closes nothing or a name too
// long for `name` (broken). "{" inside a name starts it afresh; a name still
// open at the end adds nothing.
enum : size_t { kPlaceholderNameCapacity = 1024 };  // characters, the NUL included
enum SpecItem { kSpecEnd, kSpecLiteral, kSpecPlaceholder, kSpecBroken };
SpecItem ReadSpecItem(const wchar_t **position, wchar_t *name, wchar_t *literal);

// How the value of the placeholder `name` (without braces, any ASCII case)
// varies between runs of one build: digits that differ per run ({PID},
// {TIME_US}, {TIME}), a RandomToken ({RANDOM}), the same in every run (a
// folder, argv[0], a build text), or no such placeholder.
enum PlaceholderVariation { kNoSuchPlaceholder, kSameEveryRun, kPerRunDigits, kPerRunToken };
PlaceholderVariation VariationOfPlaceholder(const wchar_t *name);

// ---- The shape of the template's last folder ----------------------------------
// The names that the last path component of a template takes in any run:
// its literal characters (ASCII case-insensitively), one or more digits for
// {PID}, {TIME_US} and {TIME}, and 11 token characters for {RANDOM}.
// SetFolderShape keeps the shape of `spec` in process-wide state; false, and
// no name fits, when the template has no such shape: its last component
// holds no per-run placeholder or any other one, or its parent part holds a
// per-run one (every run would have a parent folder of its own).
bool SetFolderShape(const wchar_t *spec);
// Whether the first `length` characters of `name` fit the shape set last.
bool NameFitsFolderShape(const wchar_t *name, size_t length);
// Writes the literal characters that every fitting name begins with into
// `prefix` (at most `capacity` - 1 and a NUL); empty when one of them would
// act as a wildcard in a directory search.
void FolderShapePrefix(wchar_t *prefix, size_t capacity);

// ---- Random token --------------------------------------------------------------
enum : size_t { kRandomTokenCapacity = 12 };  // 11 characters and the NUL
void NewRandomToken(wchar_t token[kRandomTokenCapacity]);
// Whether `c` belongs to the token's alphabet (base64url: A-Z a-z 0-9 - _).
bool IsTokenCharacter(wchar_t c);
// The two pure steps NewRandomToken is made of, for tests.
uint32_t RandomTokenSeed(int64_t counter, uint32_t processId, uint64_t counterAddress);
void RandomTokenFromSeed(uint32_t seed, wchar_t token[kRandomTokenCapacity]);

#endif
