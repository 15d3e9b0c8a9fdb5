// Packing an application folder into a bundle blob.
//
// Folder rules: regular files are carried; a symbolic link to a regular file
// is carried with the target's content under the link's name; a link to a
// directory, a dangling link and any other kind of file (fifo, socket,
// device) are refused. Hidden files are carried like any other. Directories
// are not records, so a directory without any file below it cannot be
// carried: it is reported as a warning and left out.
//
// Order: the application library first, then every other file sorted by its
// directory part and then by its file name, both compared code unit by code
// unit on the UTF-16 names. So the files of one directory are adjacent and
// the top folder's files come first; the same folder always gives the same
// bytes.
#include <zstd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <set>

#include "bundle_tool.h"
#include "fs/file_system.h"
#include "cli/tool_output.h"

namespace bundle {

namespace {

// With a large window zstd's default jobs are 64 MiB, so a bundle of a few
// tens of MB would be one job on one core. 16 MiB jobs keep both workers
// busy; a small overlap (overlapLog 6) keeps each job from re-indexing 16 MiB
// of earlier data. Measured on 37 MB of libraries and text at level 19: 0.5%
// larger than one job, for about a fifth more CPU time spread over two cores.
constexpr size_t kJobSize = 16u << 20;
constexpr int kOverlapLog = 6;
constexpr int kWorkers = 2;
constexpr size_t kReadChunk = 1u << 20;
// Refused names reported one by one; beyond that only their count.
constexpr size_t kMaxReported = 20;

struct SourceFile {
  std::string path;           // on disk, as given (joined with "/")
  std::string relative;       // below the app folder, "/"-separated
  std::u16string name;        // entry name, "\"-separated
  std::u16string directory;   // name up to the last separator, "" at top
  std::u16string file_name;   // last component
  uint64_t size = 0;
};

struct Refusal {
  std::string message;
};

[[noreturn]] void Refuse(const std::string& message) { throw Refusal{message}; }

std::string Joined(const std::string& a, const std::string& b) { return a.empty() ? b : a + "/" + b; }

// Converts one folder component; "" or the reason it cannot be an entry name.
std::string ComponentFault(const std::string& component, std::u16string& out) {
  if (!Utf8ToUtf16(component, out)) return "file name is not valid UTF-8";
  if (out.find(u'\\') != std::u16string::npos) return "file name contains '\\', the bundle's separator";
  return "";
}

// Walks `dir` (relative path `relative`), adding files; returns how many.
// An entry that cannot be carried adds "'<path>': <reason>" to `faults` and
// is left out; a folder that cannot be read ends the walk.
size_t Walk(const std::string& root, const std::string& relative, std::vector<SourceFile>& files,
            std::vector<std::string>& empty_dirs, std::vector<std::string>& faults) {
  std::string dir_path = relative.empty() ? root : root + "/" + relative;
  std::vector<std::string> entries;
  std::string listed = fs::ListFolder(dir_path, entries);
  if (!listed.empty()) Refuse("cannot read folder '" + DisplayPath(dir_path) + "': " + listed);
  std::sort(entries.begin(), entries.end());

  size_t count = 0;
  for (const std::string& entry : entries) {
    std::string rel = Joined(relative, entry);
    std::string path = root + "/" + rel;
    auto refuse = [&](const std::string& why) { faults.push_back("'" + DisplayPath(rel) + "': " + why); };
    std::u16string converted;
    std::string why = ComponentFault(entry, converted);
    if (!why.empty()) {
      refuse(why);
      continue;
    }
    fs::Entry info;
    why = fs::Examine(path, info);
    if (why.empty() && info.kind == fs::Kind::kMissing && !info.link) why = "it disappeared while the folder was read";
    if (!why.empty()) Refuse("cannot examine '" + DisplayPath(rel) + "': " + why);
    bool is_link = info.link;
    if (is_link && info.kind == fs::Kind::kMissing) {
      refuse("symbolic link whose target does not exist (" + info.target_fault + ")");
      continue;
    }
    if (info.kind == fs::Kind::kFolder) {
      if (is_link) {
        refuse("symbolic link to a directory (only links to regular files are followed)");
        continue;
      }
      size_t before = faults.size();
      size_t below = Walk(root, rel, files, empty_dirs, faults);
      if (below == 0 && faults.size() == before) empty_dirs.push_back(rel);
      count += below;
    } else if (info.kind == fs::Kind::kFile) {
      SourceFile f;
      f.path = path;
      f.relative = rel;
      f.size = info.size;
      files.push_back(f);
      ++count;
    } else {
      refuse("not a regular file or directory");
    }
  }
  return count;
}

void FillNames(SourceFile& f) {
  size_t start = 0;
  std::string rel = f.relative;
  while (true) {
    size_t slash = rel.find('/', start);
    std::string component = rel.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    std::u16string converted;
    ComponentFault(component, converted);  // checked by the walk
    if (slash == std::string::npos) {
      f.file_name = converted;
      f.name = f.directory.empty() ? converted : f.directory + u"\\" + converted;
      return;
    }
    f.directory = f.directory.empty() ? converted : f.directory + u"\\" + converted;
    start = slash + 1;
  }
}

// Paths to remove when the process is interrupted. Fixed storage so that
// the signal handler only reads plain memory.
constexpr int kMaxPending = 8;
char g_pending[kMaxPending][4096];

void RemovePending() {
  // Files first, then their folders: the slots list a folder before its files.
  for (int i = kMaxPending - 1; i >= 0; --i)
    if (g_pending[i][0]) fs::RemoveOnInterrupt(g_pending[i]);
}

class FrameWriter {
 public:
  FrameWriter(fs::Handle file, uint64_t total) : file_(file), total_(total) {}
  ~FrameWriter() { ZSTD_freeCCtx(cctx_); }

