// The stream family: interface answers, gzip both ways against the gzip
// tool, damaged and cut gzip data, chains that own their delegates.
#include "Streams.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// The fixed seed makes each run produce the same bytes. Random bytes hardly compress, which lets a
// test predict roughly how much gzip output a given input size gives.
std::string RandomBytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng() & 0xFF);
  return s;
}

// Each line carries the length reached so far, so no two lines are equal. The loop may overshoot
// n, and substr cuts the last line to make the size exact.
std::string TextBytes(size_t n) {
  std::string s;
  while (s.size() < n) s += "<entry><title>Meeting " + std::to_string(s.size()) + "</title></entry>\n";
  return s.substr(0, n);
}

// Runs a shell-free pipeline through a temporary file: tool reads the file.
std::string RunTool(const std::string& command, const std::string& input) {
  // mkstemp writes the chosen name over the X's, so this has to be a writable array and not a
  // pointer to a literal.
  char path[] = "/tmp/pw-gz-XXXXXX";
  int fd = mkstemp(path);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(write(fd, input.data(), input.size()), static_cast<ssize_t>(input.size()));
  close(fd);
  std::string out;
  FILE* p = popen((command + " " + path).c_str(), "r");
  char buffer[65536];
  size_t n;
  while (p && (n = fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
  if (p) pclose(p);
  unlink(path);
  return out;
}

// Records the size of every write it is given.
class RecordingStream : public ByteArrayWriteStream {
 public:
  STDMETHODIMP Write(const void* data, ULONG count, ULONG* written) override {
    sizes.push_back(count);
    return ByteArrayWriteStream::Write(data, count, written);
  }
  std::vector<ULONG> sizes;
};

// Write is not overridden, so StubStream answers it with E_NOTIMPL. One object can therefore stand
// in for a failing source as well as a failing sink.
class FailingStream : public StubStream {
 public:
  STDMETHODIMP Read(void*, ULONG, ULONG*) override { return E_FAIL; }
};

// The flag belongs to the caller and is written in the destructor, so it must outlive the stream.
class TrackedStream : public ByteArrayReadStream {
 public:
  TrackedStream(const std::string& bytes, bool* destroyed) : ByteArrayReadStream(bytes.data(), bytes.size()), destroyed_(destroyed) {}
  ~TrackedStream() override { *destroyed_ = true; }

 private:
  bool* destroyed_;
};

std::string Gzip(const std::string& data) {
  ByteArrayWriteStream sink;
  GZipWriteStream gz(&sink);
  ULONG written = 0;
  EXPECT_EQ(gz.Write(data.data(), static_cast<ULONG>(data.size()), &written), S_OK);
  EXPECT_EQ(written, data.size());
  // Commit has to come before TakeBytes: until then the writer holds back any output that does not
  // fill a whole buffer, and the gzip data is incomplete.
  EXPECT_EQ(gz.Commit(0), S_OK);
  return sink.TakeBytes();
}

HRESULT Gunzip(const std::string& data, std::string& out, ULONG chunk = 4096) {
  ByteArrayReadStream source(data.data(), static_cast<ULONG>(data.size()));
  GZipReadStream gz(&source);
  std::string buffer(chunk, '\0');
  out.clear();
  for (;;) {
    ULONG read = 0;
    HRESULT hr = gz.Read(buffer.data(), chunk, &read);
    // Any result other than S_OK ends the loop, S_FALSE included, which SUCCEEDED would let pass.
    // What was decoded before the failure stays in out.
    if (hr != S_OK) return hr;
    if (read == 0) return S_OK;
    EXPECT_LE(read, chunk);
    out.append(buffer.data(), read);
  }
}

TEST(Streams, StubAnswersOnlyTheStreamInterfaces) {
  ByteArrayWriteStream stream;
  void* object = nullptr;
  for (const IID* iid : {&IID_IStream, &IID_ISequentialStream, &IID_IUnknown}) {
    EXPECT_EQ(stream.QueryInterface(*iid, &object), S_OK);
    // All three interfaces must give the same IStream pointer, as COM tells objects apart by their
    // IUnknown pointer.
    EXPECT_EQ(object, static_cast<IStream*>(&stream));
  }
  EXPECT_EQ(stream.QueryInterface(IID_IStorage, &object), E_NOINTERFACE);
  // object still held the stream from the loop above, so this shows that a refused query clears
  // it.
  EXPECT_EQ(object, nullptr);
  // The counts stay 0 and Release destroys nothing, so a stream can live on the stack and its
  // lifetime is that of its scope or owner.
  EXPECT_EQ(stream.AddRef(), 0u);
  EXPECT_EQ(stream.Release(), 0u);

  ByteArrayReadStream source("abc", 3);
  GZipReadStream gz(&source);
  StubDelegateStream plain(&source, false);
  LARGE_INTEGER move{};
  for (IStream* s : {static_cast<IStream*>(&gz), static_cast<IStream*>(&plain), static_cast<IStream*>(&stream)}) {
    EXPECT_EQ(s->Seek(move, STREAM_SEEK_SET, nullptr), E_NOTIMPL);
    EXPECT_EQ(s->Stat(nullptr, 0), E_NOTIMPL);
    EXPECT_EQ(s->Clone(nullptr), E_NOTIMPL);
  }
  EXPECT_EQ(stream.Read(nullptr, 0, nullptr), E_NOTIMPL);
  char c[4];
  ULONG n = 0;
  // Asking for 4 bytes of 3 is a short read, not an error. Getting all 3 also shows that gz, built
  // over the same source, has taken nothing from it yet.
  EXPECT_EQ(plain.Read(c, 4, &n), S_OK);
  EXPECT_EQ(n, 3u);
}

TEST(Streams, GzipWriteAgreesWithTheGzipTool) {
  // 20000 random bytes stay close to 20000 when packed: enough to fill one 16384 byte buffer
  // during Write, with about 3600 bytes left for Commit.
  const std::string data = RandomBytes(20000, 7);
  ByteArrayWriteStream sink;
  RecordingStream recorder;
  GZipWriteStream gz(&recorder);
  ULONG written = 0;
  ASSERT_EQ(gz.Write(data.data(), 20000, &written), S_OK);
  EXPECT_EQ(written, 20000u);
  // Before Commit the delegate only ever sees whole buffers.
  ASSERT_FALSE(recorder.sizes.empty());
  for (ULONG size : recorder.sizes) EXPECT_EQ(size, 16384u);
  ASSERT_EQ(gz.Commit(0), S_OK);
  EXPECT_EQ(RunTool("gzip -dc", recorder.GetBytes()), data);

  const std::string text = TextBytes(300000);
  EXPECT_EQ(RunTool("gzip -dc", Gzip(text)), text);
}

TEST(Streams, GzipReadDecodesTheGzipToolsOutputInAnyReadSize) {
  const std::string text = TextBytes(100000);
  const std::string packed = RunTool("gzip -c", text);
  ASSERT_FALSE(packed.empty());
  // The sizes run from one byte a call to 70000, where the 100000 bytes need at least two calls,
  // so decoder state must carry over between reads in each case.
  for (ULONG chunk : {1u, 7u, 8192u, 70000u}) {
    std::string out;
    ASSERT_EQ(Gunzip(packed, out, chunk), S_OK) << chunk;
    EXPECT_EQ(out, text) << chunk;
  }
  // One byte a Read, then S_OK with nothing at the end.
  const std::string small = Gzip("xyz");
  ByteArrayReadStream source(small.data(), static_cast<ULONG>(small.size()));
  GZipReadStream gz(&source);
  char c = 0;
  // Starts at a value no Read here should return, so a Read that leaves the count alone is
  // noticed.
  ULONG read = 9;
  for (char expected : std::string("xyz")) {
    ASSERT_EQ(gz.Read(&c, 1, &read), S_OK);
    EXPECT_EQ(read, 1u);
    EXPECT_EQ(c, expected);
  }
  ASSERT_EQ(gz.Read(&c, 1, &read), S_OK);
  EXPECT_EQ(read, 0u);
}

TEST(Streams, DamagedOrForeignGzipIsRefused) {
  const std::string text = TextBytes(50000);
  const std::string good = Gzip(text);
  std::string badCrc = good;
  // A gzip file ends with 4 CRC bytes and 4 length bytes. The CRC sits at size - 8 to size - 5, so
  // size - 6 is its third byte.
  badCrc[badCrc.size() - 6] ^= 0x55;  // inside the CRC trailer
  std::string badBody = good;
  badBody[good.size() / 2] ^= 0xFF;
  // Dropping 5 of the 8 trailer bytes keeps the compressed body whole, so the refusal must come
  // from the incomplete trailer.
  std::string cut = good.substr(0, good.size() - 5);
  std::string cutEarly = good.substr(0, good.size() / 3);
  // substr(10) in the second case drops the 10 fixed bytes of the gzip header and leaves the rest
  // as it was.
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"plain text", text.substr(0, 2000)},
      {"raw deflate without gzip wrapper", good.substr(10)},
      {"checksum wrong", badCrc},
      {"body damaged", badBody},
      {"cut inside the trailer", cut},
      {"cut in the middle", cutEarly},
  };
  for (const auto& c : cases) {
    std::string out;
    EXPECT_EQ(Gunzip(c.bytes, out), E_FAIL) << c.name;
  }
  std::string out;
  // A source with no bytes at all counts as a plain end of data, unlike one that stops partway.
  EXPECT_EQ(Gunzip("", out), S_OK);
  EXPECT_TRUE(out.empty());
}

