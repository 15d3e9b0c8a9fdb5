// The rule of the names joined to a folder (entry_name_rule.cpp): no
// windows.h, so that it builds for the host as well.
#ifndef BUNDLE_ENTRY_NAME_RULE_H
#define BUNDLE_ENTRY_NAME_RULE_H

// True when `name` may be joined to a folder and stay inside it: not empty,
// relative, "\" separators only, no ":" and no component that is empty or
// made of dots and blanks alone. Record names (ReadEntryName) and the names a
// cached folder's list gives back both pass it; anything else is damage.
bool EntryNameAllowed(const wchar_t *name);

#endif
