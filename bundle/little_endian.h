// Little-endian numbers in byte buffers: the byte order of every number the
// blob, the launcher images and Windows images hold, read and written the
// same way by the launcher and the packer, whatever the host's own order.
// Pure and freestanding: no library, any alignment.
#ifndef BUNDLE_LITTLE_ENDIAN_H
#define BUNDLE_LITTLE_ENDIAN_H

#include <stdint.h>

inline uint16_t LittleEndian16(const unsigned char *p) { return (uint16_t)(p[0] | p[1] << 8); }

inline uint32_t LittleEndian32(const unsigned char *p) {
  return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

inline uint64_t LittleEndian64(const unsigned char *p) {
  return (uint64_t)LittleEndian32(p) | (uint64_t)LittleEndian32(p + 4) << 32;
}

// Writes the low `bytes` bytes of `value` at `p`, least significant first.
inline void PutLittleEndian(unsigned char *p, uint64_t value, unsigned bytes) {
  for (unsigned i = 0; i < bytes; i++) p[i] = (unsigned char)(value >> (8 * i));
}

inline void PutLittleEndian16(unsigned char *p, uint16_t value) { PutLittleEndian(p, value, 2); }
inline void PutLittleEndian32(unsigned char *p, uint32_t value) { PutLittleEndian(p, value, 4); }
inline void PutLittleEndian64(unsigned char *p, uint64_t value) { PutLittleEndian(p, value, 8); }

#endif