TEST(Streams, DelegateFailuresAndCommitWithoutData) {
  FailingStream failing;
  GZipReadStream gz(&failing);
  char c;
  ULONG read = 0;
  // A failing delegate gives S_FALSE, while damaged data gives E_FAIL. S_FALSE passes SUCCEEDED,
  // so callers must compare with S_OK.
  EXPECT_EQ(gz.Read(&c, 1, &read), S_FALSE);

  ByteArrayWriteStream sink;
  GZipWriteStream writer(&sink);
  // Commit without an earlier Write fails and does not produce an empty gzip file.
  EXPECT_EQ(writer.Commit(0), E_FAIL);
  GZipWriteStream toNowhere(&failing);  // Write answers E_NOTIMPL
  // Must pack to more than one 16384 byte buffer, so that Write reaches the delegate itself. A
  // small input could stay buffered and hide the failure until Commit.
  std::string data = RandomBytes(40000, 3);
  ULONG written = 0;
  EXPECT_EQ(toNowhere.Write(data.data(), static_cast<ULONG>(data.size()), &written), S_FALSE);
}

TEST(Streams, OwningChainDestroysItsDelegate) {
  bool destroyed = false;
  const std::string packed = Gzip("owned");
  {
    // Has to come from new: passing true below makes outer delete it, so inner is not to be used
    // after the block.
    auto* inner = new TrackedStream(packed, &destroyed);
    GZipReadStream outer(inner, true);
    std::string out(16, '\0');
    ULONG read = 0;
    ASSERT_EQ(outer.Read(out.data(), 16, &read), S_OK);
    EXPECT_EQ(out.substr(0, read), "owned");
  }
  EXPECT_TRUE(destroyed);
  destroyed = false;
  // Without the second argument the reader leaves its delegate alone. kept dies at the end of the
  // test, before the flag declared earlier.
  TrackedStream kept(packed, &destroyed);
  { GZipReadStream outer(&kept); }
  EXPECT_FALSE(destroyed);
}

