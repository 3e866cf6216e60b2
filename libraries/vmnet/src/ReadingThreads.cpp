#include <map>
#include <mutex>

#include "ReadingThreadT.h"

namespace Net {

namespace {
std::mutex s_lock;
int s_readingThreads = 0;
std::map<std::string, int> s_byAddress;
}  // namespace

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
