// The generic icon of a product without one of its own, drawn as
// build/resources/make-resources draws it (with Pillow) and encoded as it
// encodes it, byte for byte: a rounded tile in a hue taken from the product
// name, a symmetric 5x5 pattern of cells from the same digest.
//
// What every product shares (each size's gradient and rounded square on the
// supersampled canvas) is recorded at build time (build/resources/
// record-icon-tables); the rest follows Pillow's arithmetic: the blend of two
// colours by an 8-bit weight, the box filter on premultiplied alpha with
// 22-bit fixed-point weights, PNG rows filtered by the least sum of absolute
// values among None, Up, Sub and Paeth, and zlib at level 9 with
// Z_FILTERED, memory level 9 and a 32 KiB window.
#include <zlib.h>

#include <cmath>
#include <cstring>

#include "bundle_tool.h"
#include "exe/launcher_write.h"

namespace bundle {

namespace {

struct Rgba {
  uint8_t c[4];
};

uint32_t Div255(uint32_t a) {
  uint32_t t = a + 128;
  return ((t >> 8) + t) >> 8;
}

// colorsys.hsv_to_rgb, then Python's round(255 * v): halves to even.
void HsvToRgb(double h, double s, double v, uint8_t out[4]) {
  int i = static_cast<int>(h * 6.0);
  double f = h * 6.0 - i, p = v * (1.0 - s), q = v * (1.0 - s * f), t = v * (1.0 - s * (1.0 - f));
  double rgb[6][3] = {{v, t, p}, {q, v, p}, {p, v, t}, {p, q, v}, {t, p, v}, {v, p, q}};
  for (int k = 0; k < 3; ++k) out[k] = static_cast<uint8_t>(std::nearbyint(255 * rgb[i % 6][k]));
  out[3] = 255;
}

uint8_t Clip(uint64_t value) { return value > 255 ? 255 : static_cast<uint8_t>(value); }

// Big-endian length, kind, data and CRC of one PNG chunk.
void Chunk(std::vector<uint8_t>& png, const char* kind, const std::vector<uint8_t>& data) {
  uint32_t length = static_cast<uint32_t>(data.size());
  for (int i = 3; i >= 0; --i) png.push_back(static_cast<uint8_t>(length >> (8 * i)));
  size_t start = png.size();
  png.insert(png.end(), kind, kind + 4);
  png.insert(png.end(), data.begin(), data.end());
  uint32_t crc = static_cast<uint32_t>(crc32(0, &png[start], static_cast<uInt>(png.size() - start)));
  for (int i = 3; i >= 0; --i) png.push_back(static_cast<uint8_t>(crc >> (8 * i)));
}

int Paeth(int a, int b, int c) {
  int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
  if (pa <= pb && pa <= pc) return a;
  return pb <= pc ? b : c;
}

// An RGBA image as Pillow's PNG encoder writes it: IHDR, one IDAT, IEND.
std::string EncodePng(const std::vector<Rgba>& pixels, unsigned side, std::vector<uint8_t>& png) {
  size_t stride = 4ull * side;
  std::vector<uint8_t> filtered, previous(stride, 0), row(stride), candidate(stride), best(stride);
  for (unsigned y = 0; y < side; ++y) {
    memcpy(row.data(), &pixels[static_cast<size_t>(y) * side], stride);
    uint64_t best_cost = ~0ull;
    uint8_t best_kind = 0;
    for (uint8_t kind : {0, 2, 1, 4}) {
      uint64_t cost = 0;
      for (size_t i = 0; i < stride; ++i) {
        int a = i >= 4 ? row[i - 4] : 0, b = previous[i], c = i >= 4 ? previous[i - 4] : 0;
        int predicted = kind == 0 ? 0 : kind == 1 ? a : kind == 2 ? b : Paeth(a, b, c);
        uint8_t v = static_cast<uint8_t>(row[i] - predicted);
        candidate[i] = v;
        cost += v < 128 ? v : 256 - v;
      }
      if (cost < best_cost) best_cost = cost, best_kind = kind, best = candidate;
    }
    filtered.push_back(best_kind);
    filtered.insert(filtered.end(), best.begin(), best.end());
    previous = row;
  }
  z_stream z{};
  if (deflateInit2(&z, 9, Z_DEFLATED, 15, 9, Z_FILTERED) != Z_OK) return "zlib cannot start";
  std::vector<uint8_t> idat(deflateBound(&z, filtered.size()));
  z.next_in = filtered.data();
  z.avail_in = static_cast<uInt>(filtered.size());
  z.next_out = idat.data();
  z.avail_out = static_cast<uInt>(idat.size());
  int status = deflate(&z, Z_FINISH);
  idat.resize(z.total_out);
  deflateEnd(&z);
  if (status != Z_STREAM_END) return "zlib cannot compress an icon";
  static const uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  png.assign(kSignature, kSignature + 8);
  std::vector<uint8_t> ihdr = {0, 0, static_cast<uint8_t>(side >> 8), static_cast<uint8_t>(side),
                               0, 0, static_cast<uint8_t>(side >> 8), static_cast<uint8_t>(side), 8, 6, 0, 0, 0};
  Chunk(png, "IHDR", ihdr);
  Chunk(png, "IDAT", idat);
  Chunk(png, "IEND", {});
  return "";
}

}  // namespace

std::string DrawGenericIcons(const std::string& product, const uint8_t* tables, size_t tables_size,
                             std::vector<std::vector<uint8_t>>& images) {
  std::string hex = Sha256Hex(reinterpret_cast<const uint8_t*>(product.data()), product.size());
  uint8_t digest[5];
  for (int i = 0; i < 5; ++i) digest[i] = static_cast<uint8_t>(std::stoul(hex.substr(2 * i, 2), nullptr, 16));
  double hue = digest[0] / 256.0;
  uint8_t top[4], bottom[4];
  HsvToRgb(hue, 0.50, 0.80, top);
  HsvToRgb(hue, 0.70, 0.45, bottom);
  uint32_t bits = digest[1] | digest[2] << 8 | digest[3] << 16 | static_cast<uint32_t>(digest[4]) << 24;
  bool cells[5][5] = {};
  bool any = false;
  for (int row = 0; row < 5; ++row)
    for (int col = 0; col < 3; ++col) {
      bool on = bits >> (row * 3 + col) & 1;
      cells[row][col] = cells[row][4 - col] = on;
      any |= on;
    }
  if (!any) cells[2][2] = true;

  images.clear();
  size_t at = 0;
  while (at < tables_size) {
    if (tables_size - at < 4) return "the icon tables are damaged";
    unsigned size = tables[at] | tables[at + 1] << 8, s = tables[at + 2] | tables[at + 3] << 8;
    if (size == 0 || s % size || tables_size - at - 4 < 5ull * s) return "the icon tables are damaged";
    unsigned ss = s / size;
    const uint8_t* gradient = tables + at + 4;
    const uint8_t* spans = gradient + s;
    at += 4 + 5ull * s;

    // The supersampled canvas: the tile, then the cells on whole pixels.
    std::vector<Rgba> big(static_cast<size_t>(s) * s, Rgba{{0, 0, 0, 0}});
    for (unsigned y = 0; y < s; ++y) {
      unsigned first = spans[4 * y] | spans[4 * y + 1] << 8, end = spans[4 * y + 2] | spans[4 * y + 3] << 8;
      if (end > s || first > end) return "the icon tables are damaged";
      Rgba colour;
      for (int k = 0; k < 4; ++k) colour.c[k] = static_cast<uint8_t>(Div255(top[k] * (255u - gradient[y]) + bottom[k] * gradient[y]));
      for (unsigned x = first; x < end; ++x) big[static_cast<size_t>(y) * s + x] = colour;
    }
    unsigned cell_px = std::max(1u, static_cast<unsigned>(std::nearbyint(size * 0.12)));
    unsigned cell = cell_px * ss, origin = (size - 5 * cell_px) / 2 * ss;
    for (int row = 0; row < 5; ++row)
      for (int col = 0; col < 5; ++col)
        if (cells[row][col])
          for (unsigned y = origin + row * cell; y < origin + (row + 1) * cell; ++y)
            for (unsigned x = origin + col * cell; x < origin + (col + 1) * cell; ++x)
              big[static_cast<size_t>(y) * s + x] = Rgba{{255, 255, 255, 235}};

    // Box filter on premultiplied alpha: rows first, then columns.
    for (Rgba& p : big)
      for (int k = 0; k < 3; ++k) p.c[k] = static_cast<uint8_t>(Div255(p.c[k] * p.c[3]));
    const uint64_t weight = (1u << 22) / ss, half = 1u << 21;
    std::vector<Rgba> wide(static_cast<size_t>(s) * size), small(static_cast<size_t>(size) * size);
    for (unsigned y = 0; y < s; ++y)
      for (unsigned x = 0; x < size; ++x)
        for (int k = 0; k < 4; ++k) {
          uint64_t sum = 0;
          for (unsigned i = 0; i < ss; ++i) sum += big[static_cast<size_t>(y) * s + x * ss + i].c[k];
          wide[static_cast<size_t>(y) * size + x].c[k] = Clip((sum * weight + half) >> 22);
        }
    for (unsigned y = 0; y < size; ++y)
      for (unsigned x = 0; x < size; ++x)
        for (int k = 0; k < 4; ++k) {
          uint64_t sum = 0;
          for (unsigned i = 0; i < ss; ++i) sum += wide[static_cast<size_t>(y * ss + i) * size + x].c[k];
          small[static_cast<size_t>(y) * size + x].c[k] = Clip((sum * weight + half) >> 22);
        }
    for (Rgba& p : small)
      if (p.c[3] != 0 && p.c[3] != 255)
        for (int k = 0; k < 3; ++k) p.c[k] = Clip(255u * p.c[k] / p.c[3]);

    images.emplace_back();
    std::string why = EncodePng(small, size, images.back());
    if (!why.empty()) return why;
  }
  return images.empty() ? "the icon tables are damaged" : "";
}

}  // namespace bundle
