// Reading bundle blobs: finding one inside a launcher executable, walking its
// records, and the list, extract and verify commands.
//
// list and extract accept any blob the launcher could unpack: the magic, a
// frame that a default zstd decoder takes (window at most 2^27), a complete
// record stream. verify is stricter: it also wants the frame header the
// packer writes (any window up to 2^27), the frame ending right before the
// separator, the separator and a trailer that holds its own offset. extract
// checks every name before it writes the first file, so a bad blob leaves
// nothing behind.
#define ZSTD_STATIC_LINKING_ONLY  // for ZSTD_getFrameHeader
#include <zstd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <new>
#include <set>

#include "bundle_tool.h"
#include "fs/file_system.h"
#include "cli/tool_output.h"

namespace bundle {

namespace {

bool StartsWithMagic(const uint8_t* p, size_t n) {
  return n >= kBundleMagicSize && memcmp(p, kBundleMagic, kBundleMagicSize) == 0;
}

// The magic and the zstd magic of the frame behind it.
bool StartsWithFrame(const uint8_t* p, size_t n) {
  return n >= kBundleMagicSize + kFrameMagicSize && StartsWithMagic(p, n) &&
         memcmp(p + kBundleMagicSize, kFrameStart, kFrameMagicSize) == 0;
}

// The largest block a frame may hold (RFC 8878: Block_Maximum_Size).
constexpr size_t kMaxBlock = 128 * 1024, kBlockHeaderSize = 3;

// Finds the first blob at a 16-byte step from `start` in [start, limit): a
// place that holds the magic and a zstd frame followed by the separator and
// a trailer that holds its own distance from that place.
//
// Trying each place by walking its frame would walk the rest of the section
// again from every step. Instead one backward pass computes, for every byte
// p, where the chain of block headers that starts at p ends (the end of its
// last block) or that it fails: a block at p leads to the block right after
// it, whose chain is known already, since the pass comes from the end. A
// block spans at most kMaxBlock + 3 bytes, so only the ends of the next
// kChainWindow bytes are kept (a section smaller than that needs no more
// than its own size: its places never share a slot). So the search is one
// pass over the section with a fixed amount of memory, whatever the section
// holds; each place is judged from its frame header and the chain end of
// its first block.
constexpr size_t kChainWindow = size_t{1} << 18;
static_assert(kChainWindow > kMaxBlock + kBlockHeaderSize, "the window holds the next block's header");

bool FindBlob(const uint8_t* file, size_t start, size_t limit, size_t& offset, size_t& length) {
  const size_t window = limit - start < kChainWindow ? limit - start + 1 : kChainWindow;
  std::vector<size_t> chain_end(window);  // end + 1, or 0 when the chain fails
  bool found = false;
  size_t first_step = start;
  for (size_t p = limit; p-- > start;) {
    size_t end = 0;
    if (limit - p >= kBlockHeaderSize) {
      uint32_t header = file[p] | file[p + 1] << 8 | static_cast<uint32_t>(file[p + 2]) << 16;
      unsigned type = (header >> 1) & 3;
      size_t size = header >> 3;
      size_t next = p + kBlockHeaderSize + (type == 1 ? 1 : size);  // a run-length block holds one byte
      if (type != 3 && size <= kMaxBlock && next <= limit) {
        if (header & 1) end = next + 1;
        else if (next < limit) end = chain_end[next % window];
      }
    }
    chain_end[p % window] = end;
    if ((p - first_step) % 16 != 0 || !StartsWithFrame(file + p, limit - p)) continue;
    ZSTD_frameHeader frame;
    if (ZSTD_getFrameHeader(&frame, file + p + kBundleMagicSize, limit - p - kBundleMagicSize) != 0) continue;
    size_t blocks = p + kBundleMagicSize + frame.headerSize;
    if (blocks >= limit || chain_end[blocks % window] == 0) continue;
    size_t frame_end = chain_end[blocks % window] - 1 + (frame.checksumFlag ? 4 : 0);
    size_t trailer = frame_end + kBundleSeparatorSize;
    if (trailer > limit || limit - trailer < kBundleTrailerSize || file[trailer - 2] != 0 || file[trailer - 1] != 0)
      continue;
    if (LittleEndian64(file + trailer) != trailer - p) continue;
    // The pass goes backwards: the last found is the first in the section.
    found = true;
    offset = p;
    length = trailer + kBundleTrailerSize - p;
  }
  return found;
}

struct Sink {
  std::function<std::string(const std::u16string&, uint64_t)> begin;  // "" or a fault
  std::function<std::string(const uint8_t*, size_t)> content;
  std::function<std::string()> end;
};

struct WalkResult {
  std::string fault;           // first fault, "" when the stream is sound
  size_t frame_end = 0;        // offset in the blob where the frame ended, 0 if it did not
  uint64_t records = 0;
  uint64_t content_bytes = 0;
};

// The first `units` units of a name as the record header parser leaves it.
std::u16string NameOf(const uint8_t* name, size_t units) {
  std::u16string text;
  for (size_t i = 0; i < units; ++i) text.push_back(static_cast<char16_t>(LittleEndian16(name + kRecordUnitSize * i)));
  return text;
}

// Decodes the frame behind the magic and feeds the records to `sink`. Like
// the launcher, the decoder is given everything after the magic, and the
// headers are read by the format's parser.
WalkResult WalkRecords(const uint8_t* blob, size_t length, const Sink& sink, const char* label) {
  WalkResult result;
  if (!StartsWithMagic(blob, length)) {
    result.fault = "the blob does not start with the magic \"QVJ\"";
    return result;
  }
  ZSTD_DCtx* dctx = ZSTD_createDCtx();
  std::vector<uint8_t> out(ZSTD_DStreamOutSize());
  ZSTD_inBuffer in{blob + kBundleMagicSize, length - kBundleMagicSize, 0};

  enum { kHeader, kContent, kDone } state = kHeader;
  RecordHeader header;
  StartRecordHeader(&header);
  uint8_t name_bytes[kRecordUnitSize * kRecordNameCapacity];
  std::u16string name;
  uint64_t size = 0, left = 0;
  bool frame_done = false;

  auto fail = [&](const std::string& why) {
    if (result.fault.empty()) result.fault = why;
  };

  while (result.fault.empty() && !frame_done) {
    ZSTD_outBuffer o{out.data(), out.size(), 0};
    size_t before = in.pos;
    size_t r = ZSTD_decompressStream(dctx, &o, &in);
    if (ZSTD_isError(r)) {
      fail(std::string("the zstd frame does not decode: ") + ZSTD_getErrorName(r));
      break;
    }
    if (r == 0) {
      frame_done = true;
      result.frame_end = kBundleMagicSize + in.pos;
    }
    ProgressUpdate(label, in.pos, in.size, 0, nullptr);
    const uint8_t* p = out.data();
    size_t n = o.pos;
    while (n > 0 && result.fault.empty()) {
      switch (state) {
        case kHeader: {
          size_t taken = TakeRecordHeaderBytes(&header, name_bytes, p, n);
          p += taken;
          n -= taken;
          if (header.state == kRecordNameTooLong) {
            fail("record " + std::to_string(result.records + 1) + ": name is longer than " +
                 std::to_string(kRecordNameCapacity - 1) + " UTF-16 code units ('" +
                 DisplayName(NameOf(name_bytes, 40)) + "...')");
          } else if (header.state == kRecordStreamEnd) {
            state = kDone;
          } else if (header.state == kRecordHeaderWhole) {
            name = NameOf(name_bytes, header.nameUnits);
            size = left = header.size;
            ++result.records;
            fail(sink.begin(name, size));
            state = kContent;
            if (left == 0) {
              fail(sink.end());
              StartRecordHeader(&header);
              state = kHeader;
            }
          }
          break;
        }
        case kContent: {
          size_t take = left < n ? static_cast<size_t>(left) : n;
          fail(sink.content(p, take));
          p += take;
          n -= take;
          left -= take;
          result.content_bytes += take;
          if (left == 0) {
            fail(sink.end());
            StartRecordHeader(&header);
            state = kHeader;
          }
          break;
        }
        case kDone:
          fail("the frame holds " + std::to_string(n) + "+ bytes after the end record");
          n = 0;
          break;
      }
    }
    if (!frame_done && in.pos == in.size && o.pos < o.size && in.pos == before) {
      fail("the zstd frame is truncated (the data ends inside it)");
    }
  }
  ZSTD_freeDCtx(dctx);
  ProgressClear();
  if (result.fault.empty()) {
    if (state == kContent)
      fail("the record stream ends inside the content of '" + DisplayName(name) + "' (" + std::to_string(left) +
           " of " + std::to_string(size) + " bytes missing)");
    else if (state != kDone)
      fail("the record stream ends before its end record");
    else if (result.records == 0)
      fail("the bundle holds no file: its first record is the end record");
  }
  return result;
}

struct Loaded {
  std::vector<uint8_t> file;
  BlobLocation where;
  const uint8_t* blob() const { return file.data() + where.offset; }
};

// Loads `path` and finds its blob; prints the error and returns false.
bool Load(const char* command, const std::string& path, Loaded& loaded) {
  std::string why = ReadWholeFile(path, loaded.file);
  if (why.empty()) why = LocateBlob(loaded.file, loaded.where);
  if (!why.empty()) {
    Complain(command, "%s", why.c_str());
    return false;
  }
  return true;
}

}  // namespace

std::string ReadWholeFile(const std::string& path, std::vector<uint8_t>& data) {
  fs::Handle file;
  std::string why = fs::OpenForReading(path, file);
  if (!why.empty()) return "cannot open '" + DisplayPath(path) + "': " + why;
  bool regular = false;
  uint64_t size = 0;
  if (!fs::SizeOf(file, regular, size).empty() || !regular) {
    fs::Close(file);
    return "'" + DisplayPath(path) + "' is not a regular file";
  }
  // A file is read whole: one that does not fit in memory is refused, not
  // allowed to end the process.
  std::string too_large = "'" + DisplayPath(path) + "' is too large to read here (" + std::to_string(size) +
                          " bytes; not enough memory for it)";
  if (size > data.max_size()) {
    fs::Close(file);
    return too_large;
  }
  try {
    data.resize(static_cast<size_t>(size));
  } catch (const std::bad_alloc&) {
    fs::Close(file);
    return too_large;
  }
  size_t done = 0;
  while (done < data.size()) {
    size_t got = 0;
    why = fs::Read(file, data.data() + done, data.size() - done, &got);
    if (!why.empty() || got == 0) {
      fs::Close(file);
      return !why.empty() ? "cannot read '" + DisplayPath(path) + "': " + why
                          : "'" + DisplayPath(path) + "' shrank while read";
    }
    done += got;
  }
  fs::Close(file);
  return "";
}

std::string ReadFilePieces(const std::string& path, uint64_t offset, uint64_t length, const PieceReader& piece) {
  constexpr size_t kPiece = size_t{1} << 20;
  fs::Handle file;
  std::string why = fs::OpenForReading(path, file);
  if (!why.empty()) return "cannot open '" + DisplayPath(path) + "': " + why;
  std::vector<uint8_t> buffer(kPiece);
  uint64_t at = 0, end = offset + length < offset ? UINT64_MAX : offset + length;
  // The offsets asked for are a header's length: read through, not sought.
  while (why.empty() && at < end) {
    size_t got = 0;
    uint64_t want = end - at < kPiece ? end - at : kPiece;
    why = fs::Read(file, buffer.data(), static_cast<size_t>(want), &got);
    if (!why.empty()) {
      why = "cannot read '" + DisplayPath(path) + "': " + why;
      break;
    }
    if (got == 0) {
      if (end != UINT64_MAX) why = "'" + DisplayPath(path) + "' is shorter than expected";
      break;
    }
    if (at + got > offset) {
      size_t skip = at < offset ? static_cast<size_t>(offset - at) : 0;
      why = piece(buffer.data() + skip, got - skip);
    }
    at += got;
  }
  fs::Close(file);
  return why;
}

std::string LocateBlob(const std::vector<uint8_t>& file, BlobLocation& where) {
  where = BlobLocation{};
  if (StartsWithMagic(file.data(), file.size())) {
    where.offset = 0;
    where.length = file.size();
    return "";
  }
  PeImage pe;
  std::string missing = ReadPeHeaders(file.data(), file.size(), pe);
  if (missing == "no MZ header") return "neither a bundle blob (no \"QVJ\" magic) nor a Windows executable";
  if (!missing.empty()) return "a damaged Windows executable (" + missing + ")";
  // Linkers write one .rdata; more than one would make the blob ambiguous.
  const PeSection* rdata = nullptr;
  size_t count = 0;
  for (const PeSection& section : pe.sections)
    if (section.name == ".rdata" && !count++) rdata = &section;
  if (count == 0) return "the executable has no .rdata section";
  if (count > 1)
    return "a damaged Windows executable (" + std::to_string(count) + " sections named .rdata; a launcher has one)";
  size_t raw_at = rdata->raw_offset;
  if (raw_at > file.size()) return "no bundle blob in the executable's .rdata section";
  size_t limit = rdata->raw_size < file.size() - raw_at ? raw_at + rdata->raw_size : file.size();
  // Sections are aligned well beyond 16 bytes, so a 16-byte boundary in
  // memory is one in the file too.
  if (!FindBlob(file.data(), raw_at, limit, where.offset, where.length))
    return "no bundle blob in the executable's .rdata section";
  where.in_executable = true;
  return "";
}

std::string BlobContents(const uint8_t* blob, size_t length, uint64_t& files, uint64_t& bytes) {
  Sink sink;
  sink.begin = [](const std::u16string&, uint64_t) { return std::string(); };
  sink.content = [](const uint8_t*, size_t) { return std::string(); };
  sink.end = [] { return std::string(); };
  WalkResult r = WalkRecords(blob, length, sink, "read");
  files = r.records;
  bytes = r.content_bytes;
  return r.fault;
}

std::string BlobFileHeads(const uint8_t* blob, size_t length, size_t head_limit, const FileHeadVisitor& visit) {
  std::u16string name;
  uint64_t size = 0;
  std::vector<uint8_t> head;
  Sink sink;
  sink.begin = [&](const std::u16string& n, uint64_t s) {
    name = n;
    size = s;
    head.clear();
    return std::string();
  };
  sink.content = [&](const uint8_t* p, size_t n) {
    size_t take = head_limit - head.size() < n ? head_limit - head.size() : n;
    head.insert(head.end(), p, p + take);
    return std::string();
  };
  sink.end = [&] {
    visit(name, size, head);
    return std::string();
  };
  return WalkRecords(blob, length, sink, "read").fault;
}

int ListCommand(const std::string& path) {
  Loaded loaded;
  if (!Load("list", path, loaded)) return kExitRefused;
  uint64_t total = 0, listed = 0;
  // The limits verify and extract judge names within, and nothing else of
  // theirs: a name that breaks a rule is still listed, but a blob of more
  // names than a bundle may hold stops where it passes them, so the output
  // stays bounded however much the blob decodes to.
  NameList names;
  std::vector<std::string> unkept;
  Sink sink;
  sink.begin = [&](const std::u16string& name, uint64_t size) {
    names.Add(name, unkept, 0);
    if (!names.Overflow().empty()) return "listing stopped: " + names.Overflow();
    ProgressClear();
    Print("%12llu  %s\n", static_cast<unsigned long long>(size), DisplayName(name).c_str());
    total += size;
    ++listed;
    return std::string();
  };
  sink.content = [](const uint8_t*, size_t) { return std::string(); };
  sink.end = [] { return std::string(); };
  WalkResult r = WalkRecords(loaded.blob(), loaded.where.length, sink, "list");
  Print("%12llu  total in %llu %s\n", static_cast<unsigned long long>(total),
         static_cast<unsigned long long>(listed), listed == 1 ? "file" : "files");
  fflush(stdout);
  if (!r.fault.empty()) {
    Complain("list", "%s", r.fault.c_str());
    return kExitRefused;
  }
  return kExitOk;
}

namespace {

// Opens (creating as needed) the folder chain of `components` below
// `root`, never following a symbolic link. "" or why not.
std::string OpenFolderChain(const fs::Folder& root, const std::vector<std::string>& components, size_t count,
                            fs::Folder& folder) {
  folder.path = root.path;
  for (size_t i = 0; i < count; ++i) {
    fs::Folder next;
    bool not_folder = false;
    std::string why = fs::OpenSubfolder(i == 0 ? root : folder, components[i], next, &not_folder);
    if (i > 0) fs::CloseFolder(folder);
    if (!why.empty())
      return not_folder ? "'" + components[i] + "' in the target is a symbolic link or not a folder; refusing to follow it"
                        : "cannot open folder '" + components[i] + "': " + why;
    folder = next;
  }
  return "";
}

}  // namespace

int ExtractCommand(const std::string& path, const std::string& to_dir) {
  Loaded loaded;
  if (!Load("extract", path, loaded)) return kExitRefused;

  // First pass: the whole stream must be sound and every name acceptable,
  // judged as it comes (what is kept of the names is bounded: NameList).
  NameList names;
  Sink check;
  check.begin = [&](const std::u16string& name, uint64_t) {
    std::vector<std::string> faults;
    return names.Add(name, faults, 1) ? faults[0] : std::string();
  };
  check.content = [](const uint8_t*, size_t) { return std::string(); };
  check.end = [] { return std::string(); };
  WalkResult r = WalkRecords(loaded.blob(), loaded.where.length, check, "check");
  const std::string& fault = r.fault;
  if (!fault.empty()) {
    Complain("extract", "refused, nothing written: %s", fault.c_str());
    return kExitRefused;
  }

  // The target folder and its parents.
  fs::Folder root;
  std::string opened = fs::CreateAndOpenFolder(to_dir, root);
  if (!opened.empty()) {
    Complain("extract", "%s", opened.c_str());
    return kExitRefused;
  }

  // Each file is written new under a temporary name and renamed over its
  // name: a file already there may have other hard links, which writing into
  // it would change too, and a symbolic link there is replaced, not followed.
  // The folder a file is written into: the root itself (not owned here) or
  // one of its subfolders (opened for that file).
  fs::Handle out_fd = fs::kNoHandle;
  fs::Folder dir;
  bool dir_open = false, dir_owned = false;
  std::string current, temp_name, temp_path, final_name;
  unsigned temp_serial = 0;
  auto close_dir = [&] {
    if (dir_owned) fs::CloseFolder(dir);
    dir_open = dir_owned = false;
  };
  auto drop_temp = [&] {
    if (out_fd != fs::kNoHandle) fs::Close(out_fd);
    if (dir_open) {
      fs::RemoveIn(dir_owned ? dir : root, temp_name);
      close_dir();
    }
    DropPendingTemp(temp_path);
    out_fd = fs::kNoHandle;
  };
  Sink write_sink;
  write_sink.begin = [&](const std::u16string& name, uint64_t) -> std::string {
    std::string utf8;
    Utf16ToUtf8(name, utf8);  // checked in the first pass
    current = utf8;
    std::vector<std::string> components;
    size_t start = 0;
    for (size_t bs = utf8.find('\\'); bs != std::string::npos; bs = utf8.find('\\', start)) {
      components.push_back(utf8.substr(start, bs - start));
      start = bs + 1;
    }
    components.push_back(utf8.substr(start));
    std::string why = OpenFolderChain(root, components, components.size() - 1, dir);
    if (!why.empty()) return "'" + current + "': " + why;
    dir_open = true;
    dir_owned = components.size() > 1;
    const fs::Folder& in = dir_owned ? dir : root;
    final_name = components.back();
    // A name that something already has is skipped.
    fs::Entry taken;
    do {
      temp_name = ".bundle-extract-" + std::to_string(fs::ProcessId()) + "-" + std::to_string(++temp_serial) + ".tmp";
      why = fs::CreateIn(in, temp_name, out_fd);
    } while (!why.empty() && fs::Examine(in.path + "/" + temp_name, taken).empty() &&
             (taken.kind != fs::Kind::kMissing || taken.link));
    if (!why.empty()) {
      close_dir();
      return "cannot create '" + current + "': " + why;
    }
    temp_path = in.path + "/" + temp_name;
    AddPendingTemp(temp_path);
    return "";
  };
  write_sink.content = [&](const uint8_t* p, size_t n) -> std::string {
    std::string why = fs::WriteAll(out_fd, p, n);
    return why.empty() ? "" : "cannot write '" + current + "': " + why;
  };
  write_sink.end = [&]() -> std::string {
    std::string why = fs::Close(out_fd);
    out_fd = fs::kNoHandle;
    if (!why.empty()) return "cannot write '" + current + "': " + why;
    bool is_folder = false;
    why = fs::RenameIn(dir_owned ? dir : root, temp_name, final_name, &is_folder);
    if (!why.empty())
      return is_folder ? "'" + current + "' is a folder in the target; remove it or extract elsewhere"
                       : "cannot put '" + current + "' in place: " + why;
    close_dir();
    DropPendingTemp(temp_path);
    return "";
  };
  r = WalkRecords(loaded.blob(), loaded.where.length, write_sink, "extract");
  drop_temp();
  fs::CloseFolder(root);
  if (!r.fault.empty()) {
    Complain("extract", "%s", r.fault.c_str());
    return kExitRefused;
  }
  return kExitOk;
}

namespace {

// Every regular file below `dir` (links to files count), as "/"-separated
// paths relative to `top`.
void FilesBelow(const std::string& top, const std::string& relative, std::vector<std::string>& out) {
  std::string path = relative.empty() ? top : top + "/" + relative;
  std::vector<std::string> names;
  if (!fs::ListFolder(path, names).empty()) return;
  for (const auto& name : names) {
    std::string rel = relative.empty() ? name : relative + "/" + name;
    fs::Entry info;
    if (!fs::Examine(top + "/" + rel, info).empty()) continue;
    if (info.kind == fs::Kind::kFolder) FilesBelow(top, rel, out);
    else if (info.kind == fs::Kind::kFile) out.push_back(rel);
  }
}

// Compares the records with the files below `dir`, byte for byte.
struct Comparison {
  std::string dir;
  std::vector<std::string> differences;
  std::vector<std::string> names;  // "/"-separated, as on disk
  std::string current;
  fs::Handle fd = fs::kNoHandle;
  bool same = true;
  std::vector<uint8_t> buffer;

