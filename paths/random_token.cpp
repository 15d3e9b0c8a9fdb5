// The RandomToken that names a Parent's directory: 8 bytes of xorshift32,
// seeded from the performance counter, the process id and a stack address,
// written as 11 base64url characters. It only has to differ between runs; it
// guards nothing.
#include "paths.h"

#include <windows.h>

// Its alphabet and the pure steps: token_text.cpp.

// A fresh token on every call; keeps no state.
void NewRandomToken(wchar_t token[kRandomTokenCapacity]) {
  LARGE_INTEGER counter;
  counter.QuadPart = 0;
  QueryPerformanceCounter(&counter);
  uint32_t seed = RandomTokenSeed(counter.QuadPart, GetCurrentProcessId(), (uint64_t)(uintptr_t)&counter);
  RandomTokenFromSeed(seed, token);
}
