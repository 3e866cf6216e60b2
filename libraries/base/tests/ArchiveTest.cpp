#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <vector>

#include "VmMemoryArchive.h"

// No test here needs a large block: a reader that sizes a string from a
// damaged count before checking it fails loudly instead of quietly taking
// gigabytes.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t n) {
  if (n > (64u << 20)) throw std::bad_alloc();
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace {

std::vector<BYTE> Bytes(const VmMemoryBuffer& b) { return std::vector<BYTE>(b.GetData(), b.GetData() + b.GetSize()); }

// An archive holding exactly the given bytes, cursor at the start.
CRefCountPtr<VmMemoryArchive> ArchiveOf(const std::vector<BYTE>& bytes) {
  CRefCountPtr<VmMemoryArchive> ar = new VmMemoryArchive;
  if (!bytes.empty()) ar->WriteRaw(bytes.data(), static_cast<DWORD>(bytes.size()));
  ar->Rewind();
  return ar;
}

std::filesystem::path TempDir() {
  char tmpl[] = "/tmp/vmbase_archive_XXXXXX";
  return std::filesystem::path(mkdtemp(tmpl));
}

}  // namespace

TEST(VmMemoryArchive, ItemByteForms) {
  GUID g = {0x04030201, 0x0605, 0x0807, {9, 10, 11, 12, 13, 14, 15, 16}};
  struct Case {
    const char* name;
    std::function<void(VmMemoryArchive&)> write;
    std::vector<BYTE> bytes;
  } cases[] = {
      {"string abc", [](VmMemoryArchive& a) { a.WriteStringA("abc"); }, {1, 3, 0, 0, 0, 'a', 'b', 'c'}},
      {"empty string", [](VmMemoryArchive& a) { a.WriteStringA(""); }, {1, 0, 0, 0, 0}},
      {"int 5", [](VmMemoryArchive& a) { a.WriteInt(5); }, {4, 0, 0, 0, 5, 0, 0, 0}},
      {"negative int", [](VmMemoryArchive& a) { a.WriteInt(-2); }, {4, 0, 0, 0, 0xFE, 0xFF, 0xFF, 0xFF}},
      {"flag", [](VmMemoryArchive& a) { a.WriteBool(true); }, {1, 0, 0, 0, 1}},
      {"wide string", [](VmMemoryArchive& a) { a.WriteStringW(u"h\u00e9"); }, {1, 2, 0, 0, 0, 'h', 0, 0xE9, 0}},
      {"path", [](VmMemoryArchive& a) { a.WritePath(VmFsPath("/a")); }, {1, 2, 0, 0, 0, '/', 'a'}},
      {"guid",
       [&](VmMemoryArchive& a) { a.WriteGuid(VmGuid(g)); },
       {4, 0, 0, 0, 1, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}},
  };
  for (const Case& c : cases) {
    VmMemoryArchive ar;
    c.write(ar);
    EXPECT_EQ(Bytes(ar), c.bytes) << c.name;
    EXPECT_EQ(ar.GetPosition(), ar.GetSize()) << c.name;
  }
}

TEST(VmMemoryArchive, GrowthFollowsStepAndGreaterOrEqualRule) {
  VmMemoryArchive a;
  a.WriteStringA("abc");
  EXPECT_EQ(a.GetSize(), 8u);
  EXPECT_EQ(a.GetCapacity(), 256u);

  VmMemoryArchive b;
  std::vector<BYTE> raw(300, 7);
  b.WriteRaw(raw.data(), 300);
  EXPECT_EQ(b.GetCapacity(), 300u);
  // Exactly the room left still grows: one spare byte always remains.
  VmMemoryArchive c;
  c.WriteRaw(raw.data(), 10);
  DWORD cap = c.GetCapacity();
  c.WriteRaw(raw.data(), cap - c.GetPosition());
  EXPECT_GT(c.GetCapacity(), cap);
  EXPECT_EQ(c.GetSize(), cap);
}

