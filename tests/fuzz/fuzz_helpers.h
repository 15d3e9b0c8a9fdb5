// What the harnesses share: a check that stops the run with a message (the
// fuzzer keeps the input), quiet standard streams, splitting an input into
// parts, and private scratch folders.
#pragma once

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

// An invariant of the code under test: a failure is a finding.
#define FUZZ_ASSERT(cond)                                                        \
  do {                                                                           \
    if (!(cond)) {                                                               \
      fprintf(stderr, "%s:%d: invariant broken: %s\n", __FILE__, __LINE__, #cond); \
      abort();                                                                   \
    }                                                                            \
  } while (0)

namespace fuzz {

// The commands print for people; a run of millions of inputs prints nothing
// unless FUZZ_VERBOSE is set. Stderr stays for the sanitizers' reports, which
// go to the original descriptor 2 (kept as stderr_copy).
inline void QuietStandardOutput() {
  static bool done = false;
  if (done || getenv("FUZZ_VERBOSE")) return;
  done = true;
  int null = open("/dev/null", O_WRONLY);
  if (null >= 0) dup2(null, 1);
}

// The input read as parts: a one-byte selector, then pieces cut at `sep`.
struct Parts {
  const uint8_t* data;
  size_t size;
  uint8_t Byte() {
    if (!size) return 0;
    --size;
    return *data++;
  }
  // The bytes up to the next `sep` (or all that is left).
  std::string Next(uint8_t sep = 0) {
    size_t n = 0;
    while (n < size && data[n] != sep) ++n;
    std::string piece(reinterpret_cast<const char*>(data), n);
    size_t skip = n < size ? n + 1 : n;
    data += skip;
    size -= skip;
    return piece;
  }
  std::vector<uint8_t> Rest() {
    std::vector<uint8_t> rest(data, data + size);
    data += size;
    size = 0;
    return rest;
  }
};

// A private folder of this process for scratch files, made once.
inline const std::string& ScratchFolder() {
  static std::string folder;
  if (folder.empty()) {
    const char* tmp = getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/fuzz-XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back(0);
    if (!mkdtemp(name.data())) abort();
    folder = name.data();
  }
  return folder;
}

// Removes everything below `path` (not following links) and `path` itself.
inline void RemoveTree(const std::string& path) {
  std::error_code error;
  std::filesystem::remove_all(path, error);
  if (error) abort();
}

}  // namespace fuzz
