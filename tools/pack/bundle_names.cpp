// Name encoding and the rules every bundle entry name obeys.
//
// The launcher joins a name to its target directory unchanged, so the writer
// guarantees that a name stays inside that directory and can be created on
// Windows. Beyond the format's own rules (relative, "\" separators only, no
// "." / ".." components, at most 1023 code units, unique ignoring case) the
// tool also refuses names Windows cannot create: the characters <>:"|?* and
// control characters, components that end in "." or " " (Windows drops
// those, so two names could land on one file), and device names such as CON
// or LPT1 (also with an extension). Unpaired surrogates are refused too: no
// folder on Linux can produce them, and they cannot be extracted here.
#include "bundle_tool.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <set>

#ifdef _WIN32
#include <windows.h>
#else
#include <clocale>
#include <cwctype>
#include <locale.h>
#endif

namespace bundle {

bool Utf8ToUtf16(const std::string& in, std::u16string& out) {
  out.clear();
  size_t i = 0;
  while (i < in.size()) {
    uint8_t b = static_cast<uint8_t>(in[i]);
    uint32_t cp;
    size_t extra;
    if (b < 0x80) { cp = b; extra = 0; }
    else if ((b & 0xE0) == 0xC0) { cp = b & 0x1F; extra = 1; }
    else if ((b & 0xF0) == 0xE0) { cp = b & 0x0F; extra = 2; }
    else if ((b & 0xF8) == 0xF0) { cp = b & 0x07; extra = 3; }
    else return false;
    if (i + extra >= in.size()) return false;
    for (size_t k = 1; k <= extra; ++k) {
      uint8_t c = static_cast<uint8_t>(in[i + k]);
      if ((c & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (c & 0x3F);
    }
    static const uint32_t kMinForLength[4] = {0, 0x80, 0x800, 0x10000};
    if (cp < kMinForLength[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
    i += extra + 1;
  }
  return true;
}

static void AppendUtf8(uint32_t cp, std::string& out) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Decodes one code point at i; returns false for an unpaired surrogate.
static bool NextCodePoint(const std::u16string& in, size_t& i, uint32_t& cp) {
  char16_t u = in[i++];
  if (u >= 0xD800 && u <= 0xDBFF && i < in.size() && in[i] >= 0xDC00 && in[i] <= 0xDFFF) {
    cp = 0x10000 + ((static_cast<uint32_t>(u) - 0xD800) << 10) + (in[i++] - 0xDC00);
    return true;
  }
  cp = u;
  return !(u >= 0xD800 && u <= 0xDFFF);
}

bool Utf16ToUtf8(const std::u16string& in, std::string& out) {
  out.clear();
  for (size_t i = 0; i < in.size();) {
    uint32_t cp;
    if (!NextCodePoint(in, i, cp)) return false;
    AppendUtf8(cp, out);
  }
  return true;
}

// Bidirectional-text controls: shown raw they reorder what follows, so a
// name could display as another.
static bool IsBidiControl(uint32_t cp) {
  return cp == 0x061C || cp == 0x200E || cp == 0x200F || (cp >= 0x202A && cp <= 0x202E) ||
         (cp >= 0x2066 && cp <= 0x2069);
}

// The one rule for showing a text read from a file or the system: a control
// character (C0, DEL or C1: a terminal acts on them) or a bidirectional-text
// control as \uXXXX, anything else as UTF-8.
static void AppendShown(uint32_t cp, std::string& out) {
  if (cp < 0x20 || (cp >= 0x7F && cp < 0xA0) || IsBidiControl(cp)) {
    char buf[8];
    snprintf(buf, sizeof buf, "\\u%04X", static_cast<unsigned>(cp));
    out += buf;
  } else {
    AppendUtf8(cp, out);
  }
}

std::string DisplayName(const std::u16string& name) {
  std::string out;
  for (size_t i = 0; i < name.size();) {
    size_t at = i;
    uint32_t cp;
    if (NextCodePoint(name, i, cp)) {
      AppendShown(cp, out);
    } else {
      char buf[8];
      snprintf(buf, sizeof buf, "\\u%04X", static_cast<unsigned>(name[at]));
      out += buf;
      i = at + 1;
    }
  }
  return out;
}

// The length of the valid UTF-8 sequence that starts at text[i], its UTF-16
// form in `unit`; 0 when the byte there starts none.
static size_t Utf8SequenceAt(const std::string& text, size_t i, std::u16string& unit) {
  uint8_t b = static_cast<uint8_t>(text[i]);
  size_t len = b < 0x80 ? 1 : b < 0xC0 ? 0 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : b < 0xF8 ? 4 : 0;
  unit.clear();
  return len && i + len <= text.size() && Utf8ToUtf16(text.substr(i, len), unit) ? len : 0;
}

static void AppendByteEscape(std::string& out, uint8_t b) {
  char buf[8];
  snprintf(buf, sizeof buf, "\\x%02X", b);
  out += buf;
}

std::string DisplayText(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size();) {
    std::u16string unit;
    if (size_t len = Utf8SequenceAt(text, i, unit)) {
      out += DisplayName(unit);
      i += len;
    } else {
      AppendByteEscape(out, static_cast<uint8_t>(text[i++]));
    }
  }
  return out;
}

std::string ReadableUtf8(const std::u16string& text) {
  std::string out;
  return Utf16ToUtf8(text, out) ? out : DisplayName(text);
}

std::string DisplayPath(const std::string& path) {
  std::string out;
  for (size_t i = 0; i < path.size();) {
    // Valid UTF-8 is copied as it is, control bytes and invalid bytes escaped.
    uint8_t b = static_cast<uint8_t>(path[i]);
    std::u16string unit;
    size_t len = Utf8SequenceAt(path, i, unit);
    if (len && b >= 0x20 && b != 0x7F) {
      out += path.substr(i, len);
      i += len;
    } else {
      AppendByteEscape(out, b);
      ++i;
    }
  }
  return out;
}

static bool IsReservedDeviceName(const std::u16string& component) {
  // Windows treats these as devices whatever the extension: "nul.txt" too.
  std::u16string stem = component.substr(0, component.find(u'.'));
  while (!stem.empty() && stem.back() == u' ') stem.pop_back();
  // COM and LPT take the superscript digits 1 to 3 as well ("COM\u00b9").
  bool superscript = stem.size() == 4 && (stem[3] == 0x00B9 || stem[3] == 0x00B2 || stem[3] == 0x00B3);
  if (superscript) stem[3] = u'1';
  std::string upper;
  for (char16_t c : stem) {
    if (c > 0x7F) return false;
    upper.push_back(static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c));
  }
  if (upper == "CON" || upper == "PRN" || upper == "AUX" || upper == "NUL" || upper == "CONIN$" ||
      upper == "CONOUT$")
    return true;
  return upper.size() == 4 && (upper.compare(0, 3, "COM") == 0 || upper.compare(0, 3, "LPT") == 0) &&
         upper[3] >= '1' && upper[3] <= '9';
}

std::string NameRuleBroken(const std::u16string& name) {
  if (name.empty()) return "name is empty";
  if (name.size() >= kRecordNameCapacity)
    return "name is longer than " + std::to_string(kRecordNameCapacity - 1) + " UTF-16 code units";
  for (char16_t c : name) {
    if (c == 0) return "name contains a NUL character";
    if (c == u'/') return "name contains '/' (the separator is '\\')";
    if (c == u':') return "name contains ':' (no drive, no stream)";
  }
  std::string ignored;
  if (!Utf16ToUtf8(name, ignored)) return "name contains an unpaired UTF-16 surrogate";
  if (name.front() == u'\\') return "name starts with a separator (absolute path)";
  if (name.back() == u'\\') return "name ends with a separator (no file name)";
  size_t start = 0;
  while (start <= name.size()) {
    size_t end = name.find(u'\\', start);
    if (end == std::u16string::npos) end = name.size();
    std::u16string component = name.substr(start, end - start);
    if (component.empty()) return "name contains a doubled separator";
    if (component == u"." || component == u"..") return "name has a '.' or '..' component";
    for (char16_t c : component) {
      if (c < 0x20 || c == u'<' || c == u'>' || c == u'"' || c == u'|' || c == u'?' || c == u'*')
        return "name contains a character Windows forbids in file names (<>\"|?* or a control character)";
    }
    if (component.back() == u'.' || component.back() == u' ')
      return "a name component ends with '.' or ' ' (Windows drops it)";
    if (IsReservedDeviceName(component))
      return "a name component is a Windows device name (CON, NUL, COM1, LPT\u00b9...)";
    start = end + 1;
  }
  return "";
}

std::string FolderNameRuleBroken(const std::u16string& text) {
  if (text.empty()) return "it is empty";
  if (text.find_first_of(u"\\/") != std::u16string::npos) return "it holds a folder separator ('\\' or '/')";
  if (text == u"." || text == u"..") return "it is '" + std::string(text.size(), '.') + "', a step within the path";
  if (text.size() > 255) return "it is longer than 255 UTF-16 units, the longest folder name";
  // The entry rules, told of this one name.
  std::string rule = NameRuleBroken(text);
  for (const char* subject : {"a name component ", "name "})
    if (rule.compare(0, strlen(subject), subject) == 0) return "it " + rule.substr(strlen(subject));
  return rule;
}

static bool EndsWithDll(const std::u16string& name) {
  if (name.size() < 5) return false;  // at least one character before ".dll"
  std::u16string tail = name.substr(name.size() - 4);
  for (auto& c : tail) if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c + 32);
  return tail == u".dll";
}

std::string MainRuleBroken(const std::u16string& name) {
  if (name.find(u'\\') != std::u16string::npos)
    return "the first entry (application library) must lie in the top folder, without a separator";
  // Windows' loader does not care about the extension's case.
  if (!EndsWithDll(name)) return "the first entry (application library) must be a .dll";
  return "";
}

std::u16string FoldCase(const std::u16string& name) {
  // Per code unit, like the upper-case table Windows file systems compare
  // with: surrogates and characters outside the BMP stay as they are.
  std::u16string out(name);
#ifdef _WIN32
  // The system's own table, one unit at a time.
  for (auto& c : out) {
    if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - 32);
    else if (c >= 0x80 && (c < 0xD800 || c > 0xDFFF)) {
      wchar_t unit = static_cast<wchar_t>(c), upper = unit;
      if (LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_UPPERCASE, &unit, 1, &upper, 1, nullptr, nullptr, 0) == 1)
        c = static_cast<char16_t>(upper);
    }
  }
#else
  static locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  for (auto& c : out) {
    if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - 32);
    else if (c >= 0x80 && (c < 0xD800 || c > 0xDFFF) && utf8)
      c = static_cast<char16_t>(towupper_l(static_cast<wint_t>(c), utf8));
  }
