// The security-descriptor reader (launcher/folder/security_form.cpp) on
// descriptors laid out by hand, built for the host and run under AddressSanitizer
// and UndefinedBehaviorSanitizer by the fuzz preset (ctest --preset fuzz): an
// access entry of odd size puts the next one's fields at odd addresses, and
// a descriptor may lie at any address. The table under Wine
// (tests/unit/cache_trust_test.cpp) judges descriptors the system wrote.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <vector>

#include "launcher/folder/security_form.h"

namespace {

using Bytes = std::vector<uint8_t>;

const Bytes kUser = {1, 5, 0, 0, 0, 0, 0, 5, 21, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 0xE9, 3, 0, 0};
const Bytes kOther = {1, 5, 0, 0, 0, 0, 0, 5, 21, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 0xEA, 3, 0, 0};
const Bytes kSystem = {1, 1, 0, 0, 0, 0, 0, 5, 18, 0, 0, 0};
const Bytes kEveryone = {1, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0};
const uint32_t kFullControl = 0x1F01FF, kReadOnly = 0x1200A9;

void Put(Bytes &b, uint32_t value, int bytes) {
  for (int i = 0; i < bytes; i++) b.push_back((uint8_t)(value >> (8 * i)));
}

// An ACE: type, flags, size, then `body`, then `pad` bytes the size covers.
Bytes Ace(uint8_t type, const Bytes &body, size_t pad = 0) {
  Bytes ace = {type, 0};
  Put(ace, (uint32_t)(4 + body.size() + pad), 2);
  ace.insert(ace.end(), body.begin(), body.end());
  ace.resize(ace.size() + pad, 0xAB);
  return ace;
}

Bytes Allow(uint32_t mask, const Bytes &sid, size_t pad = 0) {
  Bytes body;
  Put(body, mask, 4);
  body.insert(body.end(), sid.begin(), sid.end());
  return Ace(0, body, pad);
}

// A self-relative descriptor: header, the owner, then the DACL of these ACEs
// (`count` overrides their number).
Bytes Descriptor(const Bytes &owner, std::initializer_list<Bytes> aces, int count = -1) {
  Bytes acl = {2, 0, 0, 0, 0, 0, 0, 0};
  for (const Bytes &ace : aces) acl.insert(acl.end(), ace.begin(), ace.end());
  acl[2] = (uint8_t)acl.size(), acl[3] = (uint8_t)(acl.size() >> 8);
  acl[4] = (uint8_t)(count < 0 ? aces.size() : count);
  Bytes d = {1, 0, 0x04, 0x80};  // DACL present, self-relative
  uint32_t ownerAt = 20, daclAt = (uint32_t)(20 + (owner.size() + 3) / 4 * 4);
  Put(d, ownerAt, 4);
  Put(d, 0, 4), Put(d, 0, 4);
  Put(d, daclAt, 4);
  d.insert(d.end(), owner.begin(), owner.end());
  d.resize(daclAt, 0);
  d.insert(d.end(), acl.begin(), acl.end());
  return d;
}

struct Case {
  const char *what;
  Bytes descriptor;
  bool trusted;
};

}  // namespace

int main() {
  const Bytes kDeny = Ace(1, {0xFF, 1, 0x1F, 0, 1, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0});
  const Case cases[] = {
      {"the user's, SYSTEM's", Descriptor(kUser, {Allow(kFullControl, kUser), Allow(kFullControl, kSystem)}), true},
      {"Everyone reading", Descriptor(kUser, {Allow(kFullControl, kUser), Allow(kReadOnly, kEveryone)}), true},
      {"Everyone writing", Descriptor(kUser, {Allow(kFullControl, kUser), Allow(kFullControl, kEveryone)}), false},
      {"another owner", Descriptor(kOther, {Allow(kFullControl, kUser)}), false},
      // Sizes 5 and 7: the entries after them start at odd addresses.
      {"after a deny of odd size, the user's", Descriptor(kUser, {Ace(1, {0}), Allow(kFullControl, kUser)}), true},
      {"after a deny of odd size, Everyone writing",
       Descriptor(kUser, {Ace(1, {0, 0, 0}), Allow(kReadOnly, kUser), Allow(kFullControl, kEveryone)}), false},
      {"an allowing entry of odd size, then one writing for another",
       Descriptor(kUser, {Allow(kFullControl, kUser, 1), kDeny, Allow(kFullControl, kOther)}), false},
      {"an allowing entry of odd size, then the user's",
       Descriptor(kUser, {Allow(kFullControl, kUser, 3), Allow(kFullControl, kSystem)}), true},
      {"more entries counted than the DACL holds", Descriptor(kUser, {Ace(1, {0}), Allow(kReadOnly, kUser)}, 3),
       false},
      {"an entry shorter than its SID", Descriptor(kUser, {Ace(1, {0}), Ace(0, {0xFF, 1, 0x1F, 0, 1, 1, 0})}), false},
  };
  int failures = 0;
  for (const Case &c : cases) {
    // At an aligned address and one byte further on: any alignment.
    for (size_t shift : {0, 1}) {
      Bytes block(shift + c.descriptor.size());
      memcpy(block.data() + shift, c.descriptor.data(), c.descriptor.size());
      const void *owner, *dacl;
      bool parts = SelfRelativeParts(block.data() + shift, c.descriptor.size(), &owner, &dacl);
      bool trusted = parts && CacheSecurityTrusted(owner, dacl, kUser.data());
      if (!parts || trusted != c.trusted) {
        fprintf(stderr, "FAILED: %s (shift %zu): parts %d, trusted %d\n", c.what, shift, parts, trusted);
        failures++;
      }
    }
  }
  printf("%zu descriptors, %d failures\n", sizeof cases / sizeof *cases, failures);
  return failures != 0;
}
