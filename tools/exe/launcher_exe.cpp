// `exe`'s last step when the packer carries the launcher images: the
// executable written from the embedded image around the packed blob, with no
// compiler, linker or resource compiler.
#include <cstdlib>

#include "bundle_tool.h"
#include "fs/file_system.h"
#include "exe/launcher_exe.h"
#include "exe/launcher_write.h"
#include "launcher/show/splash_record.h"

namespace bundle {

// Builds a Windows executable from a prebuilt launcher image and a packed blob, and settles the
// two numbers that can refuse it: stack reserve and size. ChooseStackReserve yields a rounded
// reserve, which WriteLauncherFile takes from ExeTexts. WriteLauncherFile then gathers image,
// resources and blob reader into a LauncherBuild, checks the computed sizes, and only then creates
// the file and streams into it through an ImageSink. ExecutableSizeFault applies the same
// LauncherSizesFault test to a finished file, taking the sizes from its headers instead. Failures
// come back as text, with "" meaning success.
bool CanWriteLauncher() { return HasEmbeddedLauncherImages(); }

std::string ChooseStackReserve(const std::string& given, uint64_t main_reserve, uint64_t& reserve) {
  uint64_t wanted = main_reserve > kLauncherStackReserve ? main_reserve : kLauncherStackReserve;
  if (!given.empty()) {
    size_t digits = given.find_first_not_of("0123456789");
    if (digits == std::string::npos) digits = given.size();
    std::string unit = given.substr(digits);
    // Units are matched exactly, so "8m" or "8MB" gets shift -1 and is refused below.
    int shift = unit == "" ? 0 : unit == "K" ? 10 : unit == "M" ? 20 : unit == "G" ? 30 : -1;
    // Eleven digits hold every size up to the limit in any unit.
    if (digits == 0 || digits > 11 || shift < 0)
      return "--stack-reserve must be a size in bytes, or with K, M or G (KiB, MiB, GiB): 8M, not '" + given + "'";
    wanted = std::stoull(given.substr(0, digits));
    // Compared before shifting, so the shift cannot overflow: for "2G" the limit shifted down by
    // 30 is 1, and 2 exceeds it.
    if (wanted > kMaxStackReserve >> shift) return "--stack-reserve asks for more than 1G: '" + given + "'";
    wanted <<= shift;
  }
  // Rounds up to whole 64 KiB: 1500000 becomes 23 * 65536 = 1507328.
  reserve = (wanted + kStackReserveGranularity - 1) / kStackReserveGranularity * kStackReserveGranularity;
  if (reserve > kMaxStackReserve)
    return (given.empty() ? "the main DLL's header asks for a stack of " : "--stack-reserve asks for ") +
           std::to_string(wanted) + " bytes; the launcher reserves at most 1G" +
           (given.empty() ? ": give --stack-reserve" : "");
  // Tested after rounding, so "1000000" passes: it rounds up to 16 * 65536 = 1048576, exactly 1M.
  // "512K" stays at 524288 and is refused.
  if (reserve < kLauncherStackReserve)
    return "--stack-reserve must be at least 1M, the stack the launcher itself needs, not '" + given + "'";
  return "";
}

std::string WriteLauncherFile(const ExeTexts& texts, const std::string& blob_path, const std::string& out_path,
                              uint64_t* blob_offset) {
  LauncherImage image;
  std::string why = EmbeddedLauncherImage(texts.cached, texts.console, texts.import_shell, image, texts.splash);
  if (!why.empty()) return why;
  ResourceTexts resource_texts;
  resource_texts.product = texts.product;
  resource_texts.version = texts.version;
  resource_texts.description = texts.description;
  resource_texts.company_name = texts.company_name;
  resource_texts.copyright = texts.copyright;
  resource_texts.comments = texts.comments;
  if (!texts.icon_path.empty()) {
    why = ReadWholeFile(texts.icon_path, resource_texts.icon_file);
    if (why.empty()) why = IconFileFault(resource_texts.icon_file, nullptr);
    if (!why.empty()) return "--icon '" + DisplayPath(texts.icon_path) + "' refused: " + why;
  }
  LauncherBuild build;
  why = LauncherResources(resource_texts, build.resources);
  if (!why.empty()) return why;
  if (!texts.show_record.empty()) build.resources.push_back(Resource{kShowRecordType, kShowRecordId, texts.show_record});
  fs::Entry blob_entry;
  why = fs::Examine(blob_path, blob_entry);
  if (!why.empty()) return "cannot examine '" + DisplayPath(blob_path) + "': " + why;
  build.company = texts.company;
  build.product = texts.product;
  build.version = texts.version;
  build.folder_template = texts.folder_template;
  build.blob_size = blob_entry.size;
  // The size is the one examined above, so the size checks and the read work from the same number.
  // The lambda holds references to this function's parameters and locals, so `build` must not
  // outlive the call.
  build.blob = [&](const PieceReader& piece) { return ReadFilePieces(blob_path, 0, blob_entry.size, piece); };
  build.stack_reserve = texts.stack_reserve;
  build.limits = texts.limits;
  // A variable that is set but empty still counts as set; its text is handed on unparsed.
  if (const char* epoch = getenv("SOURCE_DATE_EPOCH")) {
    build.source_date_epoch_set = true;
    build.source_date_epoch = epoch;
  }
  *blob_offset = image.blob_offset;
  // `out_path` lies in exe's own private folder: a plain new file, created
  // only once the sizes are known to be within the limits.
  LauncherSizes sizes;
  // Runs before CreateNewFile, so a build over the limits leaves no file behind.
  why = ComputeLauncherSizes(image, build, sizes);
  if (why.empty()) why = LauncherSizesFault(sizes, build.blob_size, build.limits);
  if (!why.empty()) return why;
  fs::Handle file = fs::kNoHandle;
  ImageSink sink;
  // `file` is captured by reference because it is still kNoHandle here; the sink works only once
  // CreateNewFile has filled it in.
  sink.append = [&](const uint8_t* data, size_t size) {
    std::string fault = fs::WriteAll(file, data, size);
    return fault.empty() ? fault : "cannot write '" + DisplayPath(out_path) + "': " + fault;
  };
  sink.patch = [&](uint64_t at, const uint8_t* data, size_t size) {
    std::string fault = fs::WriteAt(file, at, data, size);
    return fault.empty() ? fault : "cannot write '" + DisplayPath(out_path) + "': " + fault;
  };
  why = fs::CreateNewFile(out_path, file);
  if (!why.empty()) return "cannot write '" + DisplayPath(out_path) + "': " + why;
  why = WriteLauncher(image, build, sink);
  // Made durable before `exe` renames it into place.
  if (why.empty()) {
    std::string flushed = fs::Flush(file);
    if (!flushed.empty()) why = "cannot write '" + DisplayPath(out_path) + "': " + flushed;
  }
  // Closed on the failure path too, so the handle does not leak; an earlier error is kept over one
  // from closing.
  std::string closed = fs::Close(file);
  if (why.empty() && !closed.empty()) why = "cannot write '" + DisplayPath(out_path) + "': " + closed;
  return why;
}

std::string ExecutableSizeFault(const std::string& path, uint64_t blob_size, const SizeLimits& limits) {
  fs::Entry entry;
  std::string why = fs::Examine(path, entry);
  if (!why.empty()) return "cannot examine '" + DisplayPath(path) + "': " + why;
  // The headers lie in the first page; what a launcher has fits 64 KiB.
  std::vector<uint8_t> head;
  why = ReadFilePieces(path, 0, entry.size < (64 << 10) ? entry.size : (64 << 10), [&](const uint8_t* data, size_t n) {
    head.insert(head.end(), data, data + n);
    return std::string();
  });
  if (!why.empty()) return why;
  PeImage pe;
  why = ReadPeHeaders(head.data(), head.size(), pe);
  // SizeOfImage is four bytes at kOptionalImageSize, so the optional header must reach at least 4
  // bytes past that offset before it is read below.
  if (!why.empty() || pe.magic != kPe32PlusMagic || pe.optional_size < kOptionalImageSize + 4)
    return "the executable written has damaged headers";
  LauncherSizes sizes;
  sizes.image = LittleEndian32(&head[pe.optional_offset + kOptionalImageSize]);
  sizes.file = entry.size;
  sizes.rsrc = pe.directories[kResourceDirectory].size;
  return LauncherSizesFault(sizes, blob_size, limits);
}

}  // namespace bundle
