// The splash image's PNG reader and the show record (splash_image.h).
#include "exe/splash_image.h"

#include <zlib.h>

#include <cstring>

#include "bundle/little_endian.h"
#include "launcher/show/splash_record.h"

namespace bundle {

namespace {

// Turns a PNG file into premultiplied BGRA pixels and packs them, with the text and other
// settings, into one flat record. DecodeSplashPng works in three passes: it walks the chunks and
// inflates the image data into a buffer sized from the header, undoes the row filters inside that
// buffer, then converts the pixels. ShowRecord writes the result at the offsets given by the kShow
// constants, and ReadShowRecord parses the same layout back with bounds checks, so a change of
// layout has to reach both.
uint32_t BigEndian32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

// The Paeth predictor of the PNG filter type 4.
uint8_t Paeth(int a, int b, int c) {
  // p estimates the sample from its left (a), upper (b) and upper-left (c) neighbours; the
  // neighbour nearest to p wins, ties going to a, then b. With a = 10, b = 20, c = 15, p is 15,
  // the distances are 5, 5 and 0, and c is returned.
  int p = a + b - c, pa = p > a ? p - a : a - p, pb = p > b ? p - b : b - p, pc = p > c ? p - c : c - p;
  if (pa <= pb && pa <= pc) return static_cast<uint8_t>(a);
  return static_cast<uint8_t>(pb <= pc ? b : c);
}

}  // namespace

// Faults inside the chunk loop set `fault` and break instead of returning, so that the zlib state
// is released in one place. `image` is written only after the filters are undone, but a bad
// palette index can still leave it half converted: use it only when "" comes back.
std::string DecodeSplashPng(const uint8_t* data, size_t size, SplashImage& image) {
  static const uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  if (size < 8 || memcmp(data, kSignature, 8) != 0) {
    if (size >= 2 && data[0] == 'B' && data[1] == 'M') return "a BMP file: save the image as PNG";
    return "not a PNG image";
  }
  uint32_t width = 0, height = 0;
  unsigned channels = 0, color_type = 0;
  uint8_t palette[256][4];
  unsigned palette_size = 0;
  bool have_header = false, have_end = false, have_key = false;
  uint16_t key[3] = {0, 0, 0};  // tRNS of grey or RGB: the one transparent colour
  std::vector<uint8_t> raw;     // the filtered rows, exactly as the header sizes them
  size_t raw_size = 0;
  z_stream z;
  // The zeroed structure gives inflateInit null allocator hooks, which select zlib's own, and no
  // input yet.
  memset(&z, 0, sizeof z);
  bool inflating = false, inflated = false;
  std::string fault;
  for (size_t at = 8; !have_end;) {
    // A chunk takes at least 12 bytes: length, type and CRC of 4 each. `at` never passes `size`,
    // because the length is checked against what remains before `at` advances, so this subtraction
    // cannot wrap.
    if (size - at < 12) {
      fault = "the file is cut short (no IEND chunk)";
      break;
    }
    uint32_t length = BigEndian32(data + at);
    const uint8_t* type = data + at + 4;
    if (length > size - at - 12) {
      fault = "the file is cut short (a chunk runs past its end)";
      break;
    }
    const uint8_t* body = type + 4;
    // The CRC covers the type and the body but not the length field, hence length + 4 bytes
    // starting at the type.
    if (static_cast<uint32_t>(crc32(crc32(0, nullptr, 0), type, length + 4)) != BigEndian32(body + length)) {
      fault = std::string("the ") + std::string(reinterpret_cast<const char*>(type), 4) + " chunk's CRC is wrong";
      break;
    }
    at += 12 + size_t{length};
    // Bit 0x20 is what makes an ASCII letter lower case; a capital first letter marks a chunk that
    // a decoder may not skip.
    bool critical = !(type[0] & 0x20);
    if (!have_header && memcmp(type, "IHDR", 4) != 0) {
      fault = "no IHDR chunk first";
      break;
    }
    if (memcmp(type, "IHDR", 4) == 0) {
      if (have_header || length != 13) {
        fault = "a bad IHDR chunk";
        break;
      }
      have_header = true;
      width = BigEndian32(body);
      height = BigEndian32(body + 4);
      unsigned depth = body[8];
      color_type = body[9];
      if (width == 0 || height == 0) {
        fault = "the image has no pixels";
        break;
      }
      // The limits are applied before raw_size is computed, so the header cannot ask for a buffer
      // larger than a splash of the greatest size needs.
      if (width > kSplashMaxWidth || height > kSplashMaxHeight) {
        fault = "the image is " + std::to_string(width) + " x " + std::to_string(height) +
                " pixels; a splash is at most " + std::to_string(kSplashMaxWidth) + " x " +
                std::to_string(kSplashMaxHeight);
        break;
      }
      channels = color_type == 0 ? 1 : color_type == 2 ? 3 : color_type == 3 ? 1 : color_type == 4 ? 2
                 : color_type == 6 ? 4 : 0;
      if (channels == 0 || body[10] != 0 || body[11] != 0) {
        fault = "not a PNG image this reader knows (colour type, compression or filter method)";
        break;
      }
      if (depth != 8) {
        fault = "a PNG of " + std::to_string(depth) + " bits per sample; save it with 8";
        break;
      }
      if (body[12] != 0) {
        fault = "an interlaced PNG; save it without interlacing";
        break;
      }
      // Each row is stored as one filter byte followed by its samples: an RGB image 2 wide and 3
      // high takes 3 * (1 + 2 * 3) = 21 bytes.
      raw_size = size_t{height} * (1 + size_t{width} * channels);
      raw.resize(raw_size);
    } else if (memcmp(type, "PLTE", 4) == 0) {
      // A second palette is refused, and so is one that arrives after image data has begun.
      if (length % 3 != 0 || length / 3 > 256 || length == 0 || palette_size != 0 || inflating) {
        fault = "a bad PLTE chunk";
        break;
      }
      palette_size = length / 3;
      for (unsigned i = 0; i < palette_size; ++i) {
        palette[i][0] = body[3 * i];
        palette[i][1] = body[3 * i + 1];
        palette[i][2] = body[3 * i + 2];
        // Entries start opaque; a tRNS chunk may then lower the alpha of the first ones.
        palette[i][3] = 255;
      }
    } else if (memcmp(type, "tRNS", 4) == 0) {
      // For a palette image tRNS may be shorter than the palette, and the remaining entries stay
      // opaque. It has to follow PLTE: before it palette_size is 0, and any non-empty tRNS is
      // refused.
      if (color_type == 3 && length <= palette_size) {
        for (unsigned i = 0; i < length; ++i) palette[i][3] = body[i];
      } else if ((color_type == 0 && length == 2) || (color_type == 2 && length == 6)) {
        have_key = true;
        for (unsigned i = 0; i < length / 2; ++i) key[i] = static_cast<uint16_t>(body[2 * i] << 8 | body[2 * i + 1]);
      } else {
        fault = "a bad tRNS chunk";
        break;
      }
    } else if (memcmp(type, "IDAT", 4) == 0) {
      if (color_type == 3 && palette_size == 0) {
        fault = "a palette image without a PLTE chunk";
        break;
      }
      // Once the compressed stream has ended, further IDAT chunks are accepted only when empty.
      if (inflated) {
        if (length != 0) {
          fault = "image data past the end of the compressed stream";
          break;
        }
        continue;
      }
      // The image data is one zlib stream that may be split over several IDAT chunks, so the state
      // is set up at the first and carried on. The output pointer is set only here and keeps
      // advancing through `raw`.
      if (!inflating) {
        if (inflateInit(&z) != Z_OK) {
          fault = "out of memory";
          break;
        }
        inflating = true;
        z.next_out = raw.data();
        z.avail_out = static_cast<uInt>(raw_size);
      }
      z.next_in = const_cast<Bytef*>(body);
      z.avail_in = length;
      while (z.avail_in > 0) {
        int r = inflate(&z, Z_NO_FLUSH);
        if (r == Z_STREAM_END) {
          inflated = true;
          break;
        }
        // No room left with input still there: more data than the header says.
        if (r == Z_BUF_ERROR || z.avail_out == 0 || r != Z_OK) {
          fault = z.avail_out == 0 ? "more image data than its size" : "the image data is damaged";
          break;
        }
      }
      if (!fault.empty()) break;
      if (inflated && z.avail_in != 0) {
        fault = "image data past the end of the compressed stream";
        break;
      }
    } else if (memcmp(type, "IEND", 4) == 0) {
      have_end = true;
    } else if (critical) {
      fault = "a critical chunk this reader does not know: " + std::string(reinterpret_cast<const char*>(type), 4);
      break;
    }
  }
  if (inflating) inflateEnd(&z);
  if (!fault.empty()) return fault;
  // Also catches a file without any IDAT chunk, where inflated is still false. After this check
  // every byte of `raw` has been filled, which the passes below rely on.
  if (!inflated || z.avail_out != 0) return "the image data is cut short";

  // Undo the filters in place, row by row, then convert.
  size_t stride = size_t{width} * channels;
  // Rows must go from top to bottom and bytes from left to right, since a filter refers to
  // neighbours that are already restored.
  for (uint32_t y = 0; y < height; ++y) {
    uint8_t* row = raw.data() + size_t{y} * (stride + 1);
    uint8_t filter = row[0];
    uint8_t* cur = row + 1;
    const uint8_t* up = y ? cur - (stride + 1) : nullptr;
    if (filter > 4) return "a row with an unknown filter type";
    for (size_t i = 0; i < stride; ++i) {
      // The left neighbour is the same channel of the previous pixel, so it lies `channels` bytes
      // back. Neighbours outside the image count as 0.
      int a = i >= channels ? cur[i - channels] : 0, b = up ? up[i] : 0,
          c = up && i >= channels ? up[i - channels] : 0;
      int add = filter == 0 ? 0 : filter == 1 ? a : filter == 2 ? b : filter == 3 ? (a + b) / 2 : Paeth(a, b, c);
      // The sum is kept modulo 256, as the filters require: 250 + 10 gives 4.
      cur[i] = static_cast<uint8_t>(cur[i] + add);
    }
  }
  image.width = width;
  image.height = height;
  image.has_alpha = false;
  image.bgra.assign(size_t{width} * height * 4, 0);
  for (uint32_t y = 0; y < height; ++y) {
    const uint8_t* src = raw.data() + size_t{y} * (stride + 1) + 1;
    uint8_t* dst = image.bgra.data() + size_t{y} * width * 4;
    for (uint32_t x = 0; x < width; ++x, src += channels, dst += 4) {
      unsigned r, g, b, alpha = 255;
      switch (color_type) {
        case 0: r = g = b = src[0]; if (have_key && src[0] == key[0]) alpha = 0; break;
        case 2: r = src[0]; g = src[1]; b = src[2];
                if (have_key && r == key[0] && g == key[1] && b == key[2]) alpha = 0; break;
        case 3:
          // Only the first palette_size entries were filled in; a larger index would read
          // uninitialised memory.
          if (src[0] >= palette_size) return "a pixel names a colour past the palette";
          r = palette[src[0]][0]; g = palette[src[0]][1]; b = palette[src[0]][2]; alpha = palette[src[0]][3];
          break;
        case 4: r = g = b = src[0]; alpha = src[1]; break;
        default: r = src[0]; g = src[1]; b = src[2]; alpha = src[3]; break;
      }
      // Set from the pixels rather than the colour type: an RGBA image whose alpha is 255
      // throughout counts as opaque.
      if (alpha != 255) image.has_alpha = true;
      // Premultiplied, as UpdateLayeredWindow blends.
      dst[0] = static_cast<uint8_t>((b * alpha + 127) / 255);
      dst[1] = static_cast<uint8_t>((g * alpha + 127) / 255);
      dst[2] = static_cast<uint8_t>((r * alpha + 127) / 255);
      dst[3] = static_cast<uint8_t>(alpha);
    }
  }
  return "";
}

std::vector<uint8_t> ShowRecord(const ShowSettings& settings) {
  size_t pixels = settings.image ? settings.image->bgra.size() : 0;
  // The zero fill matters: without an image the width and height stay 0, and the text is followed
  // by zero units.
  std::vector<uint8_t> out(kShowHeaderSize + pixels, 0);
  memcpy(out.data(), kShowRecordMagic, kShowRecordMagicSize);
  uint32_t flags = (settings.image ? uint32_t{kShowSplash} : 0u) | (settings.no_progress ? uint32_t{kShowNoProgress} : 0u);
  PutLittleEndian32(&out[kShowOffsetFlags], flags);
  if (settings.image) {
    PutLittleEndian32(&out[kShowOffsetWidth], settings.image->width);
    PutLittleEndian32(&out[kShowOffsetHeight], settings.image->height);
    memcpy(&out[kShowHeaderSize], settings.image->bgra.data(), pixels);
  }
  PutLittleEndian32(&out[kShowOffsetTimeout], settings.timeout_ms);
  PutLittleEndian64(&out[kShowOffsetStreamBytes], settings.stream_bytes);
  // Text that is too long is cut to kShowTextCapacity - 1 units, because ReadShowRecord refuses a
  // length that reaches the capacity.
  size_t units = settings.text.size() < kShowTextCapacity ? settings.text.size() : kShowTextCapacity - 1;
  PutLittleEndian32(&out[kShowOffsetTextLength], static_cast<uint32_t>(units));
  for (size_t i = 0; i < units; ++i) PutLittleEndian16(&out[kShowOffsetText + 2 * i], settings.text[i]);
  return out;
}

// Fields are stored into `view` as they are read, so after false it may be partly filled and
// should not be used.
bool ReadShowRecord(const uint8_t* data, size_t size, ShowRecordView& view) {
  if (size < kShowHeaderSize || memcmp(data, kShowRecordMagic, kShowRecordMagicSize) != 0) return false;
  view.flags = LittleEndian32(data + kShowOffsetFlags);
  view.width = LittleEndian32(data + kShowOffsetWidth);
  view.height = LittleEndian32(data + kShowOffsetHeight);
  view.timeout_ms = LittleEndian32(data + kShowOffsetTimeout);
  view.stream_bytes = LittleEndian64(data + kShowOffsetStreamBytes);
  uint32_t units = LittleEndian32(data + kShowOffsetTextLength);
  if (units >= kShowTextCapacity) return false;
  view.text.clear();
  for (uint32_t i = 0; i < units; ++i) view.text.push_back(static_cast<char16_t>(LittleEndian16(data + kShowOffsetText + 2 * i)));
  if (view.flags & kShowSplash) {
    // The dimensions are bounded first and then multiplied in 64 bits, so the product cannot wrap.
    // Bytes beyond the pixels are tolerated; missing ones are not.
    if (view.width == 0 || view.height == 0 || view.width > kSplashMaxWidth || view.height > kSplashMaxHeight ||
        size - kShowHeaderSize < uint64_t{view.width} * view.height * 4)
      return false;
  }
  return true;
}

}  // namespace bundle
