#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <string>

#include "UploadImages.h"
#include "VmExceptionText.h"

namespace {

// An image of `size` bytes that starts with its item's index.
CRefCountPtr<VmMemoryBuffer> ImageOf(size_t index, size_t size) {
  CRefCountPtr<VmMemoryBuffer> image(new VmMemoryBuffer());
  std::string bytes = std::to_string(index) + ":";
  bytes.resize(std::max(size, bytes.size()), 'x');
  image->Write(bytes.data(), static_cast<DWORD>(bytes.size()));
  return image;
}

std::string HeadOf(const CRefCountPtr<VmMemoryBuffer>& image) {
  std::string bytes(reinterpret_cast<const char*>(image->GetData()), image->GetSize());
  return bytes.substr(0, bytes.find(':'));
}

}  // namespace

// Every item comes in its order with its own image or its own failure, and
// no read runs further ahead of the item asked for than the bounds allow:
// kAhead items, and none beyond the one asked for once an image fills the
// bytes (two large images are never held at once).
TEST(UploadImages, ComeInOrderWithinTheBounds) {
  struct SCase {
    const char* name;
    size_t count, ahead, bytesAhead, size;
    std::set<size_t> failing;
    size_t furthest;  // how far past the item asked for last a read may start
  } cases[] = {
      {"small images, a few ahead", 200, 3, 1 << 20, 100, {}, 3},
      {"failures among them", 50, 4, 1 << 20, 10, {0, 7, 8, 49}, 4},
      // The first is read before it is asked for, and the one after a failure
      // (no image held) while the failure is handled.
      {"each image fills the bytes", 30, 4, 1000, 1000, {5}, 1},
      {"one ahead", 40, 1, 1 << 20, 10, {}, 1},
      {"a single item", 1, 4, 1 << 20, 10, {}, 4},
  };
  for (const SCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<long> asked{-1};
    std::mutex lock;
    size_t furthest = 0;
    size_t reads = 0;
    {
      CUploadImages images(
          c.count,
          [&](size_t index) {
            {
              std::lock_guard<std::mutex> g(lock);
              ++reads;
              long past = static_cast<long>(index) - asked.load();
              if (past > 0) furthest = std::max(furthest, static_cast<size_t>(past));
            }
            if (c.failing.count(index)) throw Error::VmExceptionText("unreadable " + std::to_string(index), "", 0);
            return ImageOf(index, c.size);
          },
          c.ahead, c.bytesAhead);
      for (size_t i = 0; i < c.count; ++i) {
        asked = static_cast<long>(i);
        if (c.failing.count(i)) {
          try {
            images.Take(i);
            ADD_FAILURE() << "item " << i << " should fail";
          } catch (const Error::VmExceptionText& e) {
            EXPECT_EQ("unreadable " + std::to_string(i), e.GetText());
          }
          continue;
        }
        CRefCountPtr<VmMemoryBuffer> image = images.Take(i);
        ASSERT_TRUE(image);
        EXPECT_EQ(std::to_string(i), HeadOf(image));
      }
    }
    EXPECT_EQ(c.count, reads);  // each item read once
    EXPECT_LE(furthest, c.furthest);
  }
}

// A run that skips items takes the next one asked for, and one that ends
// early (an abort) stops the reads: the object goes without reading the rest.
TEST(UploadImages, SkippedItemsAndAnEarlyEnd) {
  std::atomic<size_t> reads{0};
  {
    CUploadImages images(
        1000,
        [&](size_t index) {
          ++reads;
          return ImageOf(index, 10);
        },
        2);
    EXPECT_EQ("0", HeadOf(images.Take(0)));
    EXPECT_EQ("3", HeadOf(images.Take(3)));
    EXPECT_EQ("4", HeadOf(images.Take(4)));
    EXPECT_FALSE(images.Take(1000));  // past the last item
  }
  EXPECT_LE(reads.load(), 7u);
}
