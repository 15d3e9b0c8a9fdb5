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
//
// The build's texts ({COMPANY}, {PRODUCT}, the versions) go into the path
// unchanged, so where the template uses one, its value must be a single
// folder name: ".." or a separator in it would move the folder elsewhere.
#include <cstring>

#include "build/launcher_slots.h"
#include "paths/placeholders.h"
#include "bundle_tool.h"

namespace bundle {

const char* const kDefaultTemplate = DEFAULT_FOLDER_TEMPLATE;

std::string PlaceholderNames(bool (*keep)(const PlaceholderEntry&), const char* separator, const char* last) {
  std::vector<std::string> names;
  for (const PlaceholderEntry& p : kPlaceholderTable)
    if (!keep || keep(p)) names.push_back(std::string("{") + p.name + "}");
  std::string text;
  for (size_t i = 0; i < names.size(); ++i)
    text += (i == 0 ? "" : i + 1 == names.size() && last ? last : separator) + names[i];
  return text;
}

namespace {

bool PathLike(const PlaceholderEntry& p) { return p.kind == kUserFolderKind || p.kind == kStartPathKind; }

// The option that gives a build text, without "--", and its value.
const char* OptionOf(Placeholder placeholder) {
  return placeholder == kCompanyPlaceholder ? "company" : placeholder == kProductPlaceholder ? "product" : "version";
}
const std::string& TextOf(const TemplateTexts& texts, Placeholder placeholder) {
  return placeholder == kCompanyPlaceholder   ? texts.company
         : placeholder == kProductPlaceholder ? texts.product
                                              : texts.version;
}

// One folder component of the template, as far as the checks care.
struct Component {
  std::string text;
  bool per_run = false;
  bool path_like = false;
  bool random = false;
  bool fixed = false;  // holds a placeholder that is the same in every run
};

// A build text that the template puts into the folder's path.
struct TextUse {
  const PlaceholderEntry* placeholder;
  const std::string* value;
};

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

bool Fail(std::string& why, const std::string& text) {
  why = text;
  return false;
}

// Splits `spec` into its folder components the way the launcher reads it;
// `expanded` gets the template with every build text put in. False with the
// reason when the launcher could not expand it.
bool Parse(const std::string& spec, const TemplateTexts& texts, std::vector<Component>& components,
           std::vector<TextUse>& uses, std::string& expanded, std::string& why) {
  if (spec.empty()) return Fail(why, "the template is empty");
  std::u16string units;
  if (!Utf8ToUtf16(spec, units)) return Fail(why, "the template is not valid UTF-8");
  // The launcher's slot for the template holds the units and the NUL.
  if (units.size() >= kTargetDirectorySpecCapacity)
    return Fail(why, "the template is longer than " + std::to_string(kTargetDirectorySpecCapacity - 1) +
                         " UTF-16 units");

  components.assign(1, Component{});
  for (size_t i = 0; i < spec.size(); ++i) {
    char c = spec[i];
    if (c == '}') return Fail(why, "a '}' at character " + std::to_string(i + 1) + " closes no placeholder");
    if (c != '{') {
      if (IsSeparator(c)) components.emplace_back();
      else components.back().text += c;
      expanded += c;
      continue;
    }
    size_t close = spec.find_first_of("{}", i + 1);
    if (close == std::string::npos || spec[close] == '{')
      return Fail(why, "the placeholder '" + spec.substr(i, close == std::string::npos ? std::string::npos : close - i) +
                           "' at character " + std::to_string(i + 1) + " is not closed with '}'");
    std::string name = spec.substr(i + 1, close - i - 1), written = spec.substr(i, close - i + 1);
    const PlaceholderEntry* p = FindPlaceholder(name.c_str());
    if (!p) return Fail(why, "unknown placeholder '{" + name + "}'; known are " + PlaceholderNames(nullptr, " "));
    Component& current = components.back();
    current.text += written;
    current.per_run |= IsPerRunKind(p->kind);
    current.path_like |= PathLike(*p);
    current.random |= p->placeholder == kRandomPlaceholder;
    current.fixed |= !IsPerRunKind(p->kind);
    if (p->kind == kBuildTextKind) {
      uses.push_back({p, &TextOf(texts, p->placeholder)});
      expanded += *uses.back().value;
    } else {
      expanded += written;
    }
    i = close;
  }
  return true;
}

}  // namespace

bool CheckTemplate(const std::string& spec, TemplateMode mode, std::string* why, std::string* warning) {
  auto refuse = [&](const std::string& text) {
    if (why) *why = text;
    return false;
  };
  std::vector<Component> components;
  std::vector<TextUse> uses;
  std::string expanded, fault;
  if (!Parse(spec, TemplateTexts{}, components, uses, expanded, fault)) return refuse(fault);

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
            "the last folder of the template holds no per-run value (" +
            PlaceholderNames([](const PlaceholderEntry& p) { return IsPerRunKind(p.kind); }, ", ", " or ") +
            "), so it can name a folder that already exists; the launcher deletes that folder, with everything in "
            "it, at the end of every run. Give the last folder a per-run value, as the default does: " +
            std::string(kDefaultTemplate));
      // A path-like value in the last component brings its own separators,
      // so what follows it would be the last folder.
      if (resolved.back().path_like)
        return refuse("the last folder of the template holds a placeholder that is a path of its own (" +
                      PlaceholderNames(PathLike, ", ", " or ") + "); put it in a folder before the last, as the "
                      "default does: " + std::string(kDefaultTemplate));
      // A process id and a time can be guessed: someone who creates that
      // folder first keeps the program from starting.
      if (warning && !resolved.back().random)
        *warning = "the last folder of the template holds no {RANDOM}, so others can guess its name and create it "
                   "first; the launcher then refuses to use it and the program does not start. Add {RANDOM} to the "
                   "last folder, as the default does: " + std::string(kDefaultTemplate);
      return true;
    }
    case kTemplateCached: {
      fault = CachedTemplateFault(spec);
      if (!fault.empty()) return refuse(fault);
      return true;
    }
  }
  return refuse("unknown template mode");
}