  void Start(int level, int window_log) {
    cctx_ = ZSTD_createCCtx();
    if (!cctx_) Refuse("out of memory for the compressor");
    Set(ZSTD_c_compressionLevel, level, "compression level");
    Set(ZSTD_c_windowLog, window_log, "window log");
    Set(ZSTD_c_checksumFlag, 0, "checksum flag");
    Set(ZSTD_c_contentSizeFlag, 0, "content size flag");
    Set(ZSTD_c_dictIDFlag, 0, "dictionary id flag");
    if (ZSTD_isError(ZSTD_CCtx_setParameter(cctx_, ZSTD_c_nbWorkers, kWorkers)))
      Refuse("this libzstd was built without multithreading; install a libzstd with threads");
    Set(ZSTD_c_jobSize, static_cast<int>(kJobSize), "job size");
    Set(ZSTD_c_overlapLog, kOverlapLog, "overlap log");
    out_.resize(ZSTD_CStreamOutSize());
  }

  void Feed(const void* data, size_t size) { Compress(data, size, ZSTD_e_continue); read_ += size; }
  void Finish() { Compress(nullptr, 0, ZSTD_e_end); }
  uint64_t frame_length() const { return written_; }
  const uint8_t* header() const { return header_; }

 private:
  void Set(ZSTD_cParameter p, int value, const char* what) {
    size_t r = ZSTD_CCtx_setParameter(cctx_, p, value);
    if (ZSTD_isError(r)) Refuse(std::string("zstd refused the ") + what + ": " + ZSTD_getErrorName(r));
  }

  void Compress(const void* data, size_t size, ZSTD_EndDirective mode) {
    ZSTD_inBuffer in{data, size, 0};
    while (true) {
      ZSTD_outBuffer out{out_.data(), out_.size(), 0};
      size_t remaining = ZSTD_compressStream2(cctx_, &out, &in, mode);
      if (ZSTD_isError(remaining)) Refuse(std::string("compression failed: ") + ZSTD_getErrorName(remaining));
      Emit(out_.data(), out.pos);
      bool done = mode == ZSTD_e_end ? remaining == 0 : in.pos == in.size;
      if (done) break;
    }
    ProgressUpdate("pack, read", read_, total_, written_, "written");
  }

  void Emit(const uint8_t* p, size_t n) {
    for (size_t i = 0; i < n && written_ + i < sizeof header_; ++i) header_[written_ + i] = p[i];
    std::string why = fs::WriteAll(file_, p, n);
    if (!why.empty()) Refuse("cannot write the output: " + why);
    written_ += n;
  }

