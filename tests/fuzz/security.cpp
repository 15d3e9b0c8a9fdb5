// The launcher's reader of the security descriptor a cached folder or its
// list returns (launcher/folder/security_form.cpp), built for the host: the
// parts it finds and its verdict against a second reading written here
// plainly (offsets into a vector, every field assembled byte by byte), on
// every input, at an aligned and at an odd address.
#include <cstring>

#include "fuzz_helpers.h"
#include "launcher/folder/security_form.h"

namespace {

using Bytes = std::vector<uint8_t>;

const Bytes kUser = {1, 5, 0, 0, 0, 0, 0, 5, 21, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 0xE9, 3, 0, 0};
const Bytes kSystem = {1, 1, 0, 0, 0, 0, 0, 5, 18, 0, 0, 0};
const Bytes kAdministrators = {1, 2, 0, 0, 0, 0, 0, 5, 32, 0, 0, 0, 0x20, 0x02, 0, 0};
const Bytes kOwnerRights = {1, 1, 0, 0, 0, 0, 0, 3, 4, 0, 0, 0};
const uint32_t kWrite = 0x2 | 0x4 | 0x10 | 0x40 | 0x100 | 0x10000 | 0x40000 | 0x80000 | 0x40000000 | 0x10000000;

uint32_t Number(const Bytes& d, size_t at, int bytes) {
  uint32_t value = 0;
  for (int i = bytes - 1; i >= 0; --i) value = value << 8 | d[at + i];
  return value;
}

// The SID at `at` when it lies whole before `end`; empty otherwise.
Bytes Sid(const Bytes& d, size_t at, size_t end) {
  if (at + 8 > end || d[at] != 1 || d[at + 1] > 15) return {};
  size_t length = 8 + 4 * d[at + 1];
  if (at + length > end) return {};
  return Bytes(d.begin() + at, d.begin() + at + length);
}

struct Reading {
  bool parts = false;
  size_t owner = 0, dacl = 0;  // offsets; 0: absent
  bool trusted = false;
};

Reading Oracle(const Bytes& d) {
  Reading r;
  if (d.size() < 20 || d[0] != 1 || !(Number(d, 2, 2) & 0x8000)) return r;
  size_t owner = Number(d, 4, 4), dacl = (Number(d, 2, 2) & 0x4) ? Number(d, 16, 4) : 0;
  if (owner && (owner < 20 || Sid(d, owner, d.size()).empty())) return r;
  if (dacl && (dacl < 20 || dacl % 4 || dacl + 8 > d.size() || Number(d, dacl + 2, 2) < 8 ||
               dacl + Number(d, dacl + 2, 2) > d.size()))
    return r;
  r.parts = true;
  r.owner = owner;
  r.dacl = dacl;
  if (!owner || !dacl) return r;
  Bytes who = Sid(d, owner, d.size());
  if (who != kUser && who != kSystem && who != kAdministrators) return r;
  size_t end = dacl + Number(d, dacl + 2, 2), at = dacl + 8;
  for (uint32_t i = 0, count = Number(d, dacl + 4, 2); i < count; ++i) {
    if (at + 4 > end) return r;
    uint8_t type = d[at];
    size_t size = Number(d, at + 2, 2);
    if (size < 4 || at + size > end) return r;
    if (type == 0) {
      if (size < 8) return r;
      Bytes grantee = Sid(d, at + 8, at + size);
      if (grantee.empty()) return r;
      bool trustedGrantee =
          grantee == kUser || grantee == kSystem || grantee == kAdministrators || grantee == kOwnerRights;
      if ((Number(d, at + 4, 4) & kWrite) && !trustedGrantee) return r;
    } else if (type != 1 && type != 6 && type != 10 && type != 12) {
      return r;
    }
    at += size;
  }
  r.trusted = true;
  return r;
}

// The launcher's reading of the `size` bytes at `descriptor`.
Reading Launcher(const unsigned char* descriptor, size_t size) {
  Reading r;
  const void *owner, *dacl;
  r.parts = SelfRelativeParts(descriptor, size, &owner, &dacl);
  if (!r.parts) {
    FUZZ_ASSERT(!owner && !dacl);
    return r;
  }
  r.owner = owner ? (const unsigned char*)owner - descriptor : 0;
  r.dacl = dacl ? (const unsigned char*)dacl - descriptor : 0;
  r.trusted = CacheSecurityTrusted(owner, dacl, kUser.data());
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Bytes descriptor(data, data + size);
  Reading expected = Oracle(descriptor);
  // Exactly the input's bytes, so the sanitizer sees any read past them;
  // then one byte further on, so no field lies where its type would.
  for (size_t shift : {0, 1}) {
    std::vector<unsigned char> block(shift + size);
    if (size) memcpy(block.data() + shift, data, size);
    Reading got = Launcher(block.data() + shift, size);
    FUZZ_ASSERT(got.parts == expected.parts && got.owner == expected.owner && got.dacl == expected.dacl);
    FUZZ_ASSERT(got.trusted == expected.trusted);
  }
  return 0;
}
