#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "CRefCountPtr.h"
#include "VmMemoryBuffer.h"

// The images of a run's uploads, read ahead in their order on a thread of
// its own: the next items are read from the store and written as images
// while this computer sends the last one, so the run's thread only sends.
// A few images wait at most (kAhead, and kBytesAhead with the one the run
// holds); an image at least that large is read only once the run asks for
// it, so two large images are never held at once.
class CUploadImages {
 public:
  // Reads the image of item `index` (from 0); what it throws is thrown by
  // Take for that item.
  typedef std::function<CRefCountPtr<VmMemoryBuffer>(size_t index)> Read;
  static constexpr size_t kAhead = 2;
  static constexpr size_t kBytesAhead = 8 << 20;

  CUploadImages(size_t count, Read read, size_t ahead = kAhead, size_t bytesAhead = kBytesAhead);
  // Waits for the read under way (if any); the items after it are not read.
  ~CUploadImages();
  CUploadImages(const CUploadImages&) = delete;
  CUploadImages& operator=(const CUploadImages&) = delete;

  // The image of item `index`, waiting for it when it is not read yet.
  // Indexes go up from call to call; items skipped over are dropped unread
  // or unused. The image taken last counts as held until the next call.
  CRefCountPtr<VmMemoryBuffer> Take(size_t index);

 private:
  struct SImage {
    size_t index = 0;
    CRefCountPtr<VmMemoryBuffer> data;
    std::exception_ptr error;
  };
  bool MayRead() const;
  void WakeReader();
  void Run();

  const size_t m_count;
  const Read m_read;
  const size_t m_ahead;
  const size_t m_bytesAhead;
  std::mutex m_lock;
  std::condition_variable m_readable;  // the reader waits
  std::condition_variable m_arrived;   // Take waits
  std::deque<SImage> m_ready;
  std::vector<CRefCountPtr<VmMemoryBuffer>> m_taken;  // for the reader to free
  size_t m_readyBytes = 0;
  size_t m_heldBytes = 0;  // the image taken last
  size_t m_next = 0;       // the next item to read
  size_t m_wanted = 0;     // the next item Take may ask for
  bool m_waiting = false;  // Take waits for m_wanted
  bool m_paused = false;   // the reader waits at the bounds
  bool m_stop = false;
  bool m_inline = false;  // no thread: Take reads itself
  std::thread m_thread;
};