// The launcher's own rule (paths/folder_shape.cpp), on the template as
// written: its last folder is a pattern of names only when it holds per-run
// values and nothing else, and the folders above it are the same in every
// run.
bool TemplateIsSwept(const std::string& spec, std::string* reason) {
  std::vector<Component> components;
  std::vector<TextUse> uses;
  std::string expanded, fault;
  auto verdict = [&](bool swept, const std::string& why) {
    if (reason) *reason = why;
    return swept;
  };
  if (!Parse(spec, TemplateTexts{}, components, uses, expanded, fault)) return verdict(false, "");
  const Component& last = components.back();
  std::string off = "later starts never remove the folders that killed runs leave (";
  if (!last.per_run) return verdict(false, off + "its last folder holds no per-run value); delete them by hand");
  if (last.fixed)
    return verdict(false, off + "its last folder holds a placeholder that is the same in every run); delete them by "
                                "hand");
  for (size_t i = 0; i + 1 < components.size(); ++i)
    if (components[i].per_run)
      return verdict(false, off + "a folder above the last holds a per-run value, so runs make their folders in "
                                  "different places); delete them by hand");
  return verdict(true, "later starts remove the folders that killed runs leave beside their own, older than a "
                       "minute, and only those that carry the launcher's mark and are the user's own: no other "
                       "folder is touched, whatever its name");
}

std::string TemplateTextFault(const std::string& spec, const TemplateTexts& texts) {
  std::vector<Component> components;
  std::vector<TextUse> uses;
  std::string expanded, why;
  if (!Parse(spec, texts, components, uses, expanded, why)) return "";  // CheckTemplate's to report
  for (const TextUse& use : uses) {
    std::u16string value;
    std::string rule = Utf8ToUtf16(*use.value, value) ? FolderNameRuleBroken(value) : "it is not valid UTF-8";
    if (rule.empty()) continue;
    std::string option = std::string("--") + OptionOf(use.placeholder->placeholder);
    return option + " '" + DisplayPath(*use.value) + "' refused: the template '" + DisplayPath(spec) + "' puts it into "
           "the folder's path as {" + use.placeholder->name + "}, making '" + DisplayPath(expanded) + "', but " + rule +
           ". The launcher uses the text unchanged, so it must be one plain folder name: give another " + option +
           ", or a --spec without {" + use.placeholder->name + "}";
  }
  return "";
}

}  // namespace bundle
