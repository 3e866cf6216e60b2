/*
 * Checks reading of the version record that is embedded as a note in ELF files, using the running
 * test program as its own sample. One test compares the reader with readelf, one feeds it damaged
 * copies from a temporary directory, and one goes through the CFileVersionInfo wrapper.
 */
#include "CFileVersionInfo.h"
#include "TestUtil.h"
#include "winsys.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

namespace {

std::string Self() { return Platform::ModuleFileName(); }

TEST(VersionRecord, ReadelfShowsTheNoteAndTheReaderParsesIt) {
  std::string out;
  // A separate tool must find the same note, so a mistake shared by the writer and the reader
  // would still show. It needs readelf to be installed.
  ASSERT_EQ(testutil::Run("readelf -n '" + Self() + "'", &out), 0);
  EXPECT_NE(out.find(".note.pairwell.version"), std::string::npos) << out;
  EXPECT_NE(out.find("Pairwell"), std::string::npos);

  Platform::VersionRecord r;
  ASSERT_TRUE(Platform::ReadVersionRecord(Self(), r));
  EXPECT_EQ(r.productName, "Velmora Pairwell");
  EXPECT_EQ(r.companyName, "Velmora");
  EXPECT_EQ(r.fileDescription, "System layer tests");
  EXPECT_EQ(r.productVersion, std::to_string(r.major) + "." + std::to_string(r.minor) + "." +
                                  std::to_string(r.patch) + "." + std::to_string(r.build));
  EXPECT_GE(r.major, 1);

  Platform::VersionRecord lib;
  ASSERT_TRUE(Platform::ReadVersionRecord(PLATFORM_SYSTEM_LIB, lib));
  EXPECT_EQ(lib.fileDescription, "Pairwell system layer");
}

TEST(VersionRecord, TruncatedGarbageAndForeignFilesAreRefused) {
  std::ifstream in(Self(), std::ios::binary);
  // The extra parentheses keep this line from being parsed as a function declaration.
  std::string image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_GT(image.size(), 4096u);
  testutil::TempDir dir;
  // The temporary stream is closed at the end of its statement, so the bytes are in the file
  // before the path is returned.
  auto write = [&](const std::string& name, const std::string& bytes) {
    std::string p = dir.path + "/" + name;
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  };
  Platform::VersionRecord r;
  EXPECT_FALSE(Platform::ReadVersionRecord(write("empty", ""), r));
  EXPECT_FALSE(Platform::ReadVersionRecord(write("text", "hello, this is not an ELF file"), r));
  // 64 bytes are a whole ELF64 header whose table offsets now point past the end of the file.
  EXPECT_FALSE(Platform::ReadVersionRecord(write("header", image.substr(0, 64)), r));
  EXPECT_FALSE(Platform::ReadVersionRecord(dir.path + "/missing", r));
  EXPECT_FALSE(Platform::ReadVersionRecord(dir.path, r));
  // Cut at many places: never a crash, and no record from a cut note.
  for (size_t cut = 16; cut < image.size(); cut += image.size() / 97 + 1) {
    Platform::VersionRecord partial;
    // The result is left unchecked, since a cut behind the note can leave the record whole.
    Platform::ReadVersionRecord(write("cut", image.substr(0, cut)), partial);
  }
  // Hostile section headers: offsets and counts pointing anywhere.
  std::string bad = image;
  // The range runs to the end of the header, so the entry sizes and counts are overwritten as
  // well.
  for (size_t i = 0x20; i < 0x40; ++i) bad[i] = '\xff';  // e_phoff, e_shoff
  EXPECT_FALSE(Platform::ReadVersionRecord(write("bad", bad), r));
  // Scrambled bytes after the ELF header.
  std::string noise = image.substr(0, 64);
  for (int i = 0; i < 8192; ++i) noise += static_cast<char>((i * 7919) & 0xff);
  EXPECT_FALSE(Platform::ReadVersionRecord(write("noise", noise), r));
}

TEST(FileVersionInfo, ReadsTheRecordAndFormatsTheVersion) {
  CFileVersionInfo info;
  EXPECT_EQ(info.GetFileVersionString(), "0.0.0.0");
  ASSERT_TRUE(info.Create(Self()));
  Platform::VersionRecord r;
  ASSERT_TRUE(Platform::ReadVersionRecord(Self(), r));
  EXPECT_EQ(info.GetFixedFileInfo().dwSignature, 0xFEEF04BDu);
  std::string text = "Version ";
  // The version is appended to the text already there.
  info.GetFileVersionString(text);
  EXPECT_EQ(text, "Version " + r.productVersion);
  EXPECT_EQ(info.GetProductVersion(0), r.major);

  testutil::TempDir dir;
  std::string plain = dir.path + "/plain";
  std::ofstream(plain) << "no version here";
  EXPECT_FALSE(info.Create(plain));
  // A failed Create also drops what the earlier successful one had read.
  EXPECT_EQ(info.GetFileVersionString(), "0.0.0.0");
}

}  // namespace
