// Build-time checks of the folder template (--spec).
//
// The launcher expands the template the same way in every run and deletes
// the resulting folder when the run ends. A template that the launcher could
// not expand fails only on the user's machine, and one that names a folder
// that already exists (the temporary folder itself, the profile, the folder
// of the executable) has that folder and everything in it deleted. Both are
// caught here, before anything is built.
//
// Syntax as the launcher reads it: "{" opens a placeholder, "}" closes it,
// names compare ignoring ASCII case, there is no escape. Where the launcher
// would quietly do something surprising (a "{" inside a placeholder restarts
// the name; a placeholder left open at the end adds nothing) the tool refuses,
// since such a template is a typing mistake.
#include <cstring>

#include "bundle_tool.h"

namespace bundle {

const char* const kDefaultTemplate = "{TEMP}\\onefile_{PID}_{TIME_US}_{RANDOM}";

namespace {

enum PlaceholderKind {
  kUnknown,
  kPerRun,    // differs in every run: the folder cannot exist before
  kPathLike,  // expands to a path with separators of its own
  kText,      // a fixed text of the build
};

struct KnownPlaceholder {
  const char* name;
  PlaceholderKind kind;
};

// The launcher's placeholder set (paths/expand.cpp).
const KnownPlaceholder kPlaceholders[] = {
    {"TEMP", kPathLike},     {"HOME", kPathLike},         {"CACHE_DIR", kPathLike},
    {"PROGRAM", kPathLike},  {"PROGRAM_BASE", kPathLike}, {"PROGRAM_DIR", kPathLike},
    {"PID", kPerRun},        {"TIME_US", kPerRun},        {"TIME", kPerRun},
    {"RANDOM", kPerRun},     {"COMPANY", kText},          {"PRODUCT", kText},
    {"VERSION", kText},      {"FILE_VERSION", kText},     {"PRODUCT_VERSION", kText},
};

PlaceholderKind KindOf(const std::string& name) {
  for (const auto& p : kPlaceholders)
    if (strcasecmp(p.name, name.c_str()) == 0) return p.kind;
  return kUnknown;
}

// One folder component of the template, as far as the checks care.
struct Component {
  std::string text;
  bool per_run = false;
  bool path_like = false;
};

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

}  // namespace

bool CheckTemplate(const std::string& spec, TemplateMode mode, std::string* why) {
  auto refuse = [&](const std::string& text) {
    if (why) *why = text;
    return false;
  };
  if (spec.empty()) return refuse("the template is empty");
  std::u16string units;
  if (!Utf8ToUtf16(spec, units)) return refuse("the template is not valid UTF-8");
  // The launcher's slot for the template holds 1023 units and the NUL.
  if (units.size() > 1023) return refuse("the template is longer than 1023 UTF-16 units");

  std::vector<Component> components(1);
  for (size_t i = 0; i < spec.size(); ++i) {
    char c = spec[i];
    if (c == '}') return refuse("a '}' at character " + std::to_string(i + 1) + " closes no placeholder");
    if (IsSeparator(c)) {
      components.emplace_back();
      continue;
    }
    if (c != '{') {
      components.back().text += c;
      continue;
    }
    size_t close = spec.find_first_of("{}", i + 1);
    if (close == std::string::npos || spec[close] == '{')
      return refuse("the placeholder '" + spec.substr(i, close == std::string::npos ? std::string::npos : close - i) +
                    "' at character " + std::to_string(i + 1) + " is not closed with '}'");
    std::string name = spec.substr(i + 1, close - i - 1);
    PlaceholderKind kind = KindOf(name);
    if (kind == kUnknown)
      return refuse("unknown placeholder '{" + name +
                    "}'; known are {TEMP} {HOME} {CACHE_DIR} {PROGRAM} {PROGRAM_BASE} {PROGRAM_DIR} {PID} "
                    "{TIME_US} {TIME} {RANDOM} {COMPANY} {PRODUCT} {VERSION} {FILE_VERSION} {PRODUCT_VERSION}");
    Component& current = components.back();
    current.text += spec.substr(i, close - i + 1);
    current.per_run |= kind == kPerRun;
    current.path_like |= kind == kPathLike;
    i = close;
  }

  switch (mode) {
    case kTemplateDefault: {
      // The folder as the system will see it once the path is made absolute:
      // empty and "." components vanish, ".." takes the one before it away.
      std::vector<Component> resolved;
      for (const auto& c : components) {
        if (c.text.empty() || c.text == ".") continue;
        if (c.text == "..") {
          if (!resolved.empty()) resolved.pop_back();
          continue;
        }
        resolved.push_back(c);
      }
      if (resolved.empty() || !resolved.back().per_run)
        return refuse(
            "the last folder of the template holds no per-run value ({PID}, {TIME_US}, {TIME} or {RANDOM}), so it "
            "can name a folder that already exists; the launcher deletes that folder, with everything in it, at the "
            "end of every run. Give the last folder a per-run value, as the default does: " +
            std::string(kDefaultTemplate));
      // A path-like value in the last component brings its own separators,
      // so what follows it would be the last folder.
      if (resolved.back().path_like)
        return refuse("the last folder of the template holds a placeholder that is a path of its own ({TEMP}, "
                      "{HOME}, {CACHE_DIR}, {PROGRAM}, {PROGRAM_BASE} or {PROGRAM_DIR}); put it in a folder before "
                      "the last, as the default does: " + std::string(kDefaultTemplate));
      return true;
    }
    case kTemplateCached: {
      std::string fault = CachedTemplateFault(spec);
      if (!fault.empty()) return refuse(fault);
      return true;
    }
  }
  return refuse("unknown template mode");
}

}  // namespace bundle