TEST(VmMemoryArchive, ManySmallWritesGrowTheBufferGeometrically) {
  VmMemoryArchive ar;
  const BYTE piece[16] = {};
  int grows = 0;
  for (int k = 0; k < 65536; ++k) {
    DWORD before = ar.GetCapacity();
    ar.WriteRaw(piece, sizeof(piece));
    grows += ar.GetCapacity() != before ? 1 : 0;
  }
  EXPECT_EQ(1u << 20, ar.GetSize());
  // By the step alone it would have grown 4,096 times, each a copy of all.
  EXPECT_LT(grows, 40);
}

TEST(VmMemoryArchive, RoundTripOfEveryItem) {
  VmMemoryArchive ar;
  VmGuid g;
  ar.WriteInt(-7).WriteBool(true).WriteStringA("text").WriteStringW(u"wide").WriteInt64(1LL << 40).WriteGuid(g);
  ar.Rewind();
  int32_t i = 0;
  bool b = false;
  std::string s;
  std::u16string w;
  int64_t l = 0;
  VmGuid g2(VmGuid::Null);
  ar.ReadInt(i).ReadBool(b).ReadStringA(s).ReadStringW(w).ReadInt64(l).ReadGuid(g2);
  EXPECT_EQ(i, -7);
  EXPECT_TRUE(b);
  EXPECT_EQ(s, "text");
  EXPECT_EQ(w, u"wide");
  EXPECT_EQ(l, 1LL << 40);
  EXPECT_EQ(g2, g);
  EXPECT_EQ(ar.GetLeft(), 0u);
}

TEST(VmMemoryArchive, StringReadRules) {
  struct Case {
    const char* name;
    std::vector<BYTE> bytes;
    std::string before;
    std::string after;
    DWORD cursor;
  } cases[] = {
      {"count 0 keeps old text", {1, 0, 0, 0, 0}, "old", "old", 5},
      {"negative count keeps old text", {1, 0xFF, 0xFF, 0xFF, 0xFF, 'x'}, "old", "old", 5},
      {"bad marker stops after it", {2, 3, 0, 0, 0, 'a', 'b', 'c'}, "old", "old", 1},
      {"no room for the count", {1, 3, 0}, "old", "old", 1},
      {"count beyond the data: nothing copied, old text cut", {1, 2, 0, 0, 0, 'x'}, "older", "ol", 5},
      {"hostile count never allocates", {1, 0xFF, 0xFF, 0xFF, 0x7F, 'x'}, "old", "old", 5},
      {"NUL inside cuts the text", {1, 3, 0, 0, 0, 'a', 0, 'c'}, "", "a", 8},
      {"empty buffer does nothing", {}, "old", "old", 0},
  };
  for (const Case& c : cases) {
    auto ar = ArchiveOf(c.bytes);
    std::string s = c.before;
    ar->ReadStringA(s);
    EXPECT_EQ(s, c.after) << c.name;
    EXPECT_EQ(ar->GetPosition(), c.cursor) << c.name;
  }
}

TEST(VmMemoryArchive, WideStringHostileCountIsCheckedIn64Bits) {
  // 0x7FFFFFFF code units would be almost 4 GiB: must be refused, not sized.
  auto ar = ArchiveOf({1, 0xFF, 0xFF, 0xFF, 0x7F, 'a', 0});
  std::u16string w = u"keep";
  ar->ReadStringW(w);
  EXPECT_EQ(w, u"keep");
  EXPECT_EQ(ar->GetPosition(), 5u);
  // 0x80000001 * 2 wraps to 2 in 32 bits; as a negative count it is refused.
  auto ar2 = ArchiveOf({1, 0x01, 0x00, 0x00, 0x80, 'a', 0});
  ar2->ReadStringW(w);
  EXPECT_EQ(w, u"keep");
}

