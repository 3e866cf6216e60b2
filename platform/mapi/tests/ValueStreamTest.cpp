// A property's value as a stream, with either byte container its callers
// keep values in.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ValueStream.h"

namespace {

template <class Buffer>
class ValueStreamTest : public ::testing::Test {
 protected:
  using Stream = pwmapi::ValueStream<Buffer>;
  static Buffer Of(const std::string& s) { return Buffer(s.begin(), s.end()); }
  static std::string Text(const Buffer& b) { return std::string(b.begin(), b.end()); }
  static std::string ReadAll(IStream* s) {
    LARGE_INTEGER zero{};
    EXPECT_EQ(S_OK, s->Seek(zero, STREAM_SEEK_SET, nullptr));
    std::string out;
    char buf[4];
    ULONG n = 0;
    while (SUCCEEDED(s->Read(buf, sizeof(buf), &n)) && n > 0) out.append(buf, n);
    return out;
  }
  static void SeekTo(IStream* s, LONGLONG at) {
    LARGE_INTEGER to{};
    to.QuadPart = at;
    ASSERT_EQ(S_OK, s->Seek(to, STREAM_SEEK_SET, nullptr));
  }
};
using Buffers = ::testing::Types<std::string, std::vector<BYTE>>;
TYPED_TEST_SUITE(ValueStreamTest, Buffers);

// Writes in order, over what is there and past the end (the gap reads as
// zeros); the sink hears of changes only: a copy on Commit, the final bytes
// when the stream is let go, nothing when nothing changed since.
TYPED_TEST(ValueStreamTest, WritesReachTheSinkOnCommitAndRelease) {
  std::vector<std::string> handed;
  auto sink = [&](TypeParam&& b) { handed.push_back(TestFixture::Text(b)); };
  auto* s = new typename TestFixture::Stream(TestFixture::Of("abc"), true, sink, 64);
  ULONG n = 0;
  TestFixture::SeekTo(s, 3);
  ASSERT_EQ(S_OK, s->Write("def", 3, &n));
  EXPECT_EQ(3u, n);
  TestFixture::SeekTo(s, 1);
  ASSERT_EQ(S_OK, s->Write("XY", 2, &n));
  EXPECT_TRUE(handed.empty());
  ASSERT_EQ(S_OK, s->Commit(0));
  ASSERT_EQ(S_OK, s->Commit(0));
  EXPECT_EQ(std::vector<std::string>{"aXYdef"}, handed);
  TestFixture::SeekTo(s, 8);
  ASSERT_EQ(S_OK, s->Write("!", 1, &n));
  EXPECT_EQ(std::string("aXYdef\0\0!", 9), TestFixture::ReadAll(s));
  ULARGE_INTEGER size{};
  size.QuadPart = 2;
  ASSERT_EQ(S_OK, s->SetSize(size));
  STATSTG st{};
  ASSERT_EQ(S_OK, s->Stat(&st, STATFLAG_NONAME));
  EXPECT_EQ(2u, st.cbSize.QuadPart);
  s->Release();
  EXPECT_EQ((std::vector<std::string>{"aXYdef", "aX"}), handed);
}

// A write or size past the limit is refused and changes nothing; a stream
// without a sink or over a shared value reads only.
TYPED_TEST(ValueStreamTest, LimitsAndReadingStreams) {
  bool handed = false;
  auto* w = new typename TestFixture::Stream(TestFixture::Of("1234"), true, [&](TypeParam&&) { handed = true; }, 6);
  ULONG n = 9;
  TestFixture::SeekTo(w, 4);
  EXPECT_EQ(STG_E_MEDIUMFULL, w->Write("567", 3, &n));
  EXPECT_EQ(0u, n);
  ULARGE_INTEGER big{};
  big.QuadPart = 7;
  EXPECT_EQ(STG_E_MEDIUMFULL, w->SetSize(big));
  EXPECT_EQ("1234", TestFixture::ReadAll(w));
  w->Release();
  EXPECT_FALSE(handed);

  auto shared = std::make_shared<const TypeParam>(TestFixture::Of("shared bytes"));
  IStream* readers[] = {new typename TestFixture::Stream(shared),
                        new typename TestFixture::Stream(TestFixture::Of("own bytes"), false, nullptr, 64)};
  for (IStream* r : readers) {
    EXPECT_EQ(STG_E_ACCESSDENIED, r->Write("x", 1, &n));
    EXPECT_EQ(STG_E_ACCESSDENIED, r->SetSize(big));
    IStream* clone = nullptr;
    EXPECT_EQ(MAPI_E_NO_SUPPORT, r->Clone(&clone));
  }
  EXPECT_EQ("shared bytes", TestFixture::ReadAll(readers[0]));
  EXPECT_EQ("own bytes", TestFixture::ReadAll(readers[1]));
  for (IStream* r : readers) r->Release();
  EXPECT_EQ(1, shared.use_count());
}

// A stream sized beyond its bytes reads zeros there, wherever the reads and
// writes that follow fall: sized then written in order (as a copy does), a
// gap left by a seek, sized again below and above what was written, and
// copied out. The sink and the copy get the whole size, zeros included.
TYPED_TEST(ValueStreamTest, SizedBeyondTheWrittenBytes) {
  struct Case {
    const char* name;
    std::string initial;
    std::vector<std::pair<int, std::string>> steps;  // (-1: SetSize to the text's length in digits, else write at)
    std::string expected;
  };
  const std::string z(1, '\0');
  const Case cases[] = {
      {"sized then written in order", "", {{-1, "6"}, {0, "abc"}, {3, "def"}}, "abcdef"},
      {"sized, half written", "", {{-1, "6"}, {0, "ab"}}, "ab" + z + z + z + z},
      {"sized past own bytes, written beyond a gap", "xy", {{-1, "8"}, {5, "Q"}}, "xy" + z + z + z + "Q" + z + z},
      {"sized, shrunk inside the zeros, grown again", "ab", {{-1, "9"}, {-1, "3"}, {-1, "5"}}, "ab" + z + z + z},
      {"sized below what is written", "abcdef", {{-1, "2"}, {-1, "4"}}, std::string("ab") + z + z},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> handed;
    auto* s = new typename TestFixture::Stream(TestFixture::Of(c.initial), true,
                                               [&](TypeParam&& b) { handed.push_back(TestFixture::Text(b)); }, 64);
    for (const auto& [at, text] : c.steps) {
      if (at < 0) {
        ULARGE_INTEGER size{};
        size.QuadPart = std::stoull(text);
        ASSERT_EQ(S_OK, s->SetSize(size));
        continue;
      }
      TestFixture::SeekTo(s, at);
      ULONG n = 0;
      ASSERT_EQ(S_OK, s->Write(text.data(), static_cast<ULONG>(text.size()), &n));
    }
    STATSTG st{};
    ASSERT_EQ(S_OK, s->Stat(&st, STATFLAG_NONAME));
    EXPECT_EQ(c.expected.size(), st.cbSize.QuadPart);
    EXPECT_EQ(c.expected, TestFixture::ReadAll(s));
    // Copied out from the start, as another stream would take it.
    std::vector<std::string> copied;
    auto* target = new typename TestFixture::Stream(TypeParam(), true,
                                                    [&](TypeParam&& b) { copied.push_back(TestFixture::Text(b)); }, 64);
    TestFixture::SeekTo(s, 0);
    ULARGE_INTEGER all{}, read{}, written{};
    all.QuadPart = 64;
    ASSERT_EQ(S_OK, s->CopyTo(target, all, &read, &written));
    EXPECT_EQ(c.expected.size(), read.QuadPart);
    target->Release();
    EXPECT_EQ(std::vector<std::string>{c.expected}, copied);
    s->Release();
    EXPECT_EQ(std::vector<std::string>{c.expected}, handed);
  }
}

}  // namespace
