#include <sys/socket.h>

#include <map>
#include <mutex>

#include "ReadingThreadT.h"
#include "winsys.h"

namespace Net {

namespace {
std::mutex s_lock;
int s_readingThreads = 0;
std::map<std::string, int> s_byAddress;

// Reading threads that wait for a message or read one, by their key.
struct SWaiting {
  std::string address;
  SOCKET socket;
  ULONGLONG since;
};
std::map<const void*, SWaiting> s_waiting;
}  // namespace

void SetReadingThreadWaiting(const void* key, SOCKET s, const std::string& peerAddress, bool waiting) {
  std::lock_guard<std::mutex> lock(s_lock);
  if (waiting && s != 0)
    s_waiting[key] = SWaiting{peerAddress, s, GetTickCount64()};
  else
    s_waiting.erase(key);
}

std::vector<SWaitingReadingThread> GetWaitingReadingThreads() {
  std::lock_guard<std::mutex> lock(s_lock);
  std::vector<SWaitingReadingThread> all;
  const ULONGLONG now = GetTickCount64();
  for (const auto& w : s_waiting) all.push_back(SWaitingReadingThread{w.first, w.second.address, now - w.second.since});
  return all;
}

bool DropWaitingReadingThread(const void* key) {
  std::lock_guard<std::mutex> lock(s_lock);
  auto it = s_waiting.find(key);
  if (it == s_waiting.end()) return false;
  // Its thread sees the connection end in its wait or read, and ends. The
  // socket is still its own: it is closed only after it stops waiting.
  ::shutdown(static_cast<int>(it->second.socket), SHUT_RDWR);
  s_waiting.erase(it);
  return true;
}

int ReadingThreadCount() {
  std::lock_guard<std::mutex> lock(s_lock);
  return s_readingThreads;
}

int ReadingThreadCountFrom(const std::string& peerAddress) {
  std::lock_guard<std::mutex> lock(s_lock);
  auto it = s_byAddress.find(peerAddress);
  return it == s_byAddress.end() ? 0 : it->second;
}

void AddReadingThread(const std::string& peerAddress) {
  std::lock_guard<std::mutex> lock(s_lock);
  ++s_readingThreads;
  ++s_byAddress[peerAddress];
}

void RemoveReadingThread(const std::string& peerAddress) {
  std::lock_guard<std::mutex> lock(s_lock);
  --s_readingThreads;
  auto it = s_byAddress.find(peerAddress);
  if (it != s_byAddress.end() && --it->second <= 0) s_byAddress.erase(it);
}

}  // namespace Net