TEST(VmMemoryArchive, ValueItemReadRules) {
  // Three bytes left: nothing happens, cursor stays.
  {
    auto ar = ArchiveOf({4, 0, 0});
    int32_t v = 42;
    ar->ReadInt(v);
    EXPECT_EQ(v, 42);
    EXPECT_EQ(ar->GetPosition(), 0u);
  }
  // Count 4 with only 3 value bytes: unchanged, cursor after the count.
  {
    auto ar = ArchiveOf({4, 0, 0, 0, 1, 2, 3});
    int32_t v = 42;
    ar->ReadInt(v);
    EXPECT_EQ(v, 42);
    EXPECT_EQ(ar->GetPosition(), 4u);
  }
  // A stored count larger than the target never writes past it; the cursor
  // moves past the whole item and the next item reads normally.
  {
    auto ar = ArchiveOf({8, 0, 0, 0, 1, 0, 0, 0, 0xEE, 0xEE, 0xEE, 0xEE, 4, 0, 0, 0, 9, 0, 0, 0});
    struct {
      int32_t v = 0;
      int32_t guard = 0x11111111;
    } t;
    ar->ReadInt(t.v);
    EXPECT_EQ(t.v, 1);
    EXPECT_EQ(t.guard, 0x11111111);
    int32_t next = 0;
    ar->ReadInt(next);
    EXPECT_EQ(next, 9);
  }
  // A hostile count beyond the data leaves the target and stops after it.
  {
    auto ar = ArchiveOf({0xFF, 0xFF, 0xFF, 0x7F, 1, 2, 3, 4});
    int32_t v = 42;
    ar->ReadInt(v);
    EXPECT_EQ(v, 42);
    EXPECT_EQ(ar->GetPosition(), 4u);
  }
}

TEST(VmMemoryArchive, GuidItemIgnoresItsLeadingInteger) {
  std::vector<BYTE> bytes = {4, 0, 0, 0, 7, 0, 0, 0};
  for (int i = 1; i <= 16; ++i) bytes.push_back(static_cast<BYTE>(i));
  auto ar = ArchiveOf(bytes);
  VmGuid g(VmGuid::Null);
  ar->ReadGuid(g);
  EXPECT_EQ(g.ToString(), "{04030201-0605-0807-090A-0B0C0D0E0F10}");
  // Fewer than 16 bytes after the integer: the GUID stays.
  auto shortAr = ArchiveOf({4, 0, 0, 0, 1, 0, 0, 0, 1, 2, 3});
  VmGuid g2(VmGuid::Null);
  shortAr->ReadGuid(g2);
  EXPECT_TRUE(g2.IsNull());
}

TEST(VmMemoryBuffer, FileRoundTripAndFailures) {
  auto dir = TempDir();
  std::string path = (dir / "data.dat").string();
  VmMemoryArchive out;
  out.WriteStringA("settings").WriteInt(3);
  ASSERT_TRUE(out.WriteFile(path));
  VmMemoryArchive in;
  ASSERT_TRUE(in.ReadFile(path));
  EXPECT_EQ(Bytes(in), Bytes(out));
  EXPECT_EQ(in.GetPosition(), 0u);
  // No temporary file is left beside it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), {}), 1);

  std::ofstream(dir / "empty.dat").close();
  EXPECT_FALSE(in.ReadFile((dir / "empty.dat").string()));
  EXPECT_EQ(in.GetSize(), 0u);
  EXPECT_EQ(in.GetData(), nullptr);
  EXPECT_FALSE(in.ReadFile((dir / "missing.dat").string()));
  EXPECT_FALSE(out.WriteFile((dir / "no-such-folder" / "x.dat").string()));
  std::filesystem::remove_all(dir);
}

TEST(VmMemoryBuffer, FailedWriteLeavesTheOldFileIntact) {
  auto dir = TempDir();
  std::string path = (dir / "Settings.dat").string();
  VmMemoryArchive old;
  old.WriteStringA("old contents");
  ASSERT_TRUE(old.WriteFile(path));

  // The file-size limit makes the disk refuse the write part-way.
  VmMemoryArchive big;
  std::vector<BYTE> data(64 * 1024, 'x');
  big.WriteRaw(data.data(), static_cast<DWORD>(data.size()));
  struct rlimit saved;
  getrlimit(RLIMIT_FSIZE, &saved);
  auto oldHandler = signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = saved;
  small.rlim_cur = 4096;
  setrlimit(RLIMIT_FSIZE, &small);
  bool ok = big.WriteFile(path);
  setrlimit(RLIMIT_FSIZE, &saved);
  signal(SIGXFSZ, oldHandler);

  EXPECT_FALSE(ok);
  VmMemoryArchive in;
  ASSERT_TRUE(in.ReadFile(path));
  EXPECT_EQ(Bytes(in), Bytes(old));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), {}), 1);
  std::filesystem::remove_all(dir);
}