#endif
  return out;
}

// The key of a component in its folder: the folder's number, then the
// component case-folded.
static std::u16string ChildKey(uint32_t folder, const std::u16string& folded) {
  std::u16string key;
  key.push_back(static_cast<char16_t>(folder & 0xFFFF));
  key.push_back(static_cast<char16_t>(folder >> 16));
  return key + folded;
}

// The node of `name`'s component [start, end) below `folder`, or 0 when
// there is none yet (0 is the top folder, never a child).
uint32_t NameList::Child(uint32_t folder, const std::u16string& name, size_t start, size_t end) const {
  auto found = children_.find(ChildKey(folder, FoldCase(name.substr(start, end - start))));
  return found == children_.end() ? 0 : found->second;
}

std::u16string NameList::Spelling(uint32_t node) const {
  std::vector<uint32_t> path;
  for (; node; node = nodes_[node].parent) path.push_back(node);
  std::u16string text;
  for (size_t i = path.size(); i-- > 0;) {
    if (!text.empty()) text.push_back(u'\\');
    text.append(spellings_, nodes_[path[i]].spelling, nodes_[path[i]].length);
  }
  return text;
}

size_t NameList::Add(const std::u16string& name, std::vector<std::string>& faults, size_t limit) {
  if (!overflow_.empty()) return 0;
  size_t count = 0;
  auto fault = [&](const std::u16string& subject, const std::string& rule) {
    if (faults.size() < limit) faults.push_back("'" + DisplayName(subject) + "': " + rule);
    ++count;
  };
  auto overflow = [&](const std::string& what) {
    overflow_ = "the bundle's names " + what + ", more than a bundle may hold (see `bundle verify --help`)";
    if (faults.size() < limit) faults.push_back(overflow_);
    return count + 1;
  };
  units_ += name.size();
  if (units_ > kMaxNameUnits) return overflow("add up to more than " + std::to_string(kMaxNameUnits) + " UTF-16 units");
  std::string rule = NameRuleBroken(name);
  if (rule.empty() && first_) rule = MainRuleBroken(name);
  first_ = false;
  if (!rule.empty()) {
    fault(name, rule);
    return count;
  }
  // A name met before, ignoring case, adds nothing.
  uint32_t node = 0;
  for (size_t start = 0;;) {
    size_t end = std::min(name.find(u'\\', start), name.size());
    node = Child(node, name, start, end);
    if (!node || end == name.size()) break;
    start = end + 1;
  }
  if (node && nodes_[node].file) {
    fault(name, "name is not unique (names are compared ignoring case)");
    return count;
  }
  // Its folders, then the file.
  node = 0;
  bool spelling_reported = false;
  for (size_t start = 0;;) {
    size_t end = std::min(name.find(u'\\', start), name.size());
    uint32_t child = Child(node, name, start, end);
    if (!child) {
      if (nodes_.size() > kMaxEntries)
        return overflow("make more than " + std::to_string(kMaxEntries) + " files and folders");
      child = static_cast<uint32_t>(nodes_.size());
      nodes_.push_back(Node{node, static_cast<uint32_t>(spellings_.size()), static_cast<uint16_t>(end - start)});
      spellings_.append(name, start, end - start);
      children_.emplace(ChildKey(node, FoldCase(name.substr(start, end - start))), child);
    }
    Node& n = nodes_[child];
    if (end == name.size()) {
      n.file = true;
      if (n.folder) fault(name, "a file has the name of a directory of another entry (compared ignoring case)");
      break;
    }
    if (n.file && !n.folder)
      fault(Spelling(child), "a file has the name of a directory of another entry (compared ignoring case)");
    n.folder = true;
    if (!spelling_reported && name.compare(start, end - start, spellings_, n.spelling, n.length) != 0) {
      std::u16string spelling = name.substr(0, end);
      if (reported_.insert(spelling).second) {
        fault(name, "folder '" + DisplayName(spelling) + "' differs from folder '" + DisplayName(Spelling(child)) +
                        "' only in case (Windows makes them one folder)");
        spelling_reported = true;
      }
    }
    node = child;
    start = end + 1;
  }
  return count;
}

size_t NameListFaults(const std::vector<std::u16string>& names, std::vector<std::string>& faults, size_t limit) {
  if (names.empty()) {
    faults.push_back("the bundle holds no file (at least the application library is needed)");
    return 1;
  }
  NameList list;
  size_t count = 0;
  for (const auto& name : names) {
    count += list.Add(name, faults, limit);
    if (!list.Overflow().empty()) break;
  }
  return count;
}

std::string NameListFault(const std::vector<std::u16string>& names) {
  std::vector<std::string> faults;
  NameListFaults(names, faults, 1);
  return faults.empty() ? "" : faults[0];
}

}  // namespace bundle
