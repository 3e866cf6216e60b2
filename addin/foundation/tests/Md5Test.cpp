/*
 * Compares digests with known values and with the md5sum program, which must be installed. Each
 * input is hashed in one call and again in pieces through a context, in the order Start, Add,
 * Finish.
 */
#include "Md5.h"
#include "StringUtils.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <random>

namespace {

std::string Hex(const std::string& data) {
  uint8_t digest[16];
  Md5Digest(data.data(), data.size(), digest);
  return BytesToHex(digest, 16);
}

TEST(Md5, Rfc1321Vectors) {
  EXPECT_EQ(Hex(""), "D41D8CD98F00B204E9800998ECF8427E");
  EXPECT_EQ(Hex("abc"), "900150983CD24FB0D6963F7D28E17F72");
  EXPECT_EQ(Hex("message digest"), "F96B697D7CB7938D525A2F31AAF161D0");
  EXPECT_EQ(Hex("12345678901234567890123456789012345678901234567890123456789012345678901234567890"),
            "57EDF4A22BE3C955AC49DA2E2107B67A");
}

// Lengths around the padding boundaries, judged by md5sum; the same bytes
// fed in uneven pieces give the same digest.
TEST(Md5, AgreesWithMd5sumAcrossPaddingBoundaries) {
  std::mt19937 rng(7);
  // Padding adds one byte and an eight-byte length: 55 bytes just fill a 64-byte block, 56 need a
  // second one, and 119 and 120 repeat this a block later.
  for (size_t length : {0, 1, 55, 56, 57, 63, 64, 65, 119, 120, 128, 1000}) {
    std::string data(length, '\0');
    for (char& c : data) c = char(rng());
    std::string expected = testsupport::Run("md5sum", data).substr(0, 32);
    for (char& c : expected) c = char(toupper(c));
    EXPECT_EQ(Hex(data), expected) << "length " << length;

    Md5Context ctx;
    ctx.Start();
    for (size_t pos = 0; pos < data.size();) {
      // The pieces start at 1, 2, 4 and 8 bytes; the one at offset 63 has 27 and so crosses a
      // block boundary.
      size_t piece = std::min<size_t>(1 + pos % 37, data.size() - pos);
      ctx.Add(data.data() + pos, piece);
      pos += piece;
    }
    uint8_t digest[16];
    ctx.Finish(digest);
    EXPECT_EQ(BytesToHex(digest, 16), expected) << "length " << length;
  }
}

}  // namespace
