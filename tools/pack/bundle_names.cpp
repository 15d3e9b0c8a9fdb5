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

std::string DisplayName(const std::u16string& name) {
  std::string out;
  for (size_t i = 0; i < name.size();) {
    size_t at = i;
    uint32_t cp;
    if (!NextCodePoint(name, i, cp) || cp < 0x20 || cp == 0x7F) {
      char buf[8];
      snprintf(buf, sizeof buf, "\\u%04X", static_cast<unsigned>(name[at]));
      out += buf;
      i = at + 1;
      continue;
    }
    AppendUtf8(cp, out);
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
    // Copy the longest valid UTF-8 sequence at i, else escape one byte.
    size_t len = 1;
    uint8_t b = static_cast<uint8_t>(path[i]);
    if (b >= 0xC0 && b < 0xE0) len = 2; else if (b >= 0xE0 && b < 0xF0) len = 3; else if (b >= 0xF0) len = 4;
    std::u16string probe;
    if (i + len <= path.size() && Utf8ToUtf16(path.substr(i, len), probe) && b >= 0x20 && b != 0x7F) {
      out += path.substr(i, len);
      i += len;
    } else {
      char buf[8];
      snprintf(buf, sizeof buf, "\\x%02X", b);
      out += buf;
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

size_t NameListFaults(const std::vector<std::u16string>& names, std::vector<std::string>& faults, size_t limit) {
  size_t count = 0;
  auto fault = [&](const std::u16string& name, const std::string& rule) {
    if (faults.size() < limit) faults.push_back("'" + DisplayName(name) + "': " + rule);
    ++count;
  };
  if (names.empty()) {
    faults.push_back("the bundle holds no file (at least the application library is needed)");
    return 1;
  }
  std::set<std::u16string> files;
  // Each folder, case-folded, and the spelling it was first met with.
  std::map<std::u16string, std::u16string> directories;
  std::set<std::u16string> reported_spellings;
  for (size_t i = 0; i < names.size(); ++i) {
    std::string rule = NameRuleBroken(names[i]);
    if (rule.empty() && i == 0) rule = MainRuleBroken(names[i]);
    if (!rule.empty()) {
      fault(names[i], rule);
      continue;
    }
    std::u16string folded = FoldCase(names[i]);
    if (!files.insert(folded).second) {
      fault(names[i], "name is not unique (names are compared ignoring case)");
      continue;
    }
    for (size_t p = folded.find(u'\\'); p != std::u16string::npos; p = folded.find(u'\\', p + 1)) {
      std::u16string spelling = names[i].substr(0, p);
      auto known = directories.emplace(folded.substr(0, p), spelling).first;
      if (known->second != spelling && reported_spellings.insert(spelling).second) {
        fault(names[i], "folder '" + DisplayName(spelling) + "' differs from folder '" + DisplayName(known->second) +
                            "' only in case (Windows makes them one folder)");
        break;
      }
    }
  }
  for (size_t i = 0; i < names.size(); ++i) {
    if (directories.count(FoldCase(names[i])))
      fault(names[i], "a file has the name of a directory of another entry (compared ignoring case)");
  }
  return count;
}

std::string NameListFault(const std::vector<std::u16string>& names) {
  std::vector<std::string> faults;
  NameListFaults(names, faults, 1);
  return faults.empty() ? "" : faults[0];
}

}  // namespace bundle