  std::string Begin(const std::u16string& name, uint64_t size) {
    std::string utf8;
    Utf16ToUtf8(name, utf8);
    for (char& c : utf8)
      if (c == '\\') c = '/';
    current = utf8;
    names.push_back(utf8);
    same = true;
    bool regular = false;
    uint64_t on_disk = 0;
    if (!fs::OpenForReading(dir + "/" + utf8, fd).empty() || !fs::SizeOf(fd, regular, on_disk).empty() || !regular) {
      differences.push_back("'" + DisplayPath(utf8) + "' is missing from the folder");
      if (fd != fs::kNoHandle) fs::Close(fd);
      fd = fs::kNoHandle;
    } else if (on_disk != size) {
      differences.push_back("'" + DisplayPath(utf8) + "' has " + std::to_string(size) + " bytes in the executable, " +
                            std::to_string(on_disk) + " in the folder");
      fs::Close(fd);
      fd = fs::kNoHandle;
    }
    return "";
  }
  std::string Content(const uint8_t* p, size_t n) {
    if (fd == fs::kNoHandle || !same) return "";
    buffer.resize(n);
    size_t got = 0;
    while (got < n) {
      size_t r = 0;
      if (!fs::Read(fd, buffer.data() + got, n - got, &r).empty() || r == 0) break;
      got += r;
    }
    if (got != n || memcmp(buffer.data(), p, n) != 0) same = false;
    return "";
  }
  std::string End() {
    if (fd != fs::kNoHandle) {
      if (!same) differences.push_back("'" + DisplayPath(current) + "' differs in content");
      fs::Close(fd);
      fd = fs::kNoHandle;
    }
    return "";
  }
};

}  // namespace

int VerifyCommand(const std::string& path, const std::string& against) {
  Loaded loaded;
  if (!Load("verify", path, loaded)) return kExitRefused;
  const uint8_t* blob = loaded.blob();
  size_t length = loaded.where.length;
  auto report = [&](const std::string& fault) {
    Complain("verify", "FAULT: %s", fault.c_str());
    return kExitRefused;
  };
  if (length < kBundleMagicSize + kFrameHeaderSize + 3 + kBundleSeparatorSize + kBundleTrailerSize)
    return report("the blob is too short to hold a frame");
  std::string header_fault = FrameHeaderFault(blob + kBundleMagicSize);
  if (!header_fault.empty()) return report(header_fault);

  // Names are judged as they come (what is kept of them is bounded:
  // NameList); the first fault ends the reading.
  NameList names;
  Comparison compare;
  compare.dir = against;
  bool comparing = !against.empty();
  Sink sink;
  sink.begin = [&](const std::u16string& name, uint64_t size) {
    std::vector<std::string> faults;
    if (names.Add(name, faults, 1)) return faults[0];
    return comparing ? compare.Begin(name, size) : std::string();
  };
  sink.content = [&](const uint8_t* p, size_t n) { return comparing ? compare.Content(p, n) : std::string(); };
  sink.end = [&] { return comparing ? compare.End() : std::string(); };
  WalkResult r = WalkRecords(blob, length, sink, "verify");
  compare.End();
  if (!r.fault.empty()) return report(r.fault);
  if (r.frame_end == 0) return report("the zstd frame does not end");
  size_t separator = length - kBundleTrailerSize - kBundleSeparatorSize;
  if (r.frame_end != separator)
    return report("the frame ends at offset " + std::to_string(r.frame_end) + ", expected " +
                  std::to_string(separator) + " (right before the separator)");
  if (blob[separator] != 0 || blob[separator + 1] != 0) return report("the two separator bytes are not zero");
  uint64_t trailer = LittleEndian64(blob + length - kBundleTrailerSize);
  if (trailer != length - kBundleTrailerSize)
    return report("the trailer holds " + std::to_string(trailer) + ", expected " +
                  std::to_string(length - kBundleTrailerSize));
  Print("OK: %llu %s, %llu content bytes, blob of %llu bytes%s\n", static_cast<unsigned long long>(r.records),
         r.records == 1 ? "file" : "files", static_cast<unsigned long long>(r.content_bytes), static_cast<unsigned long long>(length),
         loaded.where.in_executable ? " in the executable" : "");
  if (loaded.where.in_executable) {
    LauncherMode mode = LauncherModeOf(loaded.file, loaded.where);
    if (mode.name == "cached")
      Print("mode: cached, file alignment %u; unpacks once into %s (list of its files beside it, in %s.files)\n",
             mode.file_alignment, DisplayText(mode.folder_template).c_str(),
             DisplayText(mode.folder_template).c_str());
    else
      Print("mode: %s, file alignment %u; unpacks into a fresh folder each run and deletes it at the end\n",
             DisplayText(mode.name).c_str(), mode.file_alignment);
    PeImage pe;
    uint32_t certificates = ReadPeImage(loaded.file, pe).empty() ? pe.directories[4].size : 0;
    if (certificates)
      Print("signature: present (a certificate table of %u bytes); a signature tool such as osslsigncode checks it\n",
             certificates);
    else
      Print("signature: none\n");
  }
  if (!comparing) {
    Print("This checks the structure and that everything decodes, not the content: the format carries no\n"
           "checksum. Signing the executable is what protects its content; --against DIR compares it with\n"
           "the folder it was built from.\n");
    return kExitOk;
  }
  std::vector<std::string> on_disk;
  FilesBelow(against, "", on_disk);
  std::set<std::string> packed(compare.names.begin(), compare.names.end());
  for (const auto& f : on_disk)
    if (!packed.count(f)) compare.differences.push_back("'" + DisplayPath(f) + "' is in the folder but not packed");
  if (compare.differences.empty()) {
    if (r.records == 1)
      Print("against '%s': its one file identical\n", DisplayPath(against).c_str());
    else
      Print("against '%s': all %llu files identical\n", DisplayPath(against).c_str(),
             static_cast<unsigned long long>(r.records));
    return kExitOk;
  }
  for (const auto& d : compare.differences)
    Complain("verify", "against '%s': %s", DisplayPath(against).c_str(), d.c_str());
  return kExitRefused;
}

}  // namespace bundle
