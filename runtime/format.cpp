// The small printf subset the launcher's messages and values need.
#include "runtime.h"

namespace {

// Exactly one of `narrow` and `wide` is set: the formatter writes code units
// into either, so a wide result needs no narrow buffer on the way.
struct Sink {
  char *narrow;
  wchar_t *wide;
  size_t capacity;
  size_t length;  // full length of the result, also past the capacity
};

void Put(Sink *sink, wchar_t unit) {
  if (sink->length + 1 < sink->capacity) {
    if (sink->wide)
      sink->wide[sink->length] = unit;
    else
      sink->narrow[sink->length] = (char)unit;
  }
  sink->length++;
}

void PutText(Sink *sink, const char *text) {
  if (!text) text = "(null)";
  while (*text) Put(sink, (wchar_t)(unsigned char)*text++);
}

// Into a wide result the text goes as it is. Into a narrow one, non-ASCII
// code units become "?"; a surrogate pair stands for one character.
void PutWide(Sink *sink, const wchar_t *text) {
  if (!text) {
    PutText(sink, "(null)");
    return;
  }
  for (; *text; text++) {
    wchar_t c = *text;
    if (c < 0x80 || sink->wide) {
      Put(sink, c);
      continue;
    }
    if (c >= 0xD800 && c <= 0xDBFF && text[1] >= 0xDC00 && text[1] <= 0xDFFF) text++;
    Put(sink, '?');
  }
}

void PutSigned(Sink *sink, int64_t value, int width, bool zeroPad) {
  char digits[24];
  int count = 0;
  uint64_t magnitude = value < 0 ? 0 - (uint64_t)value : (uint64_t)value;
  do {
    digits[count++] = (char)('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude);
  int length = count + (value < 0);
  if (value < 0 && zeroPad) Put(sink, '-');
  for (; length < width; length++) Put(sink, zeroPad ? '0' : ' ');
  if (value < 0 && !zeroPad) Put(sink, '-');
  while (count) Put(sink, digits[--count]);
}

// Unit is char or wchar_t: the format's code units, which hold ASCII only.
template <typename Unit>
void Format(Sink *sink, const Unit *format, va_list args) {
  for (const Unit *p = format; *p; p++) {
    if (*p != '%') {
      Put(sink, (wchar_t)*p);
      continue;
    }
    const Unit *start = p++;
    bool zeroPad = false;
    int width = 0;
    if (*p == '0') {
      zeroPad = true;
      p++;
    }
    while (*p >= '0' && *p <= '9') width = width * 10 + (*p++ - '0');
    if (*p == '%') {
      Put(sink, '%');
    } else if (*p == 's') {
      PutText(sink, va_arg(args, const char *));
    } else if (p[0] == 'l' && p[1] == 's') {
      PutWide(sink, va_arg(args, const wchar_t *));
      p++;
    } else if (p[0] == 'l' && p[1] == 'd') {
      PutSigned(sink, (int32_t)va_arg(args, long), width, zeroPad);
      p++;
    } else if (p[0] == 'l' && p[1] == 'l' && p[2] == 'd') {
      PutSigned(sink, va_arg(args, long long), width, zeroPad);
      p += 2;
    } else {
      // Not a conversion we know: copy it as it stands.
      for (const Unit *q = start; q <= p && *q; q++) Put(sink, (wchar_t)*q);
      if (!*p) break;
    }
  }
  if (!sink->capacity) return;
  size_t end = sink->length < sink->capacity ? sink->length : sink->capacity - 1;
  if (sink->wide)
    sink->wide[end] = 0;
  else
    sink->narrow[end] = 0;
}

}  // namespace

size_t rt_vsnprintf(char *out, size_t capacity, const char *format, va_list args) {
  Sink sink = {out, nullptr, capacity, 0};
  Format(&sink, format, args);
  return sink.length;
}

size_t rt_snprintf(char *out, size_t capacity, const char *format, ...) {
  va_list args;
  va_start(args, format);
  size_t length = rt_vsnprintf(out, capacity, format, args);
  va_end(args);
  return length;
}

size_t rt_vswprintf(wchar_t *out, size_t capacity, const wchar_t *format, va_list args) {
  Sink sink = {nullptr, out, capacity, 0};
  Format(&sink, format, args);
  return sink.length;
}

size_t rt_swprintf(wchar_t *out, size_t capacity, const wchar_t *format, ...) {
  va_list args;
  va_start(args, format);
  size_t length = rt_vswprintf(out, capacity, format, args);
  va_end(args);
  return length;
}
