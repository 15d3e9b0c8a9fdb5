// supportgen: writes the support files of a packaged application (everything
// but the application DLL) and their manifest.
//
//   supportgen --product NAME --scale full|small|1/N --out DIR
//   supportgen --product NAME --scale full|small|1/N --dry-run
//
// The second form writes nothing and prints the manifest instead.
// The output depends only on the product name and the scale: every byte comes
// from our own PRNG seeded with FNV-1a of the product and file name, and no
// floating point or libm is used, so two machines produce the same bytes.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>
#include <set>
#include <algorithm>
#include <sys/stat.h>
#include <cerrno>

namespace {

// Multiplication wraps modulo 2 to the 64th, as the hash requires. The default start value and the
// multiplier must equal those in app.cpp, or intact files would be reported as damaged. The same
// function also turns names into PRNG seeds.
uint64_t Fnv1a64(const void *data, size_t length, uint64_t hash = 0xcbf29ce484222325ULL) {
  const unsigned char *bytes = static_cast<const unsigned char *>(data);
  for (size_t i = 0; i < length; ++i) {
    hash ^= bytes[i];
    hash *= 0x100000001b3ULL;
  }
  return hash;
}

uint64_t Fnv1a64(const std::string &text) { return Fnv1a64(text.data(), text.size()); }

// xoshiro256** seeded through splitmix64.
struct Rng {
  uint64_t s[4];
  // Each state word comes from a different step of the seed counter. The mixing maps different
  // inputs to different outputs, so the four words can't all be zero, a state from which Next
  // would return zero forever.
  explicit Rng(uint64_t seed) {
    for (auto &word : s) {
      seed += 0x9e3779b97f4a7c15ULL;
      uint64_t z = seed;
      z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
      z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
      word = z ^ (z >> 31);
    }
  }
  // Valid for k from 1 to 63; with 0 the right shift would be by 64, which is undefined.
  static uint64_t Rotl(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
  // Each call advances the state, so the bytes of a file depend on the number and order of draws
  // before them. Adding, removing or moving one draw in a generator changes everything after it,
  // and with it the file's hash.
  uint64_t Next() {
    const uint64_t result = Rotl(s[1] * 5, 7) * 9;
    const uint64_t t = s[1] << 17;
    s[2] ^= s[0];
    s[3] ^= s[1];
    s[1] ^= s[2];
    s[0] ^= s[3];
    s[2] ^= t;
    s[3] = Rotl(s[3], 45);
    return result;
  }
  // Uniform in [0, n) for n >= 1.
  uint32_t Below(uint32_t n) { return static_cast<uint32_t>(((Next() >> 32) * n) >> 32); }
  uint32_t Range(uint32_t lo, uint32_t hi) { return lo + Below(hi - lo + 1); }
  // The argument is in thousandths: Chance(150) is true in about 15 of 100 calls, Chance(0) never
  // and Chance(1000) always.
  bool Chance(uint32_t permille) { return Below(1000) < permille; }
  // Skewed towards small indexes, as word use in real text is.
  uint32_t Skewed(uint32_t n) { return Below(Below(n) + 1); }
  // Log-uniform size between lo and hi, in integer arithmetic only.
  uint64_t LogSize(uint64_t lo, uint64_t hi) {
    // Works on powers of two: for 300 to 32000 the bit numbers are 8 and 14. Drawing the bit
    // number first gives each doubling the same chance, so small sizes are as common as large
    // ones. lo must be at least 1, since the count of leading zeros of 0 is undefined.
    int loBits = 63 - __builtin_clzll(lo), hiBits = 63 - __builtin_clzll(hi);
    for (;;) {
      int bits = loBits + static_cast<int>(Below(hiBits - loBits + 1));
      uint64_t value = (1ULL << bits) + (Next() % (1ULL << bits));
      // The first and last power of two reach beyond the limits (256 to 299 and 32001 to 32767 in
      // the example), so such values are drawn again. If lo were above hi, no value would pass and
      // the loop would not end.
      if (value >= lo && value <= hi) return value;
    }
  }
};

// The words must start with a lower-case ASCII letter, because the generators capitalize by
// subtracting 32. Their order and number are part of the output: a word added or moved changes
// file names and contents for each product.
const char *const kWords[] = {
  "access", "account", "action", "active", "adapter", "address", "align", "alloc", "anchor", "append",
  "apply", "archive", "array", "asset", "atlas", "attach", "audio", "auth", "backend", "badge",
  "batch", "before", "binary", "bind", "bitmap", "block", "border", "bounds", "branch", "broker",
  "buffer", "bundle", "button", "cache", "callback", "canvas", "caption", "cell", "channel", "chart",
  "check", "child", "chunk", "class", "clear", "client", "clip", "clock", "close", "cluster",
  "codec", "color", "column", "command", "commit", "common", "compare", "compile", "config", "connect",
  "console", "context", "control", "convert", "cookie", "copy", "core", "count", "create", "cursor",
  "custom", "data", "debug", "decode", "default", "delay", "delete", "delta", "depth", "detach",
  "device", "dialog", "digest", "direct", "dirty", "dispatch", "display", "document", "domain", "double",
  "draw", "driver", "dump", "editor", "effect", "element", "empty", "enable", "encode", "engine",
  "entry", "enum", "error", "event", "export", "extend", "factor", "fetch", "field", "filter",
  "flag", "flush", "focus", "folder", "font", "format", "frame", "future", "gamma", "global",
  "glyph", "graph", "grid", "group", "guard", "handle", "hash", "header", "height", "helper",
  "hidden", "history", "host", "hover", "icon", "image", "import", "index", "inline", "input",
  "insert", "inspect", "instance", "integer", "intern", "item", "iterate", "job", "join", "kernel",
  "key", "label", "layer", "layout", "length", "level", "limit", "line", "link", "list",
  "loader", "locale", "local", "lock", "logger", "lookup", "manager", "map", "margin", "marker",
  "match", "matrix", "measure", "media", "memory", "menu", "merge", "message", "method", "metric",
  "mirror", "mode", "model", "module", "monitor", "mount", "native", "node", "notify", "number",
  "object", "offset", "opacity", "option", "order", "origin", "output", "owner", "packet", "padding",
  "page", "panel", "parent", "parse", "patch", "path", "pattern", "pause", "peer", "pending",
  "pixel", "plugin", "point", "policy", "pool", "port", "position", "prefix", "prepare", "print",
  "process", "profile", "promise", "property", "proxy", "query", "queue", "range", "reader", "record",
  "region", "register", "release", "remote", "render", "replace", "report", "request", "reset", "resolve",
  "resource", "result", "retry", "route", "row", "runtime", "sample", "scale", "schema", "scope",
  "screen", "script", "scroll", "search", "section", "select", "sender", "session", "setting", "shader",
  "shadow", "shape", "signal", "size", "slice", "socket", "source", "span", "stack", "state",
  "status", "storage", "stream", "string", "style", "submit", "suffix", "surface", "symbol", "sync",
  "table", "target", "task", "template", "texture", "theme", "thread", "tile", "timer", "token",
  "toolbar", "trace", "track", "transfer", "tree", "trigger", "type", "unit", "update", "upload",
  "value", "vector", "version", "view", "visible", "volume", "watch", "widget", "width", "window",
  "worker", "wrap", "writer", "zone", "zoom",
};
const uint32_t kWordCount = sizeof(kWords) / sizeof(kWords[0]);

// Order matters here as well: Sentence picks with Skewed, so words near the front turn up most
// often.
const char *const kProse[] = {
  "the", "of", "and", "to", "a", "in", "is", "that", "for", "it", "as", "with", "be", "on", "not",
  "this", "by", "are", "or", "from", "at", "which", "an", "all", "may", "any", "you", "when", "if",
  "will", "can", "each", "its", "other", "such", "only", "use", "used", "file", "files", "program",
  "software", "license", "work", "copy", "terms", "under", "without", "provided", "following",
  "conditions", "distribution", "source", "code", "form", "must", "notice", "permission", "rights",
  "application", "user", "option", "value", "default", "setting", "directory", "version", "support",
  "library", "function", "returns", "called", "before", "after", "first", "new", "time", "data",
  "more", "information", "see", "also", "example", "following", "section", "system", "set", "run",
};
const uint32_t kProseCount = sizeof(kProse) / sizeof(kProse[0]);

// An append-only byte buffer. The multi-byte writers emit the lowest byte first by shifting, so
// the result doesn't depend on the byte order of the machine: U16(0x8664) appends 64 86.
struct Out {
  std::string s;
  void Add(const char *text) { s += text; }
  void Add(const std::string &text) { s += text; }
  void Byte(unsigned v) { s.push_back(static_cast<char>(v & 0xff)); }
  void U16(unsigned v) { Byte(v); Byte(v >> 8); }
  void U32(uint32_t v) { for (int i = 0; i < 4; ++i) Byte(v >> (8 * i)); }
  void U64(uint64_t v) { for (int i = 0; i < 8; ++i) Byte(static_cast<unsigned>(v >> (8 * i))); }
  void Num(uint64_t v) { s += std::to_string(v); }
  void Random(Rng &rng, size_t n) {
    // Uses one draw per byte and keeps its top eight bits, so n bytes move the generator n steps.
    for (size_t i = 0; i < n; ++i) Byte(static_cast<unsigned>(rng.Next() >> 56));
  }
  void Zeros(size_t n) { s.append(n, '\0'); }
};

// Per-file vocabulary: a file reuses a few dozen identifiers over and over.
struct Vocabulary {
  std::vector<std::string> names;
  // count must be at least 1, because Pick indexes the list without checking for an empty one. The
  // same identifier may come up twice.
  Vocabulary(Rng &rng, uint32_t count) {
    for (uint32_t i = 0; i < count; ++i) {
      std::string a = kWords[rng.Skewed(kWordCount)];
      std::string b = kWords[rng.Below(kWordCount)];
      std::string id;
      // The four shapes for "cache" and "buffer" are cache, cacheBuffer, cache_buffer and
      // CacheBuffer. Both words are drawn in each case, so the shape doesn't change how many draws
      // are used.
      switch (rng.Below(4)) {
        case 0: id = a; break;
        case 1: id = a + static_cast<char>(b[0] - 32) + b.substr(1); break;
        case 2: id = a + "_" + b; break;
        default: id = static_cast<char>(a[0] - 32) + a.substr(1) + static_cast<char>(b[0] - 32) + b.substr(1); break;
      }
      names.push_back(id);
    }
  }
  // Returns a reference into names. It stays valid as long as the vocabulary lives, because the
  // list isn't changed after construction.
  const std::string &Pick(Rng &rng) const { return names[rng.Skewed(static_cast<uint32_t>(names.size()))]; }
};

void Sentence(Out &out, Rng &rng, uint32_t words) {
  for (uint32_t i = 0; i < words; ++i) {
    // About 15 percent of the words are technical ones from kWords, the rest ordinary prose.
    std::string w = rng.Chance(150) ? kWords[rng.Below(kWordCount)] : kProse[rng.Skewed(kProseCount)];
    if (i == 0) w[0] = static_cast<char>(w[0] - 32);
    out.Add(w);
    // The last word gets the full stop and no space, so callers add their own separator. With
    // words = 0 nothing is written.
    out.Add(i + 1 == words ? "." : (rng.Chance(60) ? ", " : " "));
  }
}

enum Kind { kModule, kScript, kHeader, kStyle, kMarkup, kJson, kXml, kCsv, kProseText, kLocale, kTable, kOpaque, kFont, kLicense, kSnapshot };

// The name is relative to the output directory, with backslashes between components. A size of 0
// marks the one file whose size main works out after the others are known.
struct Entry {
  std::string name;
  Kind kind;
  uint64_t size;
};

// --- Content generators. Each appends until `size` bytes exist; the caller cuts.

void GenScript(Out &out, Rng &rng, uint64_t size, bool pythonic) {
  Vocabulary vocab(rng, 30 + rng.Below(40));
  out.Add(pythonic ? "# " : "// ");
  Sentence(out, rng, 6 + rng.Below(8));
  out.Add("\n\n");
  // The size is tested only between whole functions, so the text runs past it; Generate cuts the
  // excess. The vocabulary is fixed before the loop, which makes the same names recur throughout
  // the file.
  while (out.s.size() < size) {
    const std::string &fn = vocab.Pick(rng);
    if (rng.Chance(400)) {
      out.Add(pythonic ? "# " : "// ");
      Sentence(out, rng, 5 + rng.Below(12));
      out.Add("\n");
    }
    if (pythonic) out.Add("def " + fn + "(self, " + vocab.Pick(rng) + "):\n");
    else out.Add("export function " + fn + "(" + vocab.Pick(rng) + ", " + vocab.Pick(rng) + ") {\n");
    uint32_t statements = 2 + rng.Below(10);
    for (uint32_t i = 0; i < statements; ++i) {
      std::string ind = pythonic ? "    " : "  ";
      if (rng.Chance(250)) ind += ind;
      const std::string &a = vocab.Pick(rng), &b = vocab.Pick(rng), &c = vocab.Pick(rng);
      switch (rng.Below(7)) {
        case 0: out.Add(ind + (pythonic ? "" : "const ") + a + " = " + b + "." + c + "(" + std::to_string(rng.Skewed(256)) + ")" + (pythonic ? "\n" : ";\n")); break;
        case 1: out.Add(ind + (pythonic ? "if " + a + " is None:\n" + ind + "    return " + b + "\n" : "if (!" + a + ") {\n" + ind + "  return " + b + ";\n" + ind + "}\n")); break;
        case 2: out.Add(ind + (pythonic ? "self." : "this.") + a + " = " + b + (pythonic ? "\n" : ";\n")); break;
        case 3: out.Add(ind + (pythonic ? "for " + a + " in " + b + "." + c + ":\n" + ind + "    " + a + "." + vocab.Pick(rng) + "()\n"
                                         : "for (const " + a + " of " + b + "." + c + ") {\n" + ind + "  " + a + "." + vocab.Pick(rng) + "();\n" + ind + "}\n")); break;
        case 4: out.Add(ind + b + "." + c + "(\"" + a + "\", " + vocab.Pick(rng) + ")" + (pythonic ? "\n" : ";\n")); break;
        // Split into three calls because Sentence writes straight into the buffer and can't be
        // part of a string expression.
        case 5: out.Add(ind + (pythonic ? "raise ValueError(\"" : "throw new Error(\""));
                Sentence(out, rng, 3 + rng.Below(6));
                out.Add(pythonic ? "\")\n" : "\");\n"); break;
        default: out.Add(ind + "return " + a + (rng.Chance(500) ? " + " + std::to_string(rng.Skewed(1000)) : "") + (pythonic ? "\n" : ";\n")); break;
      }
    }
    out.Add(pythonic ? "\n" : "}\n\n");
  }
}

void GenHeader(Out &out, Rng &rng, uint64_t size) {
  Vocabulary vocab(rng, 40 + rng.Below(30));
  out.Add("/*\n * ");
  Sentence(out, rng, 8 + rng.Below(8));
  out.Add("\n */\n#pragma once\n\n#include <stdint.h>\n\n");
  while (out.s.size() < size) {
    // Two of the four draws reach the default case, so half of the items are function prototypes
    // and a quarter each are structs and defines.
    switch (rng.Below(4)) {
      case 0:
        out.Add("typedef struct " + vocab.Pick(rng) + " {\n");
        // n is drawn once in the loop's initializer. Drawing it in the condition would take a new
        // random number on each pass and change the stream.
        for (uint32_t i = 0, n = 2 + rng.Below(8); i < n; ++i)
          out.Add(std::string("  ") + (rng.Chance(500) ? "uint32_t " : "const char *") + vocab.Pick(rng) + ";\n");
        out.Add("} " + vocab.Pick(rng) + "_t;\n\n");
        break;
      case 1:
        out.Add("#define " + vocab.Pick(rng) + "_" + kWords[rng.Below(kWordCount)] + " 0x");
        { char hex[16]; snprintf(hex, sizeof hex, "%04x", rng.Below(65536)); out.Add(hex); }
        out.Add("\n");
        break;
      default:
        out.Add("/* ");
        Sentence(out, rng, 4 + rng.Below(10));
        out.Add(" */\nint " + vocab.Pick(rng) + "(" + vocab.Pick(rng) + "_t *" + vocab.Pick(rng) + ", uint32_t " + vocab.Pick(rng) + ");\n\n");
        break;
    }
  }
}

void GenStyle(Out &out, Rng &rng, uint64_t size) {
  Vocabulary vocab(rng, 30);
  static const char *const props[] = {"margin", "padding", "color", "background", "border", "width", "height",
                                      "font-size", "line-height", "display", "opacity", "z-index", "top", "left"};
  while (out.s.size() < size) {
    out.Add("." + vocab.Pick(rng) + (rng.Chance(300) ? " ." + vocab.Pick(rng) : "") + " {\n");
    for (uint32_t i = 0, n = 1 + rng.Below(6); i < n; ++i) {
      // 14 is the number of entries in props and must change with the array.
      out.Add(std::string("  ") + props[rng.Below(14)] + ": ");
      if (rng.Chance(300)) {
        char hex[16];
        snprintf(hex, sizeof hex, "#%06x", static_cast<unsigned>(rng.Next() & 0xffffff));
        out.Add(hex);
      } else {
        out.Num(rng.Skewed(64));
        out.Add("px");
      }
      out.Add(";\n");
    }
    out.Add("}\n");
  }
}

void GenMarkup(Out &out, Rng &rng, uint64_t size, bool xml) {
  Vocabulary vocab(rng, 25);
  out.Add(xml ? "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<resources>\n" : "<!DOCTYPE html>\n<html>\n<body>\n");
  while (out.s.size() < size) {
    // The two branches have different value categories, so the expression makes a temporary
    // string. Binding it to a const reference keeps it alive until the end of the loop body, where
    // the closing tag needs the same name.
    const std::string &tag = xml ? vocab.Pick(rng) : std::string(rng.Chance(500) ? "div" : "span");
    out.Add("  <" + tag + " class=\"" + vocab.Pick(rng) + "\" id=\"" + vocab.Pick(rng) + "-");
    out.Num(rng.Below(1000));
    out.Add("\">");
    Sentence(out, rng, 2 + rng.Below(10));
    out.Add("</" + tag + ">\n");
  }
}

void GenJson(Out &out, Rng &rng, uint64_t size) {
  Vocabulary vocab(rng, 30);
  out.Add("{\n");
  while (out.s.size() < size) {
    out.Add("  \"" + vocab.Pick(rng) + "." + vocab.Pick(rng) + "\": ");
    // Four equally likely kinds of value: a number, a boolean, an array of two names and a
    // sentence.
    switch (rng.Below(4)) {
      case 0: out.Num(rng.Skewed(100000)); break;
      case 1: out.Add(rng.Chance(500) ? "true" : "false"); break;
      case 2: out.Add("[\"" + vocab.Pick(rng) + "\", \"" + vocab.Pick(rng) + "\"]"); break;
      default: out.Add("\""); Sentence(out, rng, 2 + rng.Below(6)); out.Add("\""); break;
    }
    out.Add(",\n");
  }
}

void GenCsv(Out &out, Rng &rng, uint64_t size) {
  Vocabulary vocab(rng, 20);
  out.Add("id,name,group,x,y,weight\n");
  uint64_t id = 1000 + rng.Below(1000);
  int64_t x = rng.Below(10000), y = rng.Below(10000);
  while (out.s.size() < size) {
    id += 1 + rng.Skewed(4);
    // Below(41) gives 0 to 40, so each coordinate moves by -20 to 20 per row. The cast comes
    // before the subtraction because in unsigned arithmetic 5 - 20 would wrap to a huge value. The
    // walk may drop below zero, hence the signed format.
    x += static_cast<int64_t>(rng.Below(41)) - 20;
    y += static_cast<int64_t>(rng.Below(41)) - 20;
    char line[160];
    snprintf(line, sizeof line, "%llu,%s,%s,%lld,%lld,0.%03u\n", static_cast<unsigned long long>(id), vocab.Pick(rng).c_str(),
             vocab.Pick(rng).c_str(), static_cast<long long>(x), static_cast<long long>(y), rng.Below(1000));
    out.Add(line);
  }
}

void GenProse(Out &out, Rng &rng, uint64_t size, bool markdown) {
  if (markdown) { out.Add("# "); Sentence(out, rng, 3 + rng.Below(4)); out.Add("\n\n"); }
  while (out.s.size() < size) {
    if (markdown && rng.Chance(150)) { out.Add("\n## "); Sentence(out, rng, 2 + rng.Below(5)); out.Add("\n\n"); }
    uint32_t col = 0;
    for (uint32_t i = 0, n = 2 + rng.Below(6); i < n; ++i) {
      // Each sentence is built apart so that its length is known. A line ends after the sentence
      // that takes it past 60 characters: 35 and then 40 make 75, so the break follows the second.
      // Sentences themselves are never broken.
      Out sentence;
      Sentence(sentence, rng, 6 + rng.Below(18));
      out.Add(sentence.s);
      col += static_cast<uint32_t>(sentence.s.size());
      if (col > 60) { out.Add("\n"); col = 0; } else out.Add(" ");
    }
    out.Add("\n\n");
  }
}

// String table of a locale: a header, an offset table, then the strings in a
// pseudo-language whose words are built from syllables.
void GenLocale(Out &out, Rng &rng, uint64_t size) {
  static const char *const syllables[] = {"ka", "ri", "to", "ven", "sel", "mo", "lu", "dar", "ne", "ish", "al", "or",
                                          "quo", "ta", "min", "es", "ul", "ha", "ber", "sti"};
  std::vector<std::string> words;
  for (uint32_t i = 0; i < 400; ++i) {
    std::string word;
    for (uint32_t k = 0, m = 1 + rng.Below(3); k < m; ++k) word += syllables[rng.Below(20)];
    words.push_back(word);
  }
  Out strings;
  std::vector<uint32_t> offsets;
  // The offset table comes before the strings but its length depends on their number, so the
  // strings are built first. The sum predicts the final size: 16 bytes of header, 6 per table
  // entry (a 16-bit id and a 32-bit offset), and the text.
  while (strings.s.size() + offsets.size() * 6 + 16 < size) {
    offsets.push_back(static_cast<uint32_t>(strings.s.size()));
    for (uint32_t w = 0, n = 1 + rng.Skewed(14); w < n; ++w) {
      // Skewed twice, so a few words at the front of the list make up much of the text.
      std::string word = words[rng.Skewed(rng.Skewed(400) + 1)];
      if (w == 0) word[0] = static_cast<char>(word[0] - 32);
      strings.Add(word);
      // The last word gets no space, and no terminator is written; a string ends where the next
      // offset begins. Offsets count from the first string, not from the start of the file.
      strings.Add(w + 1 == n ? (rng.Chance(300) ? "." : "") : " ");
    }
  }
  out.Add("PAK5");
  out.U32(static_cast<uint32_t>(offsets.size()));
  out.U64(0);
  uint16_t id = static_cast<uint16_t>(rng.Below(2000));
  for (uint32_t offset : offsets) {
    // Ids rise by 1 to 3, which leaves gaps; the cast wraps them past 65535.
    id = static_cast<uint16_t>(id + 1 + rng.Skewed(3));
    out.U16(id);
    out.U32(offset);
  }
  out.Add(strings.s);
}

// Numeric tables: fixed-size records with a running id, small enumerations,
// flags and slowly varying values, as in lookup and metrics tables.
void GenTable(Out &out, Rng &rng, uint64_t size) {
  out.Add("TBL1");
  uint32_t id = rng.Below(100000), value = rng.Below(1 << 20), category = 0;
  uint32_t step = rng.Below(64);
  while (out.s.size() < size) {
    // The step changes in about 2 percent of the records and the category in about 10 percent. In
    // between, neighbouring records differ little, which is what makes the table compress well.
    if (rng.Chance(20)) step = rng.Below(64);
    if (rng.Chance(100)) category = rng.Skewed(16);
    id += 1 + (rng.Chance(50) ? rng.Below(8) : 0);
    value += step + (rng.Chance(300) ? rng.Below(4) : 0);
    // Each record is 16 bytes: id (4), category (2), flags (2), value (4) and a zero field (4).
    // The four-byte tag precedes the first one.
    out.U32(id);
    out.U16(category);
    out.U16(rng.Chance(900) ? 0x0001 : 0x0003);
    out.U32(value);
    out.U32(0);
  }
}

// License texts: real applications carry many copies of a few standard
// licenses, each with its own copyright line.
void GenLicense(Out &out, Rng &rng, uint64_t size, const std::string &product) {
  // Seeded by the product alone, not by the file, so each license file of a product builds the
  // same 40 paragraphs. The separate generator leaves rng untouched by that work.
  Rng textRng(Fnv1a64("licenses/" + product));
  std::vector<std::string> paragraphs;
  for (uint32_t i = 0; i < 40; ++i) {
    Out paragraph;
    GenProse(paragraph, textRng, 300 + textRng.Below(900), false);
    paragraphs.push_back(paragraph.s);
  }
  out.Add("Copyright (c) " + std::to_string(1995 + rng.Below(30)) + " The " + kWords[rng.Below(kWordCount)] + " " +
          kWords[rng.Below(kWordCount)] + " authors\n\n");
  uint32_t license = rng.Below(5);
  for (uint32_t i = 0; out.s.size() < size; ++i) out.Add(paragraphs[(license * 8 + i) % 40]);
}

// Already compressed media: a short header and high-entropy bytes.
void GenOpaque(Out &out, Rng &rng, uint64_t size) {
  static const unsigned char png[] = {0x89, 'P', 'N', 'G', 0x0d, 0x0a, 0x1a, 0x0a, 0, 0, 0, 13, 'I', 'H', 'D', 'R'};
  out.s.append(reinterpret_cast<const char *>(png), sizeof png);
  out.U32(16 << rng.Below(5));
  out.U32(16 << rng.Below(5));
  // The header already takes 24 bytes. The comparison keeps a smaller size from wrapping to an
  // enormous unsigned count.
  out.Random(rng, size > out.s.size() ? size - out.s.size() : 0);
}

void GenFont(Out &out, Rng &rng, uint64_t size) {
  out.U32(0x00000100);
  out.U16(12);
  // Glyph outlines compress a little; hinting tables and names compress well.
  while (out.s.size() < size) {
    if (rng.Chance(700)) {
      int16_t x = 0, y = 0;
      for (uint32_t i = 0, n = 8 + rng.Below(40); i < n; ++i) {
        // Coordinates walk by -40 to 40 per point. With at most 47 points they stay within 1880 of
        // zero, well inside 16 bits.
        x = static_cast<int16_t>(x + static_cast<int>(rng.Below(81)) - 40);
        y = static_cast<int16_t>(y + static_cast<int>(rng.Below(81)) - 40);
        out.U16(static_cast<uint16_t>(x));
        out.U16(static_cast<uint16_t>(y));
        out.Byte(rng.Chance(700) ? 1 : 0);
      }
    } else {
      out.Random(rng, 16 + rng.Below(64));
    }
  }
}

// A pseudo code module: an executable header, code made of instruction-like
// patterns with call offsets and immediates, read-only data with symbol names,
// messages and pointer tables, an embedded compressed resource, relocations.
// Like real libraries, each module repeats its own idioms (inlined helpers)
// and carries a copy of the statically linked run time that every module of
// the product shares.
struct ModuleTuning {
  uint32_t resourcePermille;  // share of high-entropy resource bytes
  uint32_t idiomPermille;     // share of instructions that come from a repeated idiom
};

void EmitInstruction(Out &out, Rng &rng, const std::vector<uint32_t> &functions) {
  // The instruction's own offset in the buffer, from which the relative operands are computed.
  uint32_t pos = static_cast<uint32_t>(out.s.size());
  switch (rng.Below(16)) {
    case 0: {  // call a known function
      uint32_t target = functions.empty() ? 0 : functions[rng.Skewed(static_cast<uint32_t>(functions.size()))];
      // A call stores the distance from the end of its five bytes. At position 100 with a target
      // of 16 that is 16 - 105 = -89; unsigned wrapping yields the two's complement, stored as a7
      // ff ff ff.
      out.Byte(0xe8); out.U32(target - (pos + 5)); break;
    }
    case 1: out.Byte(0x48); out.Byte(0x89); out.Byte(0xc1 + rng.Skewed(4)); break;
    case 2: out.Byte(0xff); out.Byte(0x15); out.U32(0x1000 + 8 * rng.Skewed(64) - pos); break;  // import call
    case 3: out.Byte(0x48); out.Byte(0x8d); out.Byte(0x0d + 8 * rng.Below(2)); out.U32(0x20000 + 16 * rng.Skewed(4096) - pos); break;
    case 4: out.Byte(0x85); out.Byte(0xc0); out.Byte(rng.Chance(500) ? 0x74 : 0x75); out.Byte(rng.Skewed(64)); break;
    case 5: out.Byte(0x33); out.Byte(0xc0); break;
    case 6: out.Byte(0xb8 + rng.Skewed(8)); out.U32(rng.Skewed(rng.Chance(900) ? 256 : 65536)); break;
    case 7: case 8: out.Byte(0x48 + 4 * rng.Below(2)); out.Byte(rng.Below(2) ? 0x89 : 0x8b); out.Byte(0xc0 | (rng.Skewed(8) << 3) | rng.Skewed(8)); break;
    case 9: case 10: out.Byte(0x48); out.Byte(0x8b); out.Byte(0x44 + 8 * rng.Skewed(8)); out.Byte(0x24); out.Byte(8 * rng.Skewed(16)); break;
    // The last byte runs from 0xf8 down to 0xc0, which as a signed byte means -8 to -64.
    case 11: out.Byte(0x48); out.Byte(0x89); out.Byte(0x45 + 8 * rng.Skewed(8)); out.Byte(0xf8 - 8 * rng.Skewed(8)); break;
    case 12: out.Byte(0x0f); out.Byte(0x84 + rng.Below(2)); out.U32(rng.Skewed(512)); break;
    case 13: out.Byte(0x41); out.Byte(0x83); out.Byte(0xf8 + rng.Skewed(8)); out.Byte(rng.Skewed(32)); break;
    case 14: out.Byte(0x48); out.Byte(0x8b); out.Byte(0x01 + 8 * rng.Skewed(8)); break;
    default: out.Byte(0xf2); out.Byte(0x0f); out.Byte(0x10 + rng.Below(2)); out.Byte(0x44 + 8 * rng.Below(4)); out.Byte(0x24); out.Byte(8 * rng.Skewed(8)); break;
  }
}

void GenCode(Out &out, Rng &rng, uint64_t size, uint32_t idiomPermille) {
  std::vector<uint32_t> functions;
  std::vector<std::string> idioms;
  for (uint32_t i = 0, n = 64 + rng.Below(192); i < n; ++i) {
    Out idiom;
    // functions is still empty here, so calls inside an idiom use target 0. Idioms are later
    // pasted byte for byte, with operands computed for their position in this small buffer; it's
    // the exact repetition that counts.
    for (uint32_t k = 0, m = 3 + rng.Below(10); k < m; ++k) EmitInstruction(idiom, rng, functions);
    idioms.push_back(idiom.s);
  }
  // Here size is the number of bytes to append, not the total length of the buffer as in the text
  // generators. The last function may run past the end.
  uint64_t end = out.s.size() + size;
  while (out.s.size() < end) {
    // Recorded before the body, so a function can call itself and earlier ones. Skewed prefers low
    // indexes, which makes the earliest functions the most called. The padding at the end of the
    // loop puts each later start on a multiple of 16.
    functions.push_back(static_cast<uint32_t>(out.s.size()));
    switch (rng.Below(3)) {  // prologue
      case 0: out.Byte(0x55); out.Byte(0x48); out.Byte(0x89); out.Byte(0xe5); break;
      case 1: out.Byte(0x53); out.Byte(0x56); out.Byte(0x57); break;
      default: out.Byte(0x48); out.Byte(0x89); out.Byte(0x5c); out.Byte(0x24); out.Byte(0x08); break;
    }
    out.Byte(0x48); out.Byte(0x83); out.Byte(0xec); out.Byte(0x20 + 8 * rng.Below(8));
    for (uint32_t i = 0, n = 4 + rng.Skewed(60); i < n; ++i) {
      if (rng.Chance(idiomPermille)) out.Add(idioms[rng.Skewed(static_cast<uint32_t>(idioms.size()))]);
      else EmitInstruction(out, rng, functions);
    }
    out.Byte(0x48); out.Byte(0x83); out.Byte(0xc4); out.Byte(0x20);
    out.Byte(0x5b + rng.Below(3)); out.Byte(0xc3);
    while (out.s.size() % 16) out.Byte(0xcc);
  }
}

void GenReadOnly(Out &out, Rng &rng, uint64_t size, const Vocabulary &vocab) {
  // As in GenCode, size counts bytes to append, and the last item may overshoot.
  uint64_t end = out.s.size() + size;
  while (out.s.size() < end) {
    switch (rng.Below(4)) {
      case 0:  // mangled symbol names
        out.Add("?" + vocab.Pick(rng) + "@" + vocab.Pick(rng) + "@" + vocab.Pick(rng) + "@@QEAA");
        out.Add(rng.Chance(500) ? "XH@Z" : "PEAX_K@Z");
        out.Byte(0);
        break;
      case 1:  // messages
        Sentence(out, rng, 3 + rng.Below(8));
        out.Byte(0);
        break;
      case 2: {  // pointer table
        // Starts at the usual image base of a 64-bit DLL plus a random offset whose low four bits
        // are cleared. The steps are multiples of 16, so the addresses stay aligned and rise
        // through the table.
        uint64_t address = 0x180000000ULL + (rng.Next() & 0xfffff0);
        for (uint32_t i = 0, n = 4 + rng.Below(24); i < n; ++i) {
          address += 16 * (1 + rng.Skewed(64));
          out.U64(address);
        }
        break;
      }
      default:  // constants
        for (uint32_t i = 0, n = 2 + rng.Below(8); i < n; ++i) out.U32(rng.Chance(700) ? rng.Skewed(4096) : static_cast<uint32_t>(rng.Next()));
        break;
    }
  }
}

// A heap snapshot: structured records with compressed blocks among them.
void GenReadOnly(Out &out, Rng &rng, uint64_t size, const struct Vocabulary &vocab);
void GenSnapshot(Out &out, Rng &rng, uint64_t size) {
  Vocabulary vocab(rng, 80);
  while (out.s.size() < size) {
    // Random blocks are chosen 35 percent of the time but are half as long as the structured ones,
    // so they make up roughly a fifth of the bytes.
    if (rng.Chance(350)) out.Random(rng, 4096);
    else GenReadOnly(out, rng, 8192, vocab);
  }
}

void GenModule(Out &out, Rng &rng, uint64_t size, const ModuleTuning &tuning, const std::string &runtime) {
  Vocabulary vocab(rng, 60 + rng.Below(100));
  out.Add("MZ");
  // Two bytes of "MZ" and 58 zeros reach offset 60, the field that holds the position of the PE
  // header, here 0x80.
  out.Zeros(58);
  out.U32(0x80);
  // The length is given because the fifth byte is zero; as a plain C string the literal would end
  // after four bytes. The same holds for the PE signature below.
  out.Add(std::string("\x0e\x1f\xba\x0e\x00\xb4\x09\xcd\x21\xb8\x01\x4c\xcd\x21", 14));
  out.Add("This program cannot be run in DOS mode.\r\r\n$");
  // So far 64 + 14 + 43 = 121 bytes are used, which leaves 7 up to 0x80. A message more than 7
  // bytes longer would make this unsigned difference wrap.
  out.Zeros(0x80 - out.s.size());
  out.Add(std::string("PE\0\0", 4));
  out.U16(0x8664);
  out.U16(5);
  // The time stamp field is drawn from rng and not from a clock, so repeated runs give the same
  // bytes.
  out.U32(static_cast<uint32_t>(rng.Next()));
  out.Zeros(8);
  out.U16(0xf0);
  out.U16(0x2022);
  out.Zeros(0x400 - out.s.size());
  // Small modules, common at reduced scale, end within the header and are cut by Generate. Without
  // this return the subtraction below would wrap.
  if (size <= out.s.size()) return;
  uint64_t rest = size - out.s.size();
  // For a size of 101024 and 60 permille, rest is 100000 and the resource 6000. Of the other 94000
  // bytes, code gets 56400 and read-only data 28200; about 9400 remain for relocations, less what
  // the generators overshoot.
  uint64_t resource = rest * tuning.resourcePermille / 1000;
  uint64_t code = (rest - resource) * 60 / 100;
  uint64_t rodata = (rest - resource) * 30 / 100;
  // At most a quarter of the code is the shared run time, 14100 bytes in that example. Each module
  // takes it from the beginning, so modules share an identical prefix whose length depends on
  // their size.
  uint64_t shared = std::min<uint64_t>(runtime.size(), code / 4);
  out.Add(runtime.substr(0, shared));
  GenCode(out, rng, code - shared, tuning.idiomPermille);
  GenReadOnly(out, rng, rodata, vocab);
  out.Random(rng, resource);
  // relocations: page RVA, block size, sorted 12-bit offsets
  uint32_t page = 0x1000;
  while (out.s.size() < size) {
    page += 0x1000;
    uint32_t n = 8 + rng.Below(40);
    out.U32(page);
    // The block size counts its own 8-byte header and two bytes per entry: 28 for ten entries.
    out.U32(8 + 2 * n);
    uint32_t offset = 0;
    for (uint32_t i = 0; i < n; ++i) {
      // Each step is at most 4096 / n, so n of them add up to no more than one page, and the
      // offsets ascend. The upper four bits of the entry hold the type, the lower twelve the
      // offset.
      offset += 1 + rng.Below(4096 / n);
      out.U16(0xa000 | (offset & 0xfff));
    }
  }
}

// --- The file set.

struct Group {
  const char *directory;  // "" for the top level; "*" is replaced by generated subdirectory names
  // Must not be 0 for a directory ending in "\*", because PlanFiles removes those two characters
  // only when subdirectories are asked for.
  uint32_t subdirectories;
  uint32_t files;         // at full scale, over all subdirectories
  uint64_t minSize, maxSize;
  // kinds and the extension for each, picked with the given weights
  struct Choice { Kind kind; const char *extension; uint32_t weight; } choices[4];
};

// PlanFiles walks this table with a single generator, so a changed row also alters the names and
// sizes planned for the rows after it. Choices left out have weight 0 and are never picked.
const Group kGroups[] = {
  {"bin", 0, 34, 16000, 220000, {{kModule, ".dll", 1}}},
  {"lib\\core\\*", 6, 96, 400, 40000, {{kScript, ".py", 7}, {kModule, ".pyd", 2}, {kHeader, ".h", 1}}},
  {"lib\\site\\*", 14, 263, 300, 32000, {{kScript, ".py", 8}, {kModule, ".pyd", 1}, {kJson, ".json", 1}}},
  {"res\\app\\js", 0, 96, 600, 80000, {{kScript, ".js", 1}}},
  {"res\\app\\css", 0, 28, 300, 60000, {{kStyle, ".css", 1}}},
  {"res\\app\\html", 0, 18, 400, 30000, {{kMarkup, ".html", 1}}},
  {"res\\app\\img", 0, 48, 66, 40000, {{kOpaque, ".png", 1}}},
  {"locales", 0, 54, 12000, 80000, {{kLocale, ".pak", 1}}},
  {"share\\doc", 0, 56, 800, 40000, {{kProseText, ".md", 3}, {kProseText, ".txt", 1}}},
  {"share\\licenses", 0, 42, 600, 24000, {{kLicense, ".txt", 1}}},
  {"data", 0, 62, 200, 180000, {{kCsv, ".csv", 2}, {kXml, ".xml", 1}, {kTable, ".dat", 2}, {kJson, ".json", 1}}},
  {"plugins\\*", 8, 40, 300, 150000, {{kModule, ".dll", 2}, {kJson, ".json", 2}, {kProseText, ".txt", 1}}},
  {"fonts", 0, 16, 30000, 250000, {{kFont, ".ttf", 1}}},
  {"icons", 0, 64, 66, 9000, {{kOpaque, ".png", 3}, {kOpaque, ".ico", 1}}},
  {"tools", 0, 26, 2000, 300000, {{kModule, ".exe", 1}, {kScript, ".py", 1}}},
};

struct Product {
  std::string name, lower;
  uint64_t supportTarget;       // bytes of all support files at full scale
  ModuleTuning tuning;
};

// The divisor applies both to the number of files in a group and to the size of each, while the
// overall target is divided once. The core library makes up the difference.
struct Scale {
  uint32_t divisor;  // 1 for full scale
};

bool NameFits(const std::string &name) {
  if (name.size() > 43) return false;
  size_t components = 1, start = 0;
  // Runs one step past the end so that the last component is checked like the others. A name
  // passes with up to 43 characters and five components of 1 to 20 characters each; doubled,
  // leading or trailing backslashes make an empty component and fail.
  for (size_t i = 0; i <= name.size(); ++i) {
    if (i == name.size() || name[i] == '\\') {
      if (i - start > 20 || i == start) return false;
      if (i < name.size()) ++components;
      start = i + 1;
    }
  }
  return components <= 5;
}

std::string Lower(std::string s) {
  for (auto &c : s) if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return s;
}

std::string FileStem(Rng &rng) {
  std::string stem = kWords[rng.Below(kWordCount)];
  // Only 0 to 3 have a case, so five of nine stems are a single word. The others look like
  // cache_view, cache-3, libcache and cache-view.
  switch (rng.Below(9)) {
    case 0: stem += std::string("_") + kWords[rng.Below(kWordCount)]; break;
    case 1: stem += "-" + std::to_string(rng.Below(10)); break;
    case 2: stem = "lib" + stem; break;
    case 3: stem += std::string("-") + kWords[rng.Below(kWordCount)]; break;
    default: break;
  }
  return stem;
}

std::vector<Entry> PlanFiles(const Product &product, const Scale &scale) {
  // The plan has its own seed, apart from those of the file contents, so changing a content
  // generator leaves the names and planned sizes alone.
  Rng rng(Fnv1a64("plan/" + product.name));
  std::vector<Entry> entries;
  std::set<std::string> taken;
  auto add = [&](const std::string &name, Kind kind, uint64_t size) {
    // Stored in lower case because Windows treats names that differ only in case as the same file.
    taken.insert(Lower(name));
    entries.push_back({name, kind, size});
  };
  // Never goes below 66 bytes: at divisor 64, 2000000 becomes 31250 but 300 becomes 66. This also
  // keeps 0 free as the mark of the open size.
  auto cut = [&](uint64_t size) { return std::max<uint64_t>(66, size / scale.divisor); };
  // Top level: the big libraries the application is made of.
  add(product.lower + "-ui.dll", kModule, cut(2400000 + rng.Below(200000)));
  add(product.lower + "-gfx.dll", kModule, cut(1200000 + rng.Below(200000)));
  add("icudtl.dat", kTable, cut(1200000 + rng.Below(200000)));
  add("resources.pak", kLocale, cut(1100000 + rng.Below(200000)));
  add("snapshot.bin", kSnapshot, cut(600000 + rng.Below(100000)));
  add("LICENSE.txt", kLicense, cut(30000 + rng.Below(4000)));
  add("README.md", kProseText, cut(5000 + rng.Below(2000)));
  add("version.txt", kProseText, 66);
  for (const Group &group : kGroups) {
    // Rounds up, so no group disappears: at divisor 64, 96 files become 2 and 34 become 1.
    // Limiting the subdirectories to the number of files then leaves none of them empty.
    uint32_t files = std::max<uint32_t>(1, (group.files + scale.divisor - 1) / scale.divisor);
    uint32_t subdirectories = group.subdirectories ? std::min(group.subdirectories, files) : 0;
    std::vector<std::string> directories;
    std::string base = group.directory;
    if (subdirectories) {
      base.resize(base.size() - 2);  // drop "\*"
      std::set<std::string> names;
      while (directories.size() < subdirectories) {
        std::string sub = kWords[rng.Below(kWordCount)];
        if (names.insert(sub).second) directories.push_back(base + "\\" + sub);
      }
    } else {
      directories.push_back(base);
    }
    uint32_t weights = 0;
    for (const auto &choice : group.choices) weights += choice.weight;
    for (uint32_t d = 0; d < directories.size(); ++d) {
      // Spreads the remainder over the first directories: 263 files in 14 directories give 18 each
      // with 11 left over, so eleven get 19 and three get 18.
      uint32_t share = files / static_cast<uint32_t>(directories.size()) + (d < files % directories.size() ? 1 : 0);
      for (uint32_t i = 0; i < share; ++i) {
        // A weighted choice by subtraction: with weights 7, 2 and 1, a pick of 8 is not below 7,
        // becomes 1, and falls to the second choice. pick is below the sum, so the walk stops
        // within the used entries.
        uint32_t pick = rng.Below(weights);
        const Group::Choice *choice = group.choices;
        while (pick >= choice->weight) pick -= choice++->weight;
        std::string name;
        do {
          name = directories[d] + "\\" + FileStem(rng) + choice->extension;
        } while (!NameFits(name) || taken.count(Lower(name)));
        // In groups whose minimum is 66, about 3 percent of the files get exactly that size. In
        // the other groups the test stops at the first condition and uses no draw.
        uint64_t size = group.minSize == 66 && rng.Chance(30) ? 66 : rng.LogSize(group.minSize, group.maxSize);
        add(name, choice->kind, cut(size));
      }
    }
  }
  // The core library's size is left open (0): it takes what remains of the
  // target once everything else, the manifest included, is known.
  entries.insert(entries.begin(), {product.lower + "-core.dll", kModule, 0});
  // Records of one directory stay together: sort by directory, then by name.
  std::stable_sort(entries.begin(), entries.end(), [](const Entry &a, const Entry &b) {
    // Top-level files have the directory "" and so come first. Comparing whole names would place
    // "bin\x.dll" between "README.md" and "icudtl.dat", in the midst of the top-level files.
    size_t sa = a.name.rfind('\\'), sb = b.name.rfind('\\');
    std::string da = sa == std::string::npos ? "" : a.name.substr(0, sa);
    std::string db = sb == std::string::npos ? "" : b.name.substr(0, sb);
    if (da != db) return da < db;
    return a.name < b.name;
  });
  return entries;
}

std::string Generate(const Product &product, const Entry &entry, const std::string &runtime) {
  // Seeded by product and file name, so a file's bytes do not depend on when it is generated. main
  // relies on this when it leaves the core library until last.
  Rng rng(Fnv1a64(product.name + "/" + entry.name));
  Out out;
  out.s.reserve(entry.size + 512);
  switch (entry.kind) {
    case kModule: GenModule(out, rng, entry.size, product.tuning, runtime); break;
    case kScript: GenScript(out, rng, entry.size, entry.name.size() > 3 && entry.name.compare(entry.name.size() - 3, 3, ".py") == 0); break;
    case kHeader: GenHeader(out, rng, entry.size); break;
    case kStyle: GenStyle(out, rng, entry.size); break;
    case kMarkup: GenMarkup(out, rng, entry.size, false); break;
    case kXml: GenMarkup(out, rng, entry.size, true); break;
    case kJson: GenJson(out, rng, entry.size); break;
    case kCsv: GenCsv(out, rng, entry.size); break;
    case kProseText:
      if (entry.name == "version.txt") {
        // At most 54 bytes with an 11-letter product name, so the text survives the cut to 66;
        // GenProse fills up the rest.
        out.Add(product.name + " 1.53.7\nBuild 1.53.7.0 for Windows x86-64.\n");
      }
      GenProse(out, rng, entry.size, entry.name.size() > 3 && entry.name.compare(entry.name.size() - 3, 3, ".md") == 0);
      break;
    case kLocale: GenLocale(out, rng, entry.size); break;
    case kTable: GenTable(out, rng, entry.size); break;
    case kOpaque: GenOpaque(out, rng, entry.size); break;
    case kFont: GenFont(out, rng, entry.size); break;
    case kLicense: GenLicense(out, rng, entry.size, product.name); break;
    case kSnapshot: GenSnapshot(out, rng, entry.size); break;
  }
  // Cuts the overshoot, so the content has exactly the planned size, on which the size arithmetic
  // in main depends.
  out.s.resize(entry.size);
  bool text = entry.kind == kScript || entry.kind == kHeader || entry.kind == kStyle || entry.kind == kMarkup ||
              entry.kind == kXml || entry.kind == kJson || entry.kind == kCsv || entry.kind == kProseText ||
              entry.kind == kLicense;
  // The cut may fall in the middle of a line. The last byte is replaced and not appended, which
  // ends the text with a newline at the same size.
  if (text && !out.s.empty()) out.s.back() = '\n';
  return out.s;
}

bool MakeDirectories(const std::string &path) {
  // Creates each prefix in turn: a, a/b, a/b/c. Starting at 1 skips the empty prefix before a
  // leading slash, and an existing directory is accepted.
  for (size_t i = 1; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/') {
      std::string part = path.substr(0, i);
      if (mkdir(part.c_str(), 0777) != 0 && errno != EEXIST) return false;
    }
  }
  return true;
}

bool WriteFile(const std::string &root, const std::string &name, const std::string &content) {
  std::string path = root + "/" + name;
  // Only the part after root is converted; the output directory stays as the user typed it.
  std::replace(path.begin() + static_cast<long>(root.size()), path.end(), '\\', '/');
  size_t slash = path.rfind('/');
  if (!MakeDirectories(path.substr(0, slash))) return false;
  FILE *file = fopen(path.c_str(), "wb");
  if (!file) return false;
  bool ok = fwrite(content.data(), 1, content.size(), file) == content.size();
  // fclose comes first in the condition so that the file is closed even after a short write. Its
  // result counts too, because buffered data may fail to reach the disk only then.
  return fclose(file) == 0 && ok;
}

int Usage(const char *message) {
  if (message) fprintf(stderr, "supportgen: %s\n", message);
  fprintf(stderr, "usage: supportgen --product NAME --scale full|small|1/N --out DIR [--dry-run]\n");
  return 2;
}

}  // namespace

