#include <atomic>

#include "ReadingThreadT.h"

namespace Net {

namespace {
std::atomic<int> s_readingThreads{0};
}

int ReadingThreadCount() { return s_readingThreads.load(); }
void AddReadingThread() { ++s_readingThreads; }
void RemoveReadingThread() { --s_readingThreads; }

}  // namespace Net