// A file archive writes the same bytes as an archive written whole, holds no
// more than a piece or so of them at a time, and leaves the old file as it
// was when it fails or is dropped.
TEST(VmFileArchive, WritesTheSameFileAPieceAtATime) {
  auto dir = TempDir();
  const std::string whole = (dir / "whole.dat").string();
  const std::string piecewise = (dir / "cache.dat").string();
  auto writeItems = [](VmMemoryArchive& ar) {
    ar.WriteInt(1).WriteInt(40000);
    for (int k = 0; k < 40000; ++k) {
      const std::string text = "record " + std::to_string(k);
      // Records put in room made for each, as the large writers do.
      BYTE* at = ar.MakeRoom(VmMemoryArchive::kIntSize + VmMemoryArchive::StringASize(text.size()));
      at = VmMemoryArchive::PutInt(at, k);
      at = VmMemoryArchive::PutStringA(at, text);
      ar.Advance(static_cast<DWORD>(at - ar.GetCursor()));
      ar.WriteInt64(int64_t(k) << 33).WriteBool(k % 3 == 0);
    }
    std::vector<BYTE> large(3 * VmFileArchive::kPiece + 17, 0xA5);
    ar.WriteRaw(large.data(), static_cast<DWORD>(large.size()));
    ar.WriteStringA("end");
  };
  VmMemoryArchive reference;
  writeItems(reference);
  ASSERT_TRUE(reference.WriteFile(whole));
  {
    VmFileArchive file(piecewise);
    writeItems(file);
    EXPECT_LE(file.GetCapacity(), 5 * VmFileArchive::kPiece);
    EXPECT_EQ(file.GetTotalSize(), reference.GetSize());
    ASSERT_TRUE(file.Commit());
    EXPECT_FALSE(file.Commit());
  }
  VmMemoryBuffer a, b;
  ASSERT_TRUE(a.ReadFile(whole));
  ASSERT_TRUE(b.ReadFile(piecewise));
  EXPECT_TRUE(Bytes(a) == Bytes(b));
  std::filesystem::remove_all(dir);
}

TEST(VmFileArchive, TheOldFileStaysWhenTheWriteFailsOrIsDropped) {
  struct Case {
    const char* name;
    bool limitFileSize;  // the disk refuses the write part-way
    bool commit;
  };
  const Case cases[] = {{"refused by the disk", true, true}, {"dropped uncommitted", false, false}};
  for (const Case& c : cases) {
    auto dir = TempDir();
    const std::string path = (dir / "cache.dat").string();
    VmMemoryArchive old;
    old.WriteStringA("old contents");
    ASSERT_TRUE(old.WriteFile(path));
    std::vector<BYTE> data(3 * VmFileArchive::kPiece, 'x');
    struct rlimit saved;
    getrlimit(RLIMIT_FSIZE, &saved);
    auto oldHandler = signal(SIGXFSZ, SIG_IGN);
    if (c.limitFileSize) {
      struct rlimit small = saved;
      small.rlim_cur = 4096;
      setrlimit(RLIMIT_FSIZE, &small);
    }
    bool ok = false;
    {
      VmFileArchive file(path);
      file.WriteRaw(data.data(), static_cast<DWORD>(data.size()));
      file.WriteRaw(data.data(), static_cast<DWORD>(data.size()));
      EXPECT_LE(file.GetCapacity(), 5 * VmFileArchive::kPiece) << c.name;
      if (c.commit) ok = file.Commit();
    }
    setrlimit(RLIMIT_FSIZE, &saved);
    signal(SIGXFSZ, oldHandler);
    EXPECT_FALSE(ok) << c.name;
    VmMemoryArchive in;
    ASSERT_TRUE(in.ReadFile(path)) << c.name;
    EXPECT_EQ(Bytes(in), Bytes(old)) << c.name;
    // No temporary file is left beside it.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), {}), 1) << c.name;
    std::filesystem::remove_all(dir);
  }
}
