// The RandomToken's alphabet and the two pure steps NewRandomToken
// (random_token.cpp) is made of: no system call, so that they build for the
// host too (tests/fuzz).
#include "paths.h"

static const wchar_t kTokenAlphabet[] =
    L"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

bool IsTokenCharacter(wchar_t c) {
  return (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z') || (c >= L'0' && c <= L'9') || c == L'-' || c == L'_';
}

// Folds the three sources into 32 bits; never 0, the one state xorshift
// cannot leave.
uint32_t RandomTokenSeed(int64_t counter, uint32_t processId, uint64_t counterAddress) {
  uint64_t c = (uint64_t)counter;
  uint32_t seed = (uint32_t)c ^ (uint32_t)(c >> 32) ^ processId ^ (uint32_t)counterAddress ^
                  (uint32_t)(counterAddress >> 32);
  return seed ? seed : 1;
}

// Writes the 11 characters of the token for `seed` and a NUL. A seed of 0 is
// taken as 1, like RandomTokenSeed does.
void RandomTokenFromSeed(uint32_t seed, wchar_t token[kRandomTokenCapacity]) {
  uint32_t state = seed ? seed : 1;
  uint8_t b[8];
  for (int i = 0; i < 8; i++) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    b[i] = (uint8_t)state;
  }
  // Base64url of the 8 bytes, most significant bits first, without "=" fill.
  token[0] = kTokenAlphabet[b[0] >> 2];
  token[1] = kTokenAlphabet[((b[0] & 3) << 4) | (b[1] >> 4)];
  token[2] = kTokenAlphabet[((b[1] & 15) << 2) | (b[2] >> 6)];
  token[3] = kTokenAlphabet[b[2] & 63];
  token[4] = kTokenAlphabet[b[3] >> 2];
  token[5] = kTokenAlphabet[((b[3] & 3) << 4) | (b[4] >> 4)];
  token[6] = kTokenAlphabet[((b[4] & 15) << 2) | (b[5] >> 6)];
  token[7] = kTokenAlphabet[b[5] & 63];
  token[8] = kTokenAlphabet[b[6] >> 2];
  token[9] = kTokenAlphabet[((b[6] & 3) << 4) | (b[7] >> 4)];
  token[10] = kTokenAlphabet[(b[7] & 15) << 2];
  token[11] = 0;
}
