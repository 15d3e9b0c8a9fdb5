// Whether an owner and an access list leave an object to the user alone,
// read from the bytes the system returns. Every field is read byte by byte:
// an access entry may have any size, so the next one's header can lie at
// any address. Pure: no system call, so that it builds for the host too
// (tests/fuzz).
#include "security_form.h"

#include <stdint.h>

#include "../../bundle/little_endian.h"

namespace {

// The accounts besides the user that may write: SYSTEM (S-1-5-18),
// Administrators (S-1-5-32-544) and OWNER RIGHTS (S-1-3-4), which stands for
// the owner, itself one of the trusted three.
const unsigned char kSystemSid[] = {1, 1, 0, 0, 0, 0, 0, 5, 18, 0, 0, 0};
const unsigned char kAdministratorsSid[] = {1, 2, 0, 0, 0, 0, 0, 5, 32, 0, 0, 0, 0x20, 0x02, 0, 0};
const unsigned char kOwnerRightsSid[] = {1, 1, 0, 0, 0, 0, 0, 3, 4, 0, 0, 0};

// Everything that changes what a later run would load: contents, names
// below a folder, attributes, the object itself and its security (the
// FILE_*, DELETE, WRITE_DAC, WRITE_OWNER and GENERIC_* bits).
const uint32_t kWriteRights = 0x00000002 | 0x00000004 | 0x00000010 | 0x00000040 | 0x00000100 | 0x00010000 |
                              0x00040000 | 0x00080000 | 0x40000000 | 0x10000000;

// The entry kinds: ACCESS_ALLOWED, and the four that deny.
enum : unsigned char {
  kAllowed = 0,
  kDenied = 1,
  kDeniedObject = 6,
  kDeniedCallback = 10,
  kDeniedCallbackObject = 12,
};
const size_t kAclHeader = 8, kAceHeader = 4;

bool TrustedAccount(const unsigned char *sid, size_t length, const void *user) {
  return SameSid(sid, length, user) || SameSid(sid, length, kSystemSid) ||
         SameSid(sid, length, kAdministratorsSid);
}

}  // namespace

size_t SidLength(const unsigned char *sid, size_t room) {
  if (room < 8 || sid[0] != 1 || sid[1] > 15) return 0;
  size_t length = 8 + 4 * (size_t)sid[1];
  return length <= room ? length : 0;
}

bool SameSid(const unsigned char *sid, size_t length, const void *other) {
  const unsigned char *b = (const unsigned char *)other;
  if (!other || SidLength(b, 68) != length) return false;
  return __builtin_memcmp(sid, b, length) == 0;
}

// Deny ACEs are passed over: leaving one out can only widen who may write,
// so a DACL whose allowing ACEs pass is safe whatever it denies. Inherit-only
// ACEs count as if they applied (they reach what is created below later),
// and an allowing ACE of any other kind (object, callback, compound) is not
// understood here and refused.
bool CacheSecurityTrusted(const void *owner, const void *dacl, const void *user) {
  if (!owner) return false;
  size_t ownerLength = SidLength((const unsigned char *)owner, 68);
  if (!ownerLength || !TrustedAccount((const unsigned char *)owner, ownerLength, user)) return false;
  if (!dacl) return false;  // a NULL DACL lets everyone in
  // Revision, a pad byte, the size, the entry count, two pad bytes.
  const unsigned char *acl = (const unsigned char *)dacl;
  size_t aclSize = LittleEndian16(acl + 2);
  uint16_t count = LittleEndian16(acl + 4);
  if (aclSize < kAclHeader) return false;
  size_t at = kAclHeader;
  for (uint16_t i = 0; i < count; i++) {
    // Type, flags, size; an allowing entry then has the mask and the SID.
    if (aclSize - at < kAceHeader) return false;
    unsigned char type = acl[at];
    size_t aceSize = LittleEndian16(acl + at + 2);
    if (aceSize < kAceHeader || aceSize > aclSize - at) return false;
    switch (type) {
      case kDenied:
      case kDeniedObject:
      case kDeniedCallback:
      case kDeniedCallbackObject:
        break;
      case kAllowed: {
        const size_t sidAt = 8;  // header, then the mask
        if (aceSize < sidAt) return false;
        uint32_t mask = LittleEndian32(acl + at + 4);
        const unsigned char *sid = acl + at + sidAt;
        size_t length = SidLength(sid, aceSize - sidAt);
        if (!length) return false;
        if ((mask & kWriteRights) && !TrustedAccount(sid, length, user) && !SameSid(sid, length, kOwnerRightsSid))
          return false;
        break;
      }
      default:
        return false;
    }
    at += aceSize;
  }
  return true;
}

bool SelfRelativeParts(const unsigned char *descriptor, size_t size, const void **owner, const void **dacl) {
  *owner = nullptr;
  *dacl = nullptr;
  // Revision, a pad byte, the control word, then the offsets of owner,
  // group, SACL and DACL (0: absent).
  const uint16_t kSelfRelative = 0x8000, kDaclPresent = 0x0004;
  if (size < 20 || descriptor[0] != 1) return false;
  uint16_t control = LittleEndian16(descriptor + 2);
  if (!(control & kSelfRelative)) return false;
  uint32_t ownerAt = LittleEndian32(descriptor + 4), daclAt = LittleEndian32(descriptor + 16);
  const void *foundOwner = nullptr, *foundDacl = nullptr;
  if (ownerAt != 0) {
    if (ownerAt < 20 || ownerAt >= size || !SidLength(descriptor + ownerAt, size - ownerAt)) return false;
    foundOwner = descriptor + ownerAt;
  }
  if ((control & kDaclPresent) && daclAt != 0) {
    if (daclAt < 20 || daclAt % 4 != 0 || daclAt >= size || size - daclAt < kAclHeader) return false;
    size_t aclSize = LittleEndian16(descriptor + daclAt + 2);
    if (aclSize < kAclHeader || aclSize > size - daclAt) return false;
    foundDacl = descriptor + daclAt;
  }
  *owner = foundOwner;
  *dacl = foundDacl;
  return true;
}
