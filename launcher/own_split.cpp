// Linked into every launcher the packer writes for users, with
// shell_on_demand.cpp, in place of SHELL32's CommandLineToArgvW: its import
// alone would load the shell's libraries (user32, gdi32 and more under
// Wine) at every start of both processes. The launcher's own split follows
// the system's rules, and the start-up uses it too, so an application sees
// the same arguments in both modes: those the system's split makes of the
// line the launcher was started with. The deliverables keep the import and
// the C run time's split of their fixed form (build/link-launcher
// --import-shell yes).
#include <windows.h>

#include "../runtime/runtime.h"

// The Parent's split of its own line (child.cpp), through the import slot
// __imp_CommandLineToArgvW, which this file defines. The block is released
// with LocalFree, as the system's is.
static LPWSTR *WINAPI SplitAsTheSystem(LPCWSTR line, int *count) { return rt_split_command_line(line, count); }

extern "C" {
LPWSTR *(WINAPI *__imp_CommandLineToArgvW)(LPCWSTR, int *) = SplitAsTheSystem;
}

// The start-up's split (runtime/startup.cpp): defined here, the C run
// time's rule in runtime/arguments.cpp is never linked.
wchar_t **rt_parse_command_line(const wchar_t *commandLine, int *argc) {
  return rt_split_command_line(commandLine, argc);
}