TEST(Streams, ByteArraysAndDomBuilderCopy) {
  const std::string feed = TextBytes(30000);
  ByteArrayReadStream source(feed.data(), static_cast<ULONG>(feed.size()));
  ByteArrayWriteStream dom;
  // Bytes read through the tee are also written to dom, so seen and dom must both end up equal to
  // the feed.
  calendar_tidelink_addin::DomBuilderReadStream tee(&source, &dom);
  std::string seen;
  char buffer[1000];
  ULONG read = 0;
  while (tee.Read(buffer, sizeof buffer, &read) == S_OK && read > 0) seen.append(buffer, read);
  EXPECT_EQ(seen, feed);
  EXPECT_EQ(dom.GetBytes(), feed);
  EXPECT_EQ(tee.GetBytesRead(), feed.size());

  FailingStream failing;
  calendar_tidelink_addin::DomBuilderReadStream broken(&failing, &dom);
  EXPECT_EQ(broken.Read(buffer, sizeof buffer, &read), E_FAIL);
  ByteArrayReadStream again(feed.data(), 10);
  calendar_tidelink_addin::DomBuilderReadStream noDom(&again, &failing);  // its Write answers E_NOTIMPL
  // The read from again works, yet the call fails: an error from the copy's Write is handed to the
  // reader.
  EXPECT_EQ(noDom.Read(buffer, sizeof buffer, &read), E_NOTIMPL);

  // A null count pointer is refused even though the source has already been read to its end.
  EXPECT_EQ(source.Read(buffer, 1, nullptr), E_POINTER);
}

}  // namespace
