// The packer's size limits on its own code: the values the documentation
// gives, sizes computed in 64 bits for blobs past 4 GiB, and a refused
// build that writes nothing. No gigabytes are written: the blob is a size.
#include <gtest/gtest.h>

#include "bundle_tool.h"
#include "exe/launcher_write.h"

namespace bundle {
namespace {

TEST(SizeLimits, AreTheDocumentedValues) {
  // docs/packing.md: an image below 1.75 GiB, one file below 4 GiB.
  EXPECT_EQ(kMaxImageSize, 0x70000000u);
  EXPECT_EQ(kMaxExecutableFileSize, uint64_t{1} << 32);
  SizeLimits limits;
  EXPECT_EQ(limits.image, kMaxImageSize);
  EXPECT_EQ(limits.file, kMaxExecutableFileSize);
}

// A default GUI launcher's build with the product's resources and a blob
// of `blob_size` bytes that must never be read.
struct Build {
  LauncherImage image;
  LauncherBuild build;
  bool read = false;
  explicit Build(uint64_t blob_size) {
    EXPECT_EQ(EmbeddedLauncherImage(false, false, false, image), "");
    ResourceTexts texts;
    texts.product = "Big";
    texts.version = "1.0.0";
    EXPECT_EQ(LauncherResources(texts, build.resources), "");
    build.company = build.product = "Big";
    build.version = "1.0.0";
    build.folder_template = "{TEMP}\\big_{RANDOM}";
    build.blob_size = blob_size;
    build.blob = [this](const std::function<std::string(const uint8_t*, size_t)>&) {
      read = true;
      return std::string("read");
    };
  }
};

TEST(SizeLimits, SizesOfBlobsPastFourGiBAreNotCut) {
  for (uint64_t blob : {uint64_t{0x6FFF0000}, uint64_t{0xFFFFFFFF}, uint64_t{1} << 32, uint64_t{5} << 30}) {
    Build b(blob);
    LauncherSizes sizes;
    ASSERT_EQ(ComputeLauncherSizes(b.image, b.build, sizes), "");
    // The image holds the code before the blob and the sections after it:
    // a little more than the blob, never a wrapped-around 32-bit value.
    EXPECT_GT(sizes.image, blob) << blob;
    EXPECT_LT(sizes.image - blob, uint64_t{4} << 20) << blob;
    EXPECT_GT(sizes.file, blob) << blob;
    EXPECT_LE(sizes.file, sizes.image) << blob;
    std::string fault = LauncherSizesFault(sizes, blob, SizeLimits{});
    EXPECT_NE(fault.find(std::to_string(sizes.image) + " bytes"), std::string::npos) << fault;
    EXPECT_NE(fault.find(std::to_string(kMaxImageSize) + " bytes"), std::string::npos) << fault;
  }
}

TEST(SizeLimits, TheImageLimitIsExclusive) {
  Build b(0x60000000);
  LauncherSizes sizes;
  ASSERT_EQ(ComputeLauncherSizes(b.image, b.build, sizes), "");
  EXPECT_EQ(LauncherSizesFault(sizes, b.build.blob_size, SizeLimits{sizes.image + 1, kMaxExecutableFileSize}), "");
  EXPECT_NE(LauncherSizesFault(sizes, b.build.blob_size, SizeLimits{sizes.image, kMaxExecutableFileSize}), "");
  EXPECT_EQ(LauncherSizesFault(sizes, b.build.blob_size, SizeLimits{kMaxImageSize, sizes.file + 1}), "");
  std::string fault = LauncherSizesFault(sizes, b.build.blob_size, SizeLimits{kMaxImageSize, sizes.file});
  EXPECT_NE(fault.find(std::to_string(sizes.file) + " bytes"), std::string::npos) << fault;
}

TEST(SizeLimits, ARefusedBuildWritesNothing) {
  for (uint64_t blob : {uint64_t{kMaxImageSize}, uint64_t{5} << 30}) {
    Build b(blob);
    uint64_t written = 0;
    ImageSink sink;
    sink.append = [&](const uint8_t*, size_t n) { return written += n, std::string(); };
    sink.patch = [&](uint64_t, const uint8_t*, size_t n) { return written += n, std::string(); };
    std::string fault = WriteLauncher(b.image, b.build, sink);
    EXPECT_NE(fault.find("must stay below"), std::string::npos) << fault;
    EXPECT_EQ(written, 0u);
    EXPECT_FALSE(b.read);
  }
}

}  // namespace
}  // namespace bundle