  fs::Handle file_;
  uint64_t total_;
  uint64_t read_ = 0;
  uint64_t written_ = 0;
  ZSTD_CCtx* cctx_ = nullptr;
  std::vector<uint8_t> out_;
  uint8_t header_[kFrameHeaderSize] = {};
};

// A record's header: the name's units and its zero, then the size.
std::vector<uint8_t> RecordHeaderBytes(const std::u16string& name, uint64_t size) {
  std::vector<uint8_t> out(RecordSize(name.size(), 0));
  for (size_t i = 0; i < name.size(); ++i) PutLittleEndian16(&out[kRecordUnitSize * i], name[i]);
  PutLittleEndian64(&out[out.size() - kRecordSizeSize], size);
  return out;
}

void WriteAll(fs::Handle file, const void* data, size_t size) {
  std::string why = fs::WriteAll(file, data, size);
  if (!why.empty()) Refuse("cannot write the output: " + why);
}

// Writes the whole blob to `fd`; returns its length. A window_log of 0
// fits the window to the record stream.
uint64_t PackFiles(const std::vector<SourceFile>& files, fs::Handle fd, int level, int window_log,
                   uint64_t& stream_bytes, std::vector<InsideExecutable>* executables) {
  uint64_t total = kEndRecordSize;
  for (const auto& f : files) total += RecordSize(f.name.size(), f.size);
  stream_bytes = total;
  if (window_log == 0) window_log = FittedWindowLog(total);

  WriteAll(fd, kBundleMagic, kBundleMagicSize);
  FrameWriter frame(fd, total);
  frame.Start(level, window_log);
  std::vector<uint8_t> buffer(kReadChunk), head;
  for (const auto& f : files) {
    head.clear();
    std::vector<uint8_t> record = RecordHeaderBytes(f.name, f.size);
    frame.Feed(record.data(), record.size());
    fs::Handle in;
    std::string why = fs::OpenForReading(f.path, in);
    if (!why.empty()) Refuse("cannot read '" + DisplayPath(f.relative) + "': " + why);
    uint64_t left = f.size;
    while (true) {
      size_t r = 0;
      why = fs::Read(in, buffer.data(), buffer.size(), &r);
      if (!why.empty()) {
        fs::Close(in);
        Refuse("cannot read '" + DisplayPath(f.relative) + "': " + why);
      }
      if (r == 0) break;
      if (r > left) {
        fs::Close(in);
        Refuse("'" + DisplayPath(f.relative) + "' grew while it was being packed");
      }
      if (executables && head.size() < kExecutableHeadLimit)
        head.insert(head.end(), buffer.data(), buffer.data() + std::min(r, kExecutableHeadLimit - head.size()));
      frame.Feed(buffer.data(), r);
      left -= r;
    }
    fs::Close(in);
    if (left != 0) Refuse("'" + DisplayPath(f.relative) + "' shrank while it was being packed");
    InsideExecutable found;
    if (executables && ExecutableOfHead(f.name, head, f.size, found)) executables->push_back(found);
  }
  const uint8_t end_record[kEndRecordSize] = {};
  frame.Feed(end_record, kEndRecordSize);
  frame.Finish();
  ProgressClear();

  const uint8_t* h = frame.header();
  if (frame.frame_length() < kFrameHeaderSize || memcmp(h, kFrameStart, sizeof kFrameStart) != 0 ||
      h[kFrameHeaderSize - 1] != WindowDescriptor(window_log)) {
    char got[160];
    snprintf(got, sizeof got,
             "zstd wrote the frame header %02X %02X %02X %02X %02X %02X instead of 28 B5 2F FD 00 %02X "
             "(no size, no checksum, window 2^%d); this libzstd is not usable",
             h[0], h[1], h[2], h[3], h[4], h[5], WindowDescriptor(window_log), window_log);
    Refuse(got);
  }
  // The separator's zeros, then the trailer: its own offset in the blob.
  uint8_t tail[kBundleSeparatorSize + kBundleTrailerSize] = {};
  uint64_t trailer = kBundleMagicSize + frame.frame_length() + kBundleSeparatorSize;
  PutLittleEndian64(tail + kBundleSeparatorSize, trailer);
  WriteAll(fd, tail, sizeof tail);
  return trailer + kBundleTrailerSize;
}

}  // namespace

void AddPendingTemp(const std::string& path) {
  static bool installed = false;
  if (!installed) {
    installed = true;
    fs::OnInterrupt(RemovePending);
  }
  for (auto& slot : g_pending) {
    if (!slot[0] && path.size() < sizeof slot) {
      memcpy(slot, path.c_str(), path.size() + 1);
      return;
    }
  }
}

void DropPendingTemp(const std::string& path) {
  for (auto& slot : g_pending) {
    if (path == slot) slot[0] = 0;
  }
}

int PackCommand(const PackRequest& request) {
  std::string temp;
  fs::Handle fd = fs::kNoHandle;
  try {
    fs::Entry info;
    if (!fs::Examine(request.app_dir, info).empty() || info.kind != fs::Kind::kFolder)
      Refuse("'" + DisplayPath(request.app_dir) + "' is not a folder (--app names the application folder)");
    if (std::any_of(request.main_name.begin(), request.main_name.end(), fs::IsSeparator))
      Refuse("--main '" + DisplayPath(request.main_name) +
             "' must be a file name in the top of the application folder, without '/'");
    std::u16string main16;
    if (!Utf8ToUtf16(request.main_name, main16) || !MainRuleBroken(main16).empty())
      Refuse("--main '" + DisplayPath(request.main_name) +
             "': the main library must be a .dll at the top of the application folder (the launcher loads it "
             "and calls its run_code)");

    std::string root = request.app_dir;
    while (root.size() > 1 && fs::IsSeparator(root.back()) && fs::FolderOf(root) != root) root.pop_back();
    std::vector<SourceFile> files;
    std::vector<std::string> empty_dirs, faults;
    Walk(root, "", files, empty_dirs, faults);

    std::set<std::string> empty_set(empty_dirs.begin(), empty_dirs.end());
    for (const auto& d : empty_dirs) {
      size_t slash = d.rfind('/');
      if (slash == std::string::npos || !empty_set.count(d.substr(0, slash)))
        Complain(request.command, "warning: empty folder '%s' is left out (a bundle carries only files)",
                 DisplayPath(d).c_str());
    }

    for (auto& f : files) FillNames(f);
    // Windows finds a file whatever the case of its name, and so does --main;
    // the bundle records the name the file has.
    auto main_it = files.end();
    std::vector<std::string> matches;
    for (auto it = files.begin(); it != files.end(); ++it) {
      if (!it->directory.empty() || FoldCase(it->file_name) != FoldCase(main16)) continue;
      if (main_it == files.end()) main_it = it;
      matches.push_back("'" + DisplayPath(it->relative) + "'");
    }
    if (main_it == files.end())
      Refuse("--main '" + DisplayPath(request.main_name) + "': no such file at the top of the application folder '" +
             DisplayPath(root) + "'");
    if (matches.size() > 1) {
      std::string list;
      for (size_t i = 0; i < matches.size(); ++i)
        list += (i == 0 ? "" : i + 1 == matches.size() ? " and " : ", ") + matches[i];
      Refuse("--main '" + DisplayPath(request.main_name) + "' matches " + list +
             ", names that differ only in case; Windows cannot tell them apart: rename or remove all but one");
    }

    SourceFile main_file = *main_it;
    files.erase(main_it);
    std::sort(files.begin(), files.end(), [](const SourceFile& a, const SourceFile& b) {
      if (a.directory != b.directory) return a.directory < b.directory;
      return a.file_name < b.file_name;
    });
    files.insert(files.begin(), main_file);

    // Every name that cannot be carried, in one run.
    std::vector<std::u16string> names;
    for (const auto& f : files) names.push_back(f.name);
    size_t total = faults.size() + NameListFaults(names, faults, kMaxReported);
    if (total) {
      std::string message;
      for (size_t i = 0; i < faults.size() && i < kMaxReported; ++i)
        message += (i ? "\n" + ProgramName() + " " + request.command + ": refused " : "refused ") + faults[i];
      if (total > kMaxReported)
        message += "\n" + ProgramName() + " " + request.command + ": ... and " + std::to_string(total - kMaxReported) +
                   " more names refused";
      Refuse(message);
    }

    if (request.check_main) {
      std::vector<uint8_t> library;
      std::string why = ReadWholeFile(files[0].path, library);
      if (!why.empty()) Refuse(why);
      std::vector<std::string> top_files, warnings;
      for (const auto& f : files)
        if (f.directory.empty()) top_files.push_back(f.relative);
      auto read_top = [&](const std::string& name, std::vector<uint8_t>& data) {
        return ReadWholeFile(root + "/" + name, data).empty();
      };
      why = MainLibraryFault(DisplayPath(files[0].relative), library, top_files, read_top, warnings);
      if (!why.empty()) Refuse(why);
      PeImage main_pe;
      if (request.stats && ReadPeHeaders(library.data(), library.size(), main_pe).empty())
        request.stats->main_stack_reserve = main_pe.stack_reserve;
      for (const auto& w : warnings)
        Complain(request.command, "warning: %s", w.c_str());
    }

    std::string why = fs::CreateTempBeside(request.out_path, false, &temp, fd);
    if (!why.empty()) Refuse("cannot write into the folder of '" + DisplayPath(request.out_path) + "': " + why);
    AddPendingTemp(temp);
    uint64_t stream_bytes = 0;
    if (request.executables) request.executables->clear();
    uint64_t blob_bytes = PackFiles(files, fd, request.level, request.window_log, stream_bytes, request.executables);
    why = request.durable ? fs::Flush(fd) : "";
    if (!why.empty()) Refuse("cannot write the output: " + why);
    why = fs::Close(fd);
    fd = fs::kNoHandle;
    if (!why.empty()) Refuse("cannot write the output: " + why);
    why = fs::Rename(temp, request.out_path);
    if (!why.empty()) Refuse("cannot move the output to '" + DisplayPath(request.out_path) + "': " + why);
    DropPendingTemp(temp);
    if (request.stats) {
      request.stats->files = files.size();
      request.stats->content_bytes = 0;
      for (const auto& f : files) request.stats->content_bytes += f.size;
      request.stats->blob_bytes = blob_bytes;
      request.stats->stream_bytes = stream_bytes;
    }
    return kExitOk;
  } catch (const Refusal& r) {
    ProgressClear();
    if (fd != fs::kNoHandle) fs::Close(fd);
    if (!temp.empty()) fs::RemoveFile(temp);
    DropPendingTemp(temp);
    Complain(request.command, "%s", r.message.c_str());
    return kExitRefused;
  }
}

}  // namespace bundle
