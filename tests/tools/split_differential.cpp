// The launcher's own split of a command line (rt_split_command_line)
// against the system's CommandLineToArgvW, on the same raw lines, in one
// process: every line of a corpus file, then generated lines.
//
//   split_differential.exe CORPUS COUNT SEED
//
// CORPUS: UTF-8, one command line per line; lines that begin with "#" are
// comments (a line cannot hold a line feed: the generated ones do). COUNT
// generated lines follow, drawn from SEED. Prints each line on which the
// two differ (at most 20, with both results) and a summary; exit status 0
// when none differ, 1 when some do, 2 on wrong use.
#include <windows.h>
#include <shellapi.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "runtime/runtime.h"

namespace {

using Arguments = std::vector<std::wstring>;

bool Split(bool own, const std::wstring &line, Arguments &out) {
  int count = -1;
  wchar_t **argv = own ? rt_split_command_line(line.c_str(), &count) : CommandLineToArgvW(line.c_str(), &count);
  if (!argv) return false;
  out.assign(argv, argv + count);
  bool terminated = argv[count] == nullptr;
  LocalFree(argv);
  return terminated;
}

// A line or an argument with every character outside printable ASCII, and
// the backslash, written as \uXXXX, between brackets.
std::string Shown(const std::wstring &text) {
  std::string out = "[";
  for (wchar_t c : text) {
    char buffer[8];
    if (c >= 0x20 && c < 0x7F && c != L'\\') {
      out += (char)c;
    } else {
      snprintf(buffer, sizeof buffer, "\\u%04x", (unsigned)c);
      out += buffer;
    }
  }
  return out + "]";
}

std::string Shown(const Arguments &arguments) {
  std::string out;
  for (const auto &a : arguments) out += Shown(a) + " ";
  return out;
}

long differing = 0, compared = 0;

void Compare(const std::wstring &line, const char *source) {
  Arguments own, system;
  bool ownOk = Split(true, line, own), systemOk = Split(false, line, system);
  compared++;
  if (ownOk == systemOk && own == system) return;
  if (++differing <= 20)
    printf("differs (%s): line %s\n  own:    %s\n  system: %s\n", source, Shown(line).c_str(),
           ownOk ? Shown(own).c_str() : "(failed)", systemOk ? Shown(system).c_str() : "(failed)");
}

// Lines made mostly of what the rules turn on: quotes, runs of backslashes,
// blanks and tabs, with a few ordinary, line-breaking and non-ASCII
// characters. The program name is drawn the same way.
std::wstring Generated(std::mt19937 &random) {
  static const wchar_t kPieces[][4] = {L"\"", L"\"", L"\"\"", L"\\", L"\\\\", L"\\\"", L" ", L" ", L"\t",
                                       L"a",  L"b",  L"\n",  L"\v", L"\x00e9", L"\xd83d", L"C:\\", L"\"\"\""};
  std::wstring line;
  for (int length = random() % 24; length > 0; length--) line += kPieces[random() % (sizeof kPieces / sizeof *kPieces)];
  return line;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: split_differential CORPUS COUNT SEED\n");
    return 2;
  }
  FILE *corpus = fopen(argv[1], "rb");
  if (!corpus) {
    fprintf(stderr, "split_differential: cannot open %s\n", argv[1]);
    return 2;
  }
  long corpusLines = 0;
  std::string text;
  for (int c; (c = fgetc(corpus)) != EOF;) text += (char)c;
  fclose(corpus);
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    start = end + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty() && line[0] == '#') continue;
    std::wstring wide(line.size() + 1, L'\0');
    int units = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, line.data(), (int)line.size(), &wide[0],
                                    (int)wide.size());
    if (units == 0 && !line.empty()) {
      fprintf(stderr, "split_differential: a corpus line is not UTF-8: %s\n", line.c_str());
      return 2;
    }
    wide.resize(units);
    Compare(wide, "corpus");
    corpusLines++;
  }
  long count = strtol(argv[2], nullptr, 10);
  std::mt19937 random((unsigned)strtoul(argv[3], nullptr, 10));
  for (long i = 0; i < count; i++) Compare(Generated(random), "generated");
  printf("%ld lines compared (%ld from the corpus), %ld differ\n", compared, corpusLines, differing);
  return differing ? 1 : 0;
}
