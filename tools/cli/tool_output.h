// What the tools print: UTF-8 text to stdout and stderr, written through the
// console's wide API when a stream is a Windows console, so that names show
// as they are whatever the console's code page (tool_output.cpp).
#pragma once

#include <string>

namespace bundle {

// The program's name as the user called it (the file name of argv[0]):
// messages begin with it, and the help names it.
void SetProgramName(const std::string& argv0);
const std::string& ProgramName();

// printf to stdout / stderr.
void Print(const char* format, ...) __attribute__((format(printf, 1, 2)));
void PrintError(const char* format, ...) __attribute__((format(printf, 1, 2)));
// One message of `command` on stderr: "<program> <command>: <text>\n".
void Complain(const char* command, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Text as it is, to stdout or stderr.
void PrintText(const std::string& text);
void PrintErrorText(const std::string& text);
// True when stderr is a terminal that can show an updating status line.
bool ErrorIsTerminal();

}  // namespace bundle