int main(int argc, char **argv) {
  std::string productName, scaleText = "full", outDir;
  bool dryRun = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // An option that is the last argument has no value, so it fails this test and is reported as
    // unexpected.
    if ((arg == "--product" || arg == "--scale" || arg == "--out") && i + 1 < argc) {
      (arg == "--product" ? productName : arg == "--scale" ? scaleText : outDir) = argv[++i];
    } else if (arg == "--dry-run") {
      dryRun = true;
    } else {
      return Usage(("unexpected argument " + arg).c_str());
    }
  }
  if (productName.empty() || (outDir.empty() && !dryRun)) return Usage(nullptr);
  // Names of the product's own files ("<product>-core.dll") must stay within
  // 20 characters per component.
  if (productName.size() > 11) return Usage("product name must be 1 to 11 letters and digits");
  for (char c : productName)
    if (!isalnum(static_cast<unsigned char>(c))) return Usage("product name must be 1 to 11 letters and digits");
  Scale scale{1};
  if (scaleText == "small") scale.divisor = 64;
  else if (scaleText.rfind("1/", 0) == 0 && atoi(scaleText.c_str() + 2) > 0) scale.divisor = static_cast<uint32_t>(atoi(scaleText.c_str() + 2));
  else if (scaleText != "full") return Usage("scale must be full, small or 1/N");

  Product product{productName, Lower(productName), 0, {0, 0}};
  // Content sizes and the share of incompressible resources of each product;
  // any other name gets the first product's figures.
  if (product.lower == "morrowquill") {
    product.supportTarget = 33223924 - 257024;
    product.tuning = {60, 500};
  } else {
    product.supportTarget = 33046355 - 257024;
    product.tuning = {63, 500};
  }

  std::vector<Entry> entries = PlanFiles(product, scale);
  Out runtime;
  // Built once with a seed of its own and passed to each Generate call, so that the modules of a
  // product carry the same run time.
  Rng runtimeRng(Fnv1a64("runtime/" + product.name));
  GenCode(runtime, runtimeRng, 96 * 1024, product.tuning.idiomPermille);
  const std::string header = "# " + product.name + " 1.53.7 file manifest\n# name\tsize\tfnv1a64\n";
  // Filled by index, so the core library's line lands in its sorted place although it is produced
  // last.
  std::vector<std::string> lines(entries.size());
  uint64_t total = 0, core = entries.size();
  // Generates one file, records its manifest line and adds its size to total. A dry run does the
  // same work, since the hash needs the content, and only skips the writing. A failed write ends
  // the program at once.
  auto emit = [&](size_t i) {
    std::string content = Generate(product, entries[i], runtime.s);
    char line[128];
    snprintf(line, sizeof line, "\t%llu\t%016llx\n", static_cast<unsigned long long>(content.size()),
             static_cast<unsigned long long>(Fnv1a64(content.data(), content.size())));
    lines[i] = entries[i].name + line;
    total += content.size();
    if (!dryRun && !WriteFile(outDir, entries[i].name, content)) {
      fprintf(stderr, "supportgen: cannot write %s under %s: %s\n", entries[i].name.c_str(), outDir.c_str(), strerror(errno));
      exit(1);
    }
  };
  for (size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].size == 0) core = i;
    else emit(i);
  }
  // The whole set, manifest included, comes to the target size exactly; the
  // core's manifest line grows with the number of its size digits.
  uint64_t target = product.supportTarget / scale.divisor, fixed = total + header.size();
  for (size_t i = 0; i < entries.size(); ++i) fixed += lines[i].size();
  // Kept when the target is too small for the other files plus a core of at least 1000 bytes.
  entries[core].size = 1000;
  // The size depends on the length of the line, which depends on the digits of the size, so each
  // digit count is tried. The 19 are two tabs, 16 hash digits and the newline. With 500000 bytes
  // left and a 15-character name, six digits give a line of 40 and a size of 499960, which has six
  // digits and is taken.
  for (uint64_t digits = 1; digits < 20; ++digits) {
    uint64_t lineLength = entries[core].name.size() + 19 + digits;
    // Also ensures that the subtraction below can't go under zero.
    if (target < fixed + lineLength + 1000) break;
    uint64_t size = target - fixed - lineLength;
    if (std::to_string(size).size() == digits) {
      entries[core].size = size;
      break;
    }
  }
  emit(core);
  std::string manifest = header;
  for (const std::string &line : lines) manifest += line;
  total += manifest.size();
  if (dryRun) {
    fputs(manifest.c_str(), stdout);
    return 0;
  }
  // Written last: a run that fails on one of the files has already exited and writes no new
  // manifest.
  if (!WriteFile(outDir, "manifest.txt", manifest)) {
    fprintf(stderr, "supportgen: cannot write the manifest under %s: %s\n", outDir.c_str(), strerror(errno));
    return 1;
  }
  // The added 1 is the manifest, whose bytes are in total as well.
  printf("%s %s: %zu files, %llu bytes\n", product.name.c_str(), scaleText.c_str(), entries.size() + 1,
         static_cast<unsigned long long>(total));
  return 0;
}
