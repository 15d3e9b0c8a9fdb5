// Reading a security descriptor as the system returns it, and the rule a
// cached folder's owner and access list must pass (security_form.cpp): no
// windows.h, so that it builds for the host as well (tests/fuzz).
#ifndef LAUNCHER_FOLDER_SECURITY_FORM_H
#define LAUNCHER_FOLDER_SECURITY_FORM_H

#include <stddef.h>

// The byte count of the SID at `sid` when it lies whole within `room` bytes,
// else 0.
size_t SidLength(const unsigned char *sid, size_t room);
// Whether the SID at `sid` (`length` bytes) is the one at `other`.
bool SameSid(const unsigned char *sid, size_t length, const void *other);
// Whether an object with this owner (a SID) and DACL (an ACL, whose size
// field its bytes cover) is the user's alone: the owner is `user`, SYSTEM or
// Administrators, the DACL is not NULL, and no ACE allows any write right
// (contents, delete, attributes, security, owner, generic write or all) to
// another account than those three and OWNER RIGHTS. Any alignment.
bool CacheSecurityTrusted(const void *owner, const void *dacl, const void *user);
// The owner and the DACL of the self-relative security descriptor in the
// `size` bytes at `descriptor`, as the system returns one: each null when
// absent (a DACL marked present at offset 0 is a NULL DACL: null too). An
// owner lies whole within the bytes, a DACL's size field too. False, both
// null, for a descriptor of another form or with a part outside the bytes.
bool SelfRelativeParts(const unsigned char *descriptor, size_t size, const void **owner, const void **dacl);

#endif
