// The RandomToken: seed folding, the xorshift32 bytes and their base64url
// text, checked against worked values computed by hand.
#include <gtest/gtest.h>

#include <cwchar>
#include <set>
#include <string>

#include "paths/paths.h"

namespace {

std::wstring TokenOf(uint32_t seed) {
  wchar_t token[kRandomTokenCapacity];
  for (wchar_t &c : token) c = L'#';
  RandomTokenFromSeed(seed, token);
  EXPECT_EQ(token[11], L'\0');
  return token;
}

bool WellFormed(const std::wstring &token) {
  static const std::wstring alphabet = L"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  static const std::wstring lastCharacters = L"AEIMQUYcgkosw048";
  if (token.size() != 11) return false;
  if (token.find_first_not_of(alphabet) != std::wstring::npos) return false;
  return lastCharacters.find(token[10]) != std::wstring::npos;
}

TEST(RandomToken, KnownSeedsGiveKnownTokens) {
  EXPECT_EQ(TokenOf(1), L"IQHFT9HQGrI");
  EXPECT_EQ(TokenOf(0), L"IQHFT9HQGrI");  // 0 would stay 0 for ever
  EXPECT_EQ(TokenOf(0x12345678), L"paPEmIhNHSk");
}

TEST(RandomToken, SeedFoldsCounterProcessAndAddress) {
  uint32_t seed = RandomTokenSeed(0x0000001234567890LL, 4242, 0x108028);
  EXPECT_EQ(seed, 0x3446E838u);
  EXPECT_EQ(TokenOf(seed), L"mNjhGfVrYqc");
  // High halves count too.
  EXPECT_EQ(RandomTokenSeed(0x1234567800000000LL, 0, 0), 0x12345678u);
  EXPECT_EQ(RandomTokenSeed(0, 0, 0xABCD000000000000ULL), 0xABCD0000u);
  // A negative counter is folded as its two's complement bits.
  EXPECT_EQ(RandomTokenSeed(-1, 0, 0), 1u);  // 0xFFFFFFFF ^ 0xFFFFFFFF = 0, taken as 1
  EXPECT_EQ(RandomTokenSeed(0, 0, 0), 1u);
  EXPECT_EQ(RandomTokenSeed(5, 5, 0), 1u);
}

TEST(RandomToken, EveryTokenIsElevenAlphabetCharactersWithAFourBitTail) {
  std::set<wchar_t> lastSeen;
  uint32_t seed = 0x9E3779B9u;
  for (int i = 0; i < 20000; i++) {
    seed = seed * 1664525u + 1013904223u;
    std::wstring token = TokenOf(seed);
    ASSERT_TRUE(WellFormed(token)) << "seed " << seed;
    lastSeen.insert(token[10]);
  }
  EXPECT_EQ(lastSeen.size(), 16u);  // all of the 16 possible last characters occur
}

TEST(RandomToken, NewTokensAreWellFormedAndTerminated) {
  wchar_t first[kRandomTokenCapacity];
  wchar_t second[kRandomTokenCapacity];
  for (wchar_t &c : first) c = L'#';
  for (wchar_t &c : second) c = L'#';
  NewRandomToken(first);
  NewRandomToken(second);
  EXPECT_EQ(first[11], L'\0');
  EXPECT_EQ(second[11], L'\0');
  EXPECT_TRUE(WellFormed(first)) << first;
  EXPECT_TRUE(WellFormed(second)) << second;
}

}  // namespace
