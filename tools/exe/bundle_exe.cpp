// The `exe` command: packs a folder and writes a launcher executable around
// the blob.
#include <cstring>

#include "cli/bundle_command_line.h"
#include "bundle_tool.h"
#include "fs/file_system.h"
#include "exe/launcher_exe.h"
#include "exe/launcher_write.h"
#include "cli/tool_output.h"
#include "exe/splash_image.h"
#include "launcher/show/splash_record.h"

namespace bundle {

namespace {

// The rule a product name breaks, or "".
std::string ProductRuleBroken(const std::string& product) {
  std::u16string name;
  if (product.empty()) return "--product must not be empty";
  if (!Utf8ToUtf16(product, name)) return "--product must be valid UTF-8";
  if (name.size() > 63) return "--product must be at most 63 characters";
  if (name.find(u'\\') != std::u16string::npos || name.find(u'/') != std::u16string::npos)
    return "--product must be a file name, without '/' or '\\'";
  std::string rule = NameRuleBroken(name);
  if (!rule.empty()) return "--product is not a valid file name: " + rule;
  return "";
}

bool VersionValid(const std::string& version) {
  // Three numbers that fit the 16-bit fields of the version block.
  int parts = 0;
  size_t start = 0;
  while (true) {
    size_t dot = version.find('.', start);
    std::string part = version.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    if (part.empty() || part.size() > 5 || part.find_first_not_of("0123456789") != std::string::npos ||
        std::stoul(part) > 65535)
      return false;
    ++parts;
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  return parts == 3;
}

#ifndef BUNDLE_STANDALONE
// "" when the executable at `linked` carries exactly the blob at `blob`
// (the link route: the whole file is searched, as `verify` does).
std::string CarriesBlob(const std::string& linked, const std::string& blob) {
  std::vector<uint8_t> image, packed;
  BlobLocation where;
  std::string why = ReadWholeFile(linked, image);
  if (why.empty()) why = ReadWholeFile(blob, packed);
  if (why.empty()) why = LocateBlob(image, where);
  if (why.empty() && (!where.in_executable || where.length != packed.size() ||
                      memcmp(image.data() + where.offset, packed.data(), packed.size()) != 0))
    why = "the linked executable does not carry the packed blob unchanged";
  return why;
}
#endif

// "" when the executable at `written` holds the blob at `blob` unchanged
// at `offset`: both read in pieces, side by side.
std::string HoldsBlobAt(const std::string& written, uint64_t offset, const std::string& blob) {
  fs::Handle file;
  std::string why = fs::OpenForReading(written, file);
  if (!why.empty()) return "cannot open '" + DisplayPath(written) + "': " + why;
  std::vector<uint8_t> mine;
  const std::string differs = "the executable written does not carry the packed blob unchanged";
  auto take = [&](uint64_t count, bool keep) {
    while (count) {
      mine.resize(count < (1u << 20) ? static_cast<size_t>(count) : (1u << 20));
      size_t got = 0;
      std::string fault = fs::Read(file, mine.data(), mine.size(), &got);
      if (!fault.empty()) return "cannot read '" + DisplayPath(written) + "': " + fault;
      if (got == 0) return differs;
      mine.resize(got);
      count -= got;
      if (keep) return std::string();
    }
    return std::string();
  };
  why = take(offset, false);
  if (why.empty())
    why = ReadFilePieces(blob, 0, UINT64_MAX, [&](const uint8_t* data, size_t n) {
      while (n) {
        std::string fault = take(n, true);
        if (!fault.empty()) return fault;
        if (memcmp(mine.data(), data, mine.size()) != 0) return differs;
        data += mine.size();
        n -= mine.size();
      }
      return std::string();
    });
  fs::Close(file);
  return why;
}

// The limits a test lowers (undocumented: --test-image-limit BYTES,
// --test-file-limit BYTES), so that its refusals need no gigabytes.
SizeLimits Limits(const Arguments& a) {
  SizeLimits limits;
  uint64_t* fields[2] = {&limits.image, &limits.file};
  const char* names[2] = {"test-image-limit", "test-file-limit"};
  for (int i = 0; i < 2; ++i) {
    if (!a.options.count(names[i])) continue;
    std::string text = a.options.at(names[i]);
    if (text.empty() || text.size() > 19 || text.find_first_not_of("0123456789") != std::string::npos)
      throw Usage{std::string("--") + names[i] + " must be a number of bytes"};
    uint64_t value = std::stoull(text);
    // Lowered only: the real limits hold whatever a test asks.
    if (value < *fields[i]) *fields[i] = value;
  }
  return limits;
}

// The options of the start-up display, checked, and the splash decoded:
// "" or the refusal. Wrong combinations are usage errors.
std::string SplashSettings(const Arguments& a, const std::string& path, bool console, bool no_progress,
                           SplashImage& image, ShowSettings& show) {
  std::string text = Optional(a, "splash-text", ""), timeout = Optional(a, "splash-timeout", "");
  if (path.empty() && (a.options.count("splash-text") || a.options.count("splash-timeout")))
    throw Usage{"--splash-text and --splash-timeout go with --splash"};
  if (!path.empty() && console) throw Usage{"--splash is for GUI builds; a console build shows a progress line"};
  if (no_progress && !console) throw Usage{"--no-progress is for console builds (--console)"};
  show.no_progress = no_progress;
  if (path.empty()) return "";
  if (!Utf8ToUtf16(text, show.text)) throw Usage{"--splash-text must be valid UTF-8"};
  if (show.text.size() >= kShowTextCapacity)
    throw Usage{"--splash-text must be at most " + std::to_string(kShowTextCapacity - 1) + " characters"};
  if (!timeout.empty()) {
    if (timeout.size() > 4 || timeout.find_first_not_of("0123456789") != std::string::npos ||
        std::stoul(timeout) == 0 || std::stoul(timeout) > kSplashMaxTimeoutSeconds)
      throw Usage{"--splash-timeout must be a number of seconds from 1 to " +
                  std::to_string(kSplashMaxTimeoutSeconds) + ", not '" + timeout + "'"};
    show.timeout_ms = static_cast<uint32_t>(std::stoul(timeout) * 1000);
  }
  fs::Entry entry;
  std::string why = fs::Examine(path, entry);
  if (why.empty() && entry.kind != fs::Kind::kFile) why = "not a file";
  if (why.empty() && entry.size > kSplashMaxFileBytes) why = "larger than any splash image needs";
  std::vector<uint8_t> data;
  if (why.empty()) why = ReadWholeFile(path, data);
  if (why.empty()) why = DecodeSplashPng(data.data(), data.size(), image);
  if (!why.empty()) return "--splash '" + DisplayPath(path) + "' refused: " + why;
  show.image = &image;
  return "";
}

}  // namespace

int ExeCommand(const Arguments& a) {
  Clock::time_point started = Clock::now();
  PackRequest pack;
  PackStats stats;
  pack.command = "exe";
  pack.check_main = true;
  pack.stats = &stats;
  pack.app_dir = Required(a, "app");
  pack.main_name = Required(a, "main");
  std::string product = Required(a, "product");
  std::string out = Required(a, "out");
  std::string version = Optional(a, "version", "1.0.0");
  std::string spec = Optional(a, "spec", kDefaultTemplate);
  std::string description = Optional(a, "description", "");
  if (description.empty()) description = product;
  std::string company_name = Optional(a, "company-name", "");
  std::string company = Optional(a, "company", product);
  std::string copyright = Optional(a, "copyright", company_name.empty() ? "" : "Copyright \xC2\xA9 " + company_name);
  std::string comments = Optional(a, "comments", "");
  bool cached = false, console = false, require_signed = false, import_shell = false, no_progress = false;
  for (const auto& f : a.flags) {
    cached |= f == "cache";
    console |= f == "console";
    require_signed |= f == "require-signed";
    import_shell |= f == "import-shell";
    no_progress |= f == "no-progress";
  }
  if (import_shell && (cached || console))
    throw Usage{"--import-shell writes the deliverables' form, a GUI program in the default mode: not with --cache or --console"};
  pack.level = Level(a);
  SizeLimits limits = Limits(a);
  pack.window_log = WindowLog(a);
  std::string rule = ProductRuleBroken(product);
  if (!rule.empty()) throw Usage{rule};
  if (!VersionValid(version)) throw Usage{"--version must be X.Y.Z, three numbers from 0 to 65535"};
  if (company.empty()) throw Usage{"--company must not be empty"};
  uint64_t stack_reserve;
  std::string stack_fault = ChooseStackReserve(Optional(a, "stack-reserve", ""), 0, stack_reserve);
  if (!stack_fault.empty()) throw Usage{stack_fault};
  std::string why, warning;
  // Every text must go whole into the version information: checked before
  // any work, whichever way the executable is then made.
  ResourceTexts resource_texts;
  resource_texts.product = product;
  resource_texts.version = version;
  resource_texts.description = description;
  resource_texts.company_name = company_name;
  resource_texts.copyright = copyright;
  resource_texts.comments = comments;
  why = ResourceTextsFault(resource_texts);
  if (!why.empty()) {
    Complain("exe", "%s", why.c_str());
    return kExitRefused;
  }
  // A cached build's own default is {CACHE_DIR}\{COMPANY}\{PRODUCT}\{VERSION}-ID.
  bool spec_given = Optional(a, "spec", "") != "";
  if ((!cached || spec_given) &&
      !CheckTemplate(spec, cached ? kTemplateCached : kTemplateDefault, &why, &warning)) {
    Complain("exe", "--spec '%s' refused: %s", DisplayPath(spec).c_str(), why.c_str());
    return kExitRefused;
  }
  // The texts go into the folder's path wherever the template uses them
  // (the build's id is known only once the folder is packed).
  why = TemplateTextFault(cached ? CachedFolderTemplate(spec_given ? spec : "", "<id>") : spec,
                          TemplateTexts{company, product, version});
  if (!why.empty()) {
    Complain("exe", "%s", why.c_str());
    return kExitRefused;
  }
  if (!warning.empty()) Complain("exe", "warning: --spec '%s': %s", DisplayPath(spec).c_str(), warning.c_str());
  // Said where the user has something to do; `bundle info` says it always.
  std::string sweep;
  if (!cached && spec_given && !TemplateIsSwept(spec, &sweep))
    Complain("exe", "note: --spec '%s': %s", DisplayPath(spec).c_str(), sweep.c_str());
  why = OutputFault(out, pack.app_dir);
  if (why.empty()) why = WindowsFileNameFault(out);
  if (!why.empty()) {
    Complain("exe", "%s", why.c_str());
    return kExitRefused;
  }
  std::string icon = Optional(a, "icon", "");
  if (!icon.empty()) {
    std::vector<uint8_t> data;
    why = ReadWholeFile(icon, data);
    if (why.empty()) why = IconFileFault(data, nullptr);
    if (!why.empty()) {
      Complain("exe", "--icon '%s' refused: %s", DisplayPath(icon).c_str(), why.c_str());
      return kExitRefused;
    }
  }

  // The splash is decoded and checked before any work.
  std::string splash_path = Optional(a, "splash", "");
  if (import_shell && !splash_path.empty())
    throw Usage{"--import-shell writes the deliverables' form, which shows no splash: not with --splash"};
  ShowSettings show;
  SplashImage splash;
  why = SplashSettings(a, splash_path, console, no_progress, splash, show);
  if (!why.empty()) {
    Complain("exe", "%s", why.c_str());
    return kExitRefused;
  }

  // Refused before any work; the bytes packed are checked again below, since
  // the folder may change while it is packed.
  if (require_signed) {
    std::vector<InsideExecutable> inside;
    why = FolderExecutables(pack.app_dir, inside);
    if (why.empty()) why = UnsignedExecutablesFault(inside);
    if (!why.empty()) {
      Complain("exe", "%s", why.c_str());
      return kExitRefused;
    }
  }

  // A private folder beside the output holds the blob and the executable
  // until it is renamed into place.
  std::string work;
  why = fs::CreateTempFolderBeside(out, &work);
  if (!why.empty()) {
    Complain("exe", "cannot write into the folder of '%s': %s", DisplayPath(out).c_str(), why.c_str());
    return kExitRefused;
  }
  std::string blob = work + "/bundle.blob", linked = work + "/launcher.exe";
  AddPendingTemp(work);
  AddPendingTemp(blob);
  AddPendingTemp(linked);
  auto cleanup = [&] {
    fs::RemoveFile(blob);
    fs::RemoveFile(linked);
    fs::RemoveFile(work + "/build.log");
    fs::RemoveFolder(work);
    DropPendingTemp(blob);
    DropPendingTemp(linked);
    DropPendingTemp(work);
  };
  auto fail = [&](const std::string& message) {
    cleanup();
    Complain("exe", "%s", message.c_str());
    return kExitRefused;
  };

  pack.out_path = blob;
  pack.durable = false;  // the executable is flushed instead, before its rename
  // The executables are judged again from the bytes packed: the folder may
  // have changed since the check above.
  std::vector<InsideExecutable> packed_executables;
  if (require_signed) pack.executables = &packed_executables;
  int status = PackCommand(pack);
  if (status != kExitOk) {
    cleanup();
    return status;
  }
  if (cached) {
    std::string id;
    why = BlobFileId(blob, id);
    if (!why.empty()) return fail(why);
    spec = CachedFolderTemplate(spec_given ? spec : "", id);
  }
  if (require_signed) {
    why = UnsignedExecutablesFault(packed_executables);
    if (!why.empty()) return fail(why);
  }
  ExeTexts texts{company, product, version, spec, description, company_name, copyright, comments, icon, cached,
                 console, import_shell, kLauncherStackReserve, {}, false, limits};
  // A console build always carries the record: the progress line needs the
  // stream's size (or is turned off by it).
  if (!splash_path.empty() || console) {
    show.stream_bytes = stats.stream_bytes;
    texts.show_record = ShowRecord(show);
    texts.splash = !splash_path.empty();
  }
  why = ChooseStackReserve(Optional(a, "stack-reserve", ""), stats.main_stack_reserve, texts.stack_reserve);
  if (!why.empty()) return fail(why);
  uint64_t blob_offset = 0;
  if (CanWriteLauncher()) {
    why = WriteLauncherFile(texts, blob, linked, &blob_offset);
    if (why.empty()) why = HoldsBlobAt(linked, blob_offset, blob);
  } else {
#ifdef BUNDLE_STANDALONE
    why = "this packer was built without the launcher images";
#else
    if (texts.splash)
      why = "--splash needs the recorded launcher images (build the cross tree first)";
    else
      why = LinkLauncherFile(texts, blob, linked, work);
    // Judged before the whole file is read for the comparison.
    if (why.empty()) why = ExecutableSizeFault(linked, stats.blob_bytes, limits);
    if (why.empty()) why = CarriesBlob(linked, blob);
#endif
  }
  if (why.empty()) why = ExecutableSizeFault(linked, stats.blob_bytes, limits);
  if (!why.empty()) return fail(why);
  fs::MakeExecutable(linked);
  why = fs::Rename(linked, out);
  if (!why.empty()) return fail("cannot move the executable to '" + DisplayPath(out) + "': " + why);
  cleanup();
  if (!Quiet()) {
    PrintSummary("exe", stats, started, out);
    // What was judged, from the bytes packed.
    if (require_signed)
      Print("%s exe: --require-signed: %zu executables packed, each signed\n", ProgramName().c_str(),
            packed_executables.size());
  }
  return kExitOk;
}

}  // namespace bundle
