/*
 * Exercises the compound-file storage and the global-memory lock bytes through their public calls.
 * MakeImage builds a docfile in memory and hands out its bytes, and OpenImage opens a fresh copy
 * of such bytes, so what a test reads back comes from the written form and not from the writer's
 * state. WriteStream and ReadStream move whole strings in and out of named streams. The roots made
 * here are transacted, so a test has to call Commit before it expects elements in the lock bytes
 * or the file. The tests on real files also run olefile under Python as a second reader, so they
 * need /usr/bin/python3 with that module.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "olestorage.h"

namespace {

using Bytes = std::vector<BYTE>;

// Widens byte by byte without decoding, so it is right for ASCII names only: where char is signed,
// the byte 0xE9 would become 0xFFE9.
std::u16string W(const char* s) {
  std::u16string r;
  while (*s) r.push_back(static_cast<char16_t>(*s++));
  return r;
}

// Reads from offset 0 until a call fails or gives no bytes. The offset moves by what was got, not
// by chunk, so a short read loses nothing. A failure ends the loop just as the end does; callers
// see only the bytes read up to there.
Bytes ReadAllChunked(ILockBytes* lb, ULONG chunk, std::vector<ULONG>* sizes = nullptr) {
  Bytes out;
  std::vector<BYTE> buf(chunk);
  ULARGE_INTEGER off;
  off.QuadPart = 0;
  for (;;) {
    std::fill(buf.begin(), buf.end(), 0);
    ULONG got = 0;
    HRESULT hr = lb->ReadAt(off, buf.data(), chunk, &got);
    // Noted before the end test, so the closing call with zero bytes is in the list too.
    if (sizes) sizes->push_back(got);
    off.QuadPart += got;
    if (FAILED(hr) || got == 0) break;
    out.insert(out.end(), buf.begin(), buf.begin() + got);
  }
  return out;
}

// Returns void because the ASSERT macros need it. A failed one leaves only this helper, and the
// calling test runs on. STGM_CREATE replaces a stream that already has the name.
void WriteStream(IStorage* stg, const char* name, const std::string& data) {
  IStream* s = nullptr;
  ASSERT_EQ(S_OK, stg->CreateStream(W(name).c_str(), STGM_CREATE | STGM_READWRITE | STGM_SHARE_EXCLUSIVE, 0, 0, &s));
  ULONG put = 0;
  ASSERT_EQ(S_OK, s->Write(data.data(), static_cast<ULONG>(data.size()), &put));
  EXPECT_EQ(data.size(), put);
  s->Release();
}

// Gives "<missing>" for any failure to open, so a test can tell an absent stream from an empty
// one, which gives "". A read that fails midway ends the loop and yields the bytes so far; the
// test of damaged images depends on getting back from here whatever the chain looks like.
std::string ReadStream(IStorage* stg, const char* name) {
  IStream* s = nullptr;
  if (FAILED(stg->OpenStream(W(name).c_str(), nullptr, STGM_READ | STGM_SHARE_EXCLUSIVE, 0, &s))) return "<missing>";
  std::string out;
  char buf[1000];
  ULONG got = 0;
  while (SUCCEEDED(s->Read(buf, sizeof(buf), &got)) && got > 0) out.append(buf, got);
  s->Release();
  return out;
}

// In text form this is 00020D0B-0000-0000-C000-000000000046, the string the olefile checks compare
// with. Change both together.
constexpr CLSID kClass = {0x00020D0B, 0, 0, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};

// The storage holding a '/'-separated stream path's last name, opened from
// root one storage at a time; when writing, missing storages are made and
// every one passed is given kClass. path is left holding the stream's own
// name. Null when a storage cannot be opened or made.
IStorage* HolderOf(IStorage* root, std::string& path, bool writing) {
  IStorage* at = root;
  // This extra reference lets the loop release at on each step, root included. It also means the
  // caller releases the result in every case, even for a path without a slash, where the result is
  // root itself.
  at->AddRef();
  // For "x/y/big" the first pass opens x and leaves "y/big", the second opens y and leaves "big",
  // and then no slash is found.
  for (size_t slash; (slash = path.find('/')) != std::string::npos; path = path.substr(slash + 1)) {
    IStorage* sub = nullptr;
    std::u16string name = W(path.substr(0, slash).c_str());
    const DWORD mode = (writing ? STGM_READWRITE : STGM_READ) | STGM_SHARE_EXCLUSIVE;
    // Opening is tried before creating. With STGM_CREATE straight away, the x made for
    // "x/y/z/deep" would be replaced by an empty one when "x/y/big" comes along.
    if (FAILED(at->OpenStorage(name.c_str(), nullptr, mode, nullptr, 0, &sub)) &&
        (!writing || FAILED(at->CreateStorage(name.c_str(), STGM_CREATE | mode, 0, 0, &sub))))
      sub = nullptr;
    // The parent goes before sub is used, so a substorage has to stay usable on its own reference.
    at->Release();
    if (!sub) return nullptr;
    if (writing) sub->SetClass(kClass);
    at = sub;
  }
  return at;
}

// Builds a small docfile in memory and returns its committed bytes.
Bytes MakeImage() {
  // A null handle makes the lock bytes allocate their own memory, and TRUE frees that memory with
  // their last release.
  ILockBytes* lb = nullptr;
  EXPECT_EQ(S_OK, CreateILockBytesOnHGlobal(nullptr, TRUE, &lb));
  IStorage* root = nullptr;
  EXPECT_EQ(S_OK, StgCreateDocfileOnILockBytes(lb, STGM_TRANSACTED | STGM_CREATE | STGM_READWRITE, 0, &root));
  EXPECT_EQ(S_OK, WriteClassStg(root, kClass));
  // The two sizes take different ways into the file: 5 bytes are below the 4096-byte limit and go
  // into the short-stream area, while 10003 bytes get a sector chain of their own.
  // DamagedImagesAreRefused looks for the entry named "big", so keep that name.
  WriteStream(root, "small", "hello");
  WriteStream(root, "big", std::string(10000, 'x') + "end");
  IStorage* sub = nullptr;
  EXPECT_EQ(S_OK, root->CreateStorage(W("sub").c_str(), STGM_CREATE | STGM_READWRITE | STGM_SHARE_EXCLUSIVE, 0, 0, &sub));
  WriteStream(sub, "inner", "nested");
  IStorage* empty = nullptr;
  EXPECT_EQ(S_OK, sub->CreateStorage(W("empty").c_str(), STGM_CREATE | STGM_READWRITE | STGM_SHARE_EXCLUSIVE, 0, 0, &empty));
  empty->Release();
  sub->Release();
  // The substorages were opened without STGM_TRANSACTED, so their contents are already part of the
  // root's pending changes and this one commit writes the whole tree.
  EXPECT_EQ(S_OK, root->Commit(STGC_DEFAULT));
  root->Release();
  Bytes bytes = ReadAllChunked(lb, 16384);
  lb->Release();
  return bytes;
}

// Copies the bytes into a new movable block that the lock bytes own. The caller gets the lock
// bytes through keep only when the open succeeded, and then has to release them. Otherwise the
// reference is dropped here and the opened storage lives on its own.
HRESULT OpenImage(const Bytes& bytes, IStorage** root, ILockBytes** keep = nullptr) {
  HGLOBAL h = GlobalAlloc(GMEM_MOVEABLE, bytes.size());
  if (!h) return E_OUTOFMEMORY;
  // An empty image has nothing to copy, and data() of an empty vector may be null, so memcpy is
  // not called for it.
  if (!bytes.empty()) {
    void* p = GlobalLock(h);
    std::memcpy(p, bytes.data(), bytes.size());
    GlobalUnlock(h);
  }
  ILockBytes* lb = nullptr;
  HRESULT hr = CreateILockBytesOnHGlobal(h, TRUE, &lb);
  if (FAILED(hr)) return hr;
  // STGM_READ is zero, so a mode of only STGM_SHARE_EXCLUSIVE opens the root for reading.
  hr = StgOpenStorageOnILockBytes(lb, nullptr, STGM_SHARE_EXCLUSIVE, nullptr, 0, root);
  if (keep && SUCCEEDED(hr)) *keep = lb;
  else lb->Release();
  return hr;
}

TEST(OleStorage, ImageRoundTripKeepsStreamsStoragesAndClass) {
  Bytes bytes = MakeImage();
  ASSERT_GE(bytes.size(), 512u);
  IStorage* root = nullptr;
  ASSERT_EQ(S_OK, OpenImage(bytes, &root));
  CLSID id{};
  ASSERT_EQ(S_OK, ReadClassStg(root, &id));
  EXPECT_TRUE(id == kClass);
  EXPECT_EQ("hello", ReadStream(root, "small"));
  EXPECT_EQ(std::string(10000, 'x') + "end", ReadStream(root, "big"));
  EXPECT_EQ("hello", ReadStream(root, "SMALL")) << "names compare without case";
  IStorage* sub = nullptr;
  ASSERT_EQ(S_OK, root->OpenStorage(W("sub").c_str(), nullptr, STGM_READ | STGM_SHARE_EXCLUSIVE, nullptr, 0, &sub));
  EXPECT_EQ("nested", ReadStream(sub, "inner"));
  IEnumSTATSTG* e = nullptr;
  ASSERT_EQ(S_OK, sub->EnumElements(0, nullptr, 0, &e));
  STATSTG st[4];
  ULONG n = 0;
  // Four are asked for and two exist, the stream "inner" and the storage "empty", so the call
  // reports S_FALSE and still fills two entries.
  EXPECT_EQ(S_FALSE, e->Next(4, st, &n));
  ASSERT_EQ(2u, n);
  int storages = 0;
  for (ULONG i = 0; i < n; ++i) {
    storages += st[i].type == STGTY_STORAGE;
    // Each name handed out by Next belongs to the caller and is given back with std::free here.
    std::free(st[i].pwcsName);
  }
  EXPECT_EQ(1, storages);
  e->Release();
  // Opened for reading: no writes.
  IStream* s = nullptr;
  EXPECT_EQ(STG_E_ACCESSDENIED, sub->CreateStream(W("new").c_str(), STGM_CREATE | STGM_READWRITE, 0, 0, &s));
  sub->Release();
  root->Release();
}

TEST(OleStorage, TransactedRootWritesNothingUntilCommitAndRevertGoesBack) {
  ILockBytes* lb = nullptr;
  ASSERT_EQ(S_OK, CreateILockBytesOnHGlobal(nullptr, TRUE, &lb));
  IStorage* root = nullptr;
  ASSERT_EQ(S_OK, StgCreateDocfileOnILockBytes(lb, STGM_TRANSACTED | STGM_CREATE | STGM_READWRITE, 0, &root));
  WriteStream(root, "a", "first");
  ASSERT_EQ(S_OK, root->Commit(STGC_DEFAULT));
  Bytes committed = ReadAllChunked(lb, 4096);
  WriteStream(root, "b", "uncommitted");
  // The whole image is compared, so a write of "b" that touched even one byte of the lock bytes
  // before a commit would show.
  EXPECT_EQ(committed, ReadAllChunked(lb, 4096));
  ASSERT_EQ(S_OK, root->Revert());
  EXPECT_EQ("first", ReadStream(root, "a"));
  EXPECT_EQ("<missing>", ReadStream(root, "b"));
  root->Release();
  lb->Release();
}

// Until its first commit a new docfile's lock bytes hold an empty compound
// file, every time one is made (over old bytes too): it opens with no
// elements, and a revert before any commit comes back to it.
TEST(OleStorage, NewDocfileHoldsAnEmptyFileUntilItsFirstCommit) {
  // Rounds 0 and 1 start from new memory, to see that a second docfile begins like the first.
  // Round 2 starts over the bytes of a complete image, whose streams must not show through.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    ILockBytes* lb = nullptr;
    if (round == 2) {
      Bytes old = MakeImage();
      HGLOBAL h = GlobalAlloc(GMEM_MOVEABLE, old.size());
      std::memcpy(GlobalLock(h), old.data(), old.size());
      GlobalUnlock(h);
      ASSERT_EQ(S_OK, CreateILockBytesOnHGlobal(h, TRUE, &lb));
    } else {
      ASSERT_EQ(S_OK, CreateILockBytesOnHGlobal(nullptr, TRUE, &lb));
    }
    IStorage* root = nullptr;
    ASSERT_EQ(S_OK, StgCreateDocfileOnILockBytes(lb, STGM_TRANSACTED | STGM_CREATE | STGM_READWRITE, 0, &root));
    WriteStream(root, "a", "uncommitted");
    Bytes bytes = ReadAllChunked(lb, 4096);
    // 512 bytes is the size of a compound file's header, the least that a valid file can have.
    ASSERT_GE(bytes.size(), 512u);
    IStorage* copy = nullptr;
    // Opens a copy of the bytes while root is still open with its uncommitted stream, so the
    // enumeration below sees what another reader of the lock bytes would.
    ASSERT_EQ(S_OK, OpenImage(bytes, &copy));
    IEnumSTATSTG* e = nullptr;
    ASSERT_EQ(S_OK, copy->EnumElements(0, nullptr, 0, &e));
    STATSTG st{};
    ULONG n = 0;
    EXPECT_EQ(S_FALSE, e->Next(1, &st, &n));
    EXPECT_EQ(0u, n);
    e->Release();
    copy->Release();
    ASSERT_EQ(S_OK, root->Revert());
    EXPECT_EQ("<missing>", ReadStream(root, "a"));
    root->Release();
    lb->Release();
  }
}

// CopyTo hands on the bytes from the stream's position, at most the count
// asked for, and moves the position past them: into a stream of another
// storage, into a stream of the same one, and over its own bytes through a
// clone (where the source must not move under the copy). A stream larger
// than what is held in memory (5 MB) goes the same way.
TEST(OleStorage, StreamCopyToFromThePositionOn) {
  const std::string big = [] {
    std::string b(5u << 20, '\0');
    // The pattern repeats every 23 bytes. As 23 shares no factor with a power of two, a block of
    // such a size put in the wrong place changes the text.
    for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<char>('a' + i % 23);
    return b;
  }();
  struct Case {
    const char* name;
    std::string data;
    LONGLONG from;
    ULONGLONG count;
    bool sameStream;  // into a clone of the source itself, at its end
  };
  // Worked out: from 3 with count 4 gives "3456" and leaves the position at 7; from 12 in ten
  // bytes gives nothing and the position stays 12; "onto itself" appends "23456", so the stream
  // ends as "012345678923456". The large case asks for 7 bytes more than are left.
  const Case cases[] = {
      {"whole", "0123456789", 0, 100, false},
      {"from the middle, fewer than there are", "0123456789", 3, 4, false},
      {"past the end", "0123456789", 12, 5, false},
      {"onto itself", "0123456789", 2, 5, true},
      {"large, from the middle", big, 7, big.size(), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ILockBytes* lb = nullptr;
    ASSERT_EQ(S_OK, CreateILockBytesOnHGlobal(nullptr, TRUE, &lb));
    IStorage* root = nullptr;
    ASSERT_EQ(S_OK, StgCreateDocfileOnILockBytes(lb, STGM_TRANSACTED | STGM_CREATE | STGM_READWRITE, 0, &root));
    WriteStream(root, "src", c.data);
    IStream* src = nullptr;
    ASSERT_EQ(S_OK, root->OpenStream(W("src").c_str(), nullptr, STGM_READWRITE | STGM_SHARE_EXCLUSIVE, 0, &src));
    IStream* dst = nullptr;
    if (c.sameStream) {
      ASSERT_EQ(S_OK, src->Clone(&dst));
      LARGE_INTEGER end{};
      ASSERT_EQ(S_OK, dst->Seek(end, STREAM_SEEK_END, nullptr));
    } else {
      ASSERT_EQ(S_OK, root->CreateStream(W("dst").c_str(), STGM_CREATE | STGM_READWRITE | STGM_SHARE_EXCLUSIVE, 0, 0,
                                         &dst));
    }
    LARGE_INTEGER from{};
    from.QuadPart = c.from;
    ASSERT_EQ(S_OK, src->Seek(from, STREAM_SEEK_SET, nullptr));
    ULARGE_INTEGER count{}, read{}, written{};
    count.QuadPart = c.count;
    ASSERT_EQ(S_OK, src->CopyTo(dst, count, &read, &written));
    // substr throws when its start lies beyond the end, so 12 is brought back to 10, which gives
    // an empty string.
    size_t start = std::min<size_t>(static_cast<size_t>(c.from), c.data.size());
    std::string expected = c.data.substr(start, static_cast<size_t>(c.count));
    EXPECT_EQ(expected.size(), read.QuadPart);
    EXPECT_EQ(expected.size(), written.QuadPart);
    ULARGE_INTEGER at{};
    LARGE_INTEGER none{};
    ASSERT_EQ(S_OK, src->Seek(none, STREAM_SEEK_CUR, &at));
    EXPECT_EQ(static_cast<ULONGLONG>(c.from) + expected.size(), at.QuadPart);
    dst->Release();
    src->Release();
    // Both streams are released first, because ReadStream opens with STGM_SHARE_EXCLUSIVE. The
    // comparison of separate streams uses EXPECT_TRUE so that a failure does not print megabytes.
    if (c.sameStream)
      EXPECT_EQ(c.data + expected, ReadStream(root, "src"));
    else
      EXPECT_TRUE(ReadStream(root, "dst") == expected);
    root->Release();
    lb->Release();
  }
}

TEST(OleStorage, ReadAtGivesAFortyKilobyteBlockInThreeChunks) {
  HGLOBAL h = GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, 40960);
  ILockBytes* lb = nullptr;
  ASSERT_EQ(S_OK, CreateILockBytesOnHGlobal(h, TRUE, &lb));
  std::vector<ULONG> sizes;
  Bytes all = ReadAllChunked(lb, 16384, &sizes);
  // 40960 is twice 16384 plus 8192; the final 0 comes from the call made at the end offset.
  EXPECT_EQ((std::vector<ULONG>{16384, 16384, 8192, 0}), sizes);
  EXPECT_EQ(40960u, all.size());
  lb->Release();
}

// The address of a local variable stands for a handle that GlobalAlloc never gave out. GlobalFree
// reports failure by returning the handle and success by returning null, which is why the two
// results below look reversed.
TEST(OleStorage, GlobalMemoryRefusesForeignHandles) {
  int local = 0;
  EXPECT_EQ(nullptr, GlobalLock(&local));
  EXPECT_EQ(0u, GlobalSize(&local));
  EXPECT_EQ(static_cast<HGLOBAL>(&local), GlobalFree(&local));
  ILockBytes* lb = nullptr;
  EXPECT_EQ(E_INVALIDARG, CreateILockBytesOnHGlobal(&local, FALSE, &lb));
  HGLOBAL h = GlobalAlloc(GMEM_MOVEABLE, 10);
  ASSERT_NE(nullptr, h);
  EXPECT_NE(h, GlobalLock(h)) << "a movable handle is not the address";
  GlobalUnlock(h);
  EXPECT_EQ(nullptr, GlobalFree(h));
  EXPECT_EQ(h, GlobalFree(h)) << "a second free is refused";
}

// Damaged or foreign bytes are refused with an error, never a crash.
TEST(OleStorage, DamagedImagesAreRefused) {
  Bytes good = MakeImage();
  // Takes the image by value, so good stays whole for the next case. The value goes in with its
  // low byte first: 0x7FFFFFFF is stored as FF FF FF 7F.
  auto put32 = [](Bytes b, size_t off, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[off + i] = static_cast<BYTE>(v >> (8 * i));
    return b;
  };
  struct Case {
    const char* what;
    Bytes bytes;
  };
  // The offsets are those of the compound file header. Four bytes are written each time, so the
  // change at 0x1E covers two 16-bit fields: the sector shift becomes 64 and the short-sector
  // shift after it 0. Keep "text" at index 1, as the last check of this test uses it by number.
  std::vector<Case> cases = {
      {"empty", {}},
      {"text", Bytes{'H', 'e', 'l', 'l', 'o', ',', ' ', 'w', 'o', 'r', 'l', 'd'}},
      {"header only", Bytes(good.begin(), good.begin() + 512)},
      {"truncated", Bytes(good.begin(), good.begin() + good.size() / 2)},
      {"bad sector shift", put32(good, 0x1E, 0x0040)},
      {"directory start beyond the end", put32(good, 0x30, 0x00FFFFF0)},
      {"huge fat count", put32(good, 0x2C, 0x7FFFFFFF)},
      {"fat sector beyond the end", put32(good, 0x4C, 0x00FFFFF0)},
      {"minifat start beyond the end", put32(good, 0x3C, 0x00FFFFF0)},
  };
  // A directory entry with a size larger than the file.
  {
    Bytes b = good;
    // Directory entries are 128 bytes long and start on multiples of 128 after the header, so
    // stepping by 128 meets each of them without following the directory chain.
    for (size_t off = 512; off + 128 <= b.size(); off += 128) {
      // Names are stored as UTF-16 with the low byte first, so "big" appears as its letters with
      // zero bytes between. The type byte at 0x42 must be 2, a stream, which keeps stream data
      // that happens to look alike from matching.
      if (b[off] == 'b' && b[off + 1] == 0 && b[off + 2] == 'i' && b[off + 4] == 'g' && b[off + 0x42] == 2) {
        cases.push_back({"stream size too large", put32(b, off + 0x78, 0x7FFFFFF0)});
        cases.push_back({"stream chain into nowhere", put32(b, off + 0x74, 0x00FFFFF0)});
        cases.push_back({"child loops to itself", put32(b, off + 0x4C, static_cast<uint32_t>((off - 512) / 128))});
        break;
      }
    }
  }
  // Two outcomes are accepted: the open fails and leaves root null, or it succeeds and reading
  // "big" comes back, with whatever bytes could be had.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    IStorage* root = nullptr;
    HRESULT hr = OpenImage(c.bytes, &root);
    if (SUCCEEDED(hr)) {
      // Some damage only shows when the element is read; the rest must stay readable.
      ReadStream(root, "big");
      root->Release();
    } else {
      EXPECT_EQ(nullptr, root);
    }
  }
  IStorage* root = nullptr;
  // Bytes that are no compound file at all get this particular code, as StgOpenStorage does for an
  // existing file that is not a storage.
  EXPECT_EQ(STG_E_FILEALREADYEXISTS, OpenImage(cases[1].bytes, &root));
}

TEST(OleStorage, FileDocfileIsReadByOlefile) {
  namespace fs = std::filesystem;
  // The process id in the name keeps test runs at the same time out of each other's files.
  fs::path dir = fs::temp_directory_path() / ("olestg-" + std::to_string(getpid()));
  fs::create_directories(dir);
  fs::path file = dir / "doc.bin";
  std::u16string wpath = W(file.string().c_str());
  IStorage* root = nullptr;
  ASSERT_EQ(S_OK, StgCreateDocfile(wpath.c_str(), STGM_TRANSACTED | STGM_CREATE | STGM_READWRITE, 0, &root));
  WriteClassStg(root, kClass);
  WriteStream(root, "__properties_version1.0", std::string(32, '\0'));
  IStorage* sub = nullptr;
  ASSERT_EQ(S_OK, root->CreateStorage(W("__recip_version1.0_#00000000").c_str(),
                                      STGM_CREATE | STGM_READWRITE | STGM_SHARE_EXCLUSIVE, 0, 0, &sub));
  WriteStream(sub, "__substg1.0_3001001F", "x");
  sub->Release();
  ASSERT_EQ(S_OK, root->Commit(STGC_DEFAULT));
  root->Release();

  // Prints the class id on one line and the sorted list on the next. By default listdir names
  // streams only, so the storage shows up just as the front part of its stream's path.
  std::string cmd = "/usr/bin/python3 -c \"import olefile,sys; o=olefile.OleFileIO(sys.argv[1]); "
                    "print(o.root.clsid); print(sorted('/'.join(e) for e in o.listdir()))\" " +
                    file.string() + " > " + (dir / "out.txt").string();
  // A missing interpreter or module, or an exception in the script, gives a non-zero status and
  // stops the test here.
  ASSERT_EQ(0, std::system(cmd.c_str()));
  std::ifstream in(dir / "out.txt");
  std::string clsid, names;
  std::getline(in, clsid);
  std::getline(in, names);
  EXPECT_EQ("00020D0B-0000-0000-C000-000000000046", clsid);
  EXPECT_EQ("['__properties_version1.0', '__recip_version1.0_#00000000/__substg1.0_3001001F']", names);

  IStorage* again = nullptr;
  ASSERT_EQ(S_OK, StgOpenStorage(wpath.c_str(), nullptr, STGM_READ | STGM_SHARE_EXCLUSIVE, nullptr, 0, &again));
  EXPECT_EQ(std::string(32, '\0'), ReadStream(again, "__properties_version1.0"));
  again->Release();
  fs::remove_all(dir);
}

// Trees of every shape a compound file lays out differently: no streams, empty
// streams, streams on both sides of the short-stream limit, sibling trees of
// many entries, nesting, and a stream large enough to need allocation-table
// sectors beyond the header's 109 (and to be held in a file while built).
// Each is read back here and by olefile, byte for byte.
TEST(OleStorage, WrittenLayoutsAreReadBackWholeHereAndByOlefile) {
  namespace fs = std::filesystem;
  struct Stream {
    std::string path;  // storages separated by '/'
    size_t size;
  };
  struct Case {
    const char* name;
    std::vector<Stream> streams;
  };
  std::vector<Stream> many;
  // 7919 has no factor in common with 1000, so the 41 names all differ, and they come in no sorted
  // order: s0, s919, s838. The sizes run from 0 to 3880, all below the short-stream limit.
  for (int i = 0; i < 41; ++i) many.push_back({"s" + std::to_string(i * 7919 % 1000), static_cast<size_t>(i * 97)});
  // The sizes in "limit" sit on both sides of 64, 512 and 4096, the short sector, the sector and
  // the short-stream limit. With 512-byte sectors "huge" takes 14337 of them; an allocation-table
  // sector covers 128, so 113 are needed, more than the 109 the header can list.
  std::vector<Case> cases = {
      {"empty root", {}},
      {"empty stream", {{"e", 0}}},
      {"limit", {{"a", 1}, {"b", 63}, {"c", 64}, {"d", 4095}, {"e", 4096}, {"f", 4097}, {"g", 512}, {"h", 513}}},
      {"many siblings", many},
      {"nested", {{"x/y/z/deep", 100}, {"x/y/big", 9000}, {"x/Y2/small", 3}, {"x/top", 5000}, {"q", 10}}},
      {"table extension", {{"huge", (7u << 20) + 123}, {"small", 77}, {"sub/after", 4100}}},
  };
  fs::path dir = fs::temp_directory_path() / ("olestg-layout-" + std::to_string(getpid()));
  fs::create_directories(dir);
  // Makes the same bytes again for the same path and size, so contents need not be kept. The top
  // byte of x is taken because the low bits of such a generator repeat after a few steps.
  auto content = [](const std::string& path, size_t size) {
    std::string s(size, '\0');
    uint32_t x = static_cast<uint32_t>(std::hash<std::string>()(path));
    for (size_t i = 0; i < size; ++i) {
      x = x * 1103515245u + 12345u;
      s[i] = static_cast<char>(x >> 24);
    }
    return s;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path file = dir / "doc.bin";
    std::u16string wpath = W(file.string().c_str());
    IStorage* root = nullptr;
    ASSERT_EQ(S_OK, StgCreateDocfile(wpath.c_str(), STGM_TRANSACTED | STGM_CREATE | STGM_READWRITE, 0, &root));
    WriteClassStg(root, kClass);
    std::string expected;  // "path size sum" lines in olefile's order
    std::vector<std::string> lines;
    for (const Stream& st : c.streams) {
      std::string rest = st.path;
      IStorage* at = HolderOf(root, rest, true);
      ASSERT_TRUE(at) << st.path;
      WriteStream(at, rest.c_str(), content(st.path, st.size));
      at->Release();
      uint32_t sum = 0;
      // The sum wraps at 32 bits, which the script copies with its mask. Bytes are taken as
      // unsigned, since Python yields 0 to 255 and a signed char would add negative numbers.
      for (unsigned char ch : content(st.path, st.size)) sum = sum * 31 + ch;
      lines.push_back(st.path + " " + std::to_string(st.size) + " " + std::to_string(sum));
    }
    ASSERT_EQ(S_OK, root->Commit(STGC_DEFAULT));
    root->Release();

    IStorage* again = nullptr;
    ASSERT_EQ(S_OK, StgOpenStorage(wpath.c_str(), nullptr, STGM_READ | STGM_SHARE_EXCLUSIVE, nullptr, 0, &again));
    for (const Stream& st : c.streams) {
      std::string rest = st.path;
      // Reading with writing false makes nothing, so a storage lost in the file gives null here
      // and is not quietly made again.
      IStorage* at = HolderOf(again, rest, false);
      ASSERT_TRUE(at) << st.path;
      EXPECT_TRUE(ReadStream(at, rest.c_str()) == content(st.path, st.size)) << st.path;
      at->Release();
    }
    again->Release();

    // The script sorts its lines as well, so the order in which either side walks the tree does
    // not matter.
    std::sort(lines.begin(), lines.end());
    for (const std::string& l : lines) expected += l + "\n";
    std::string cmd =
        "/usr/bin/python3 -c \"import olefile,sys\n"
        "o=olefile.OleFileIO(sys.argv[1])\n"
        "assert o.root.clsid=='00020D0B-0000-0000-C000-000000000046'\n"
        "out=[]\n"
        "for e in o.listdir(streams=True,storages=False):\n"
        "  d=o.openstream(e).read(); s=0\n"
        "  for b in d: s=(s*31+b)&0xFFFFFFFF\n"
        "  out.append('%s %d %d'%('/'.join(e),len(d),s))\n"
        "for e in o.listdir(streams=False,storages=True): assert o.getclsid(e)==o.root.clsid\n"
        "print(''.join(l+chr(10) for l in sorted(out)),end='')\" " +
        file.string() + " > " + (dir / "out.txt").string();
    // The script's asserts on the class ids of the root and the substorages reach the test through
    // this status; HolderOf gave the substorages their class while writing.
    ASSERT_EQ(0, std::system(cmd.c_str()));
    std::ifstream in(dir / "out.txt");
    std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(expected, got);
  }
  fs::remove_all(dir);
}

}  // namespace
