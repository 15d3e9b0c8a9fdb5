// Names built to collide in the hash table the cached folder's check once
// used (FNV-1a over the units, ASCII letters folded, a slot from the low
// bits): every name here ends in the same low 20 bits of that hash, so all of
// them fell into one run of slots, for any table of up to 2^20 slots. Plain
// names of the same form and length are the comparison. Shared by the unit
// test and the benchmark.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace colliding {

constexpr uint32_t kPrime = 0x01000193u, kFileSeed = 0x01000193u, kLowBits = 0xFFFFFu;

// That hash of a file's name.
inline uint32_t FormerHash(const std::wstring &name) {
  uint32_t hash = kFileSeed;
  for (wchar_t c : name) {
    if (c >= L'a' && c <= L'z') c = (wchar_t)(c - 32);
    hash = (hash ^ (uint32_t)c) * kPrime;
  }
  return hash;
}

// Two CJK units each: a block takes the low 20 bits of the hash's state from
// the seed's back to the seed's, so any sequence of blocks keeps them; the
// second unit undoes what the first did to the state.
inline std::vector<std::wstring> Blocks() {
  uint32_t inverse = kPrime;  // Newton's iteration for the inverse modulo 2^32
  for (int i = 0; i < 5; i++) inverse *= 2 - kPrime * inverse;
  const uint32_t before = (kFileSeed * inverse) & kLowBits;  // the state the last unit must leave
  std::vector<std::wstring> blocks;
  for (uint32_t first = 0x4E00; first <= 0x9FFF; first++) {
    uint32_t second = (((kFileSeed ^ first) * kPrime) ^ before) & kLowBits;
    if (second >= 0x4E00 && second <= 0x9FFF) blocks.push_back({(wchar_t)first, (wchar_t)second});
  }
  return blocks;
}

// `count` distinct names of two blocks and ".dat", all with the same low 20
// bits of the former hash.
inline std::vector<std::wstring> Names(size_t count) {
  std::vector<std::wstring> blocks = Blocks(), names;
  for (size_t i = 0; names.size() < count && i < blocks.size(); i++)
    for (size_t j = 0; names.size() < count && j < blocks.size(); j++) names.push_back(blocks[i] + blocks[j] + L".dat");
  return names;
}

// `count` names of the same form (four CJK units and ".dat") that spread.
inline std::vector<std::wstring> PlainNames(size_t count) {
  std::vector<std::wstring> names;
  for (size_t i = 0; i < count; i++)
    names.push_back({(wchar_t)(0x4E00 + i % 4096), (wchar_t)(0x5E00 + i / 4096), L'\x6E00', L'\x7E00', L'.', L'd',
                     L'a', L't'});
  return names;
}

}  // namespace colliding
