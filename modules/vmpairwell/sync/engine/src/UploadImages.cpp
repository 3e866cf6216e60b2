#include "UploadImages.h"

#include <utility>
#include <vector>

CUploadImages::CUploadImages(size_t count, Read read, size_t ahead, size_t bytesAhead)
    : m_count(count), m_read(std::move(read)), m_ahead(ahead ? ahead : 1), m_bytesAhead(bytesAhead) {
  if (m_count == 0) return;
  try {
    m_thread = std::thread(&CUploadImages::Run, this);
  } catch (...) {
    m_inline = true;
  }
}

CUploadImages::~CUploadImages() {
  {
    std::lock_guard<std::mutex> g(m_lock);
    m_stop = true;
  }
  m_readable.notify_all();
  if (m_thread.joinable()) m_thread.join();
}

bool CUploadImages::MayRead() const {
  if (m_next >= m_count) return false;
  // The item asked for is always read; the others while the bounds allow.
  if (m_waiting && m_next == m_wanted) return true;
  const size_t ahead = m_next - m_wanted;
  if (ahead >= m_ahead) return false;
  // A reader that stopped at the bound goes on once half the images are
  // taken, not at every one (each wake-up is a switch between threads).
  if (m_paused && ahead > m_ahead / 2) return false;
  return m_readyBytes + m_heldBytes < m_bytesAhead;
}

void CUploadImages::Run() {
  std::unique_lock<std::mutex> lock(m_lock);
  for (;;) {
    if (!m_stop && m_next < m_count && !MayRead()) {
      m_paused = true;
      m_readable.wait(lock, [this] { return m_stop || m_next >= m_count || MayRead(); });
      m_paused = false;
    }
    if (m_stop || m_next >= m_count) break;
    SImage image;
    image.index = m_next++;
    std::vector<CRefCountPtr<VmMemoryBuffer>> taken;
    taken.swap(m_taken);
    lock.unlock();
    // The images the run is done with are freed here, where they were
    // made: freed on the run's thread, the memory went back and forth
    // between the two threads' heaps (copies and page faults every time).
    taken.clear();
    try {
      image.data = m_read(image.index);
    } catch (...) {
      image.error = std::current_exception();
    }
    lock.lock();
    if (image.index >= m_wanted) {
      if (image.data) m_readyBytes += image.data->GetSize();
      m_ready.push_back(std::move(image));
      if (m_waiting) m_arrived.notify_one();
    }
  }
}

// With the lock held.
void CUploadImages::WakeReader() {
  if (m_paused && (m_next >= m_count || MayRead())) m_readable.notify_one();
}

CRefCountPtr<VmMemoryBuffer> CUploadImages::Take(size_t index) {
  if (m_inline) return m_read(index);
  SImage image;
  {
    std::unique_lock<std::mutex> lock(m_lock);
    m_heldBytes = 0;
    while (!m_ready.empty() && m_ready.front().index < index) {
      if (m_ready.front().data) m_readyBytes -= m_ready.front().data->GetSize();
      m_ready.pop_front();
    }
    if (m_wanted < index) m_wanted = index;
    if (m_next < index) m_next = index;
    m_waiting = true;
    WakeReader();
    // Past the last item there is nothing to wait for.
    m_arrived.wait(lock, [&] { return !m_ready.empty() || index >= m_count; });
    m_waiting = false;
    if (m_ready.empty()) return CRefCountPtr<VmMemoryBuffer>();
    image = std::move(m_ready.front());
    m_ready.pop_front();
    if (image.data) {
      m_readyBytes -= image.data->GetSize();
      m_heldBytes = image.data->GetSize();
      m_taken.push_back(image.data);
    }
    m_wanted = index + 1;
    WakeReader();
  }
  if (image.error) std::rethrow_exception(image.error);
  return image.data;
}
