// One command-line argument quoted as CommandLineToArgvW reads it back, for
// the test programs that start others.
#ifndef TESTS_TOOLS_QUOTE_H
#define TESTS_TOOLS_QUOTE_H

#include <string>

inline std::wstring Quote(const std::wstring &arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) return arg;
  std::wstring out = L"\"";
  size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      backslashes++;
      continue;
    }
    out.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    out += c;
  }
  out.append(backslashes * 2, L'\\');
  return out + L"\"";
}

#endif
