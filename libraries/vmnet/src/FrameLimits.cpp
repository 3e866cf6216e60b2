#include "FrameLimits.h"

#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "winsys.h"

namespace Net {

namespace {
std::mutex s_lock;
std::condition_variable s_gateFree;
SFrameLimits s_limits;
uint64_t s_spillReserved = 0;
bool s_gateBusy = false;
}  // namespace

SFrameLimits GetFrameLimits() {
  std::lock_guard<std::mutex> lock(s_lock);
  return s_limits;
}

void SetFrameLimits(const SFrameLimits& limits) {
  std::lock_guard<std::mutex> lock(s_lock);
  s_limits = limits;
}

std::string GetSpillFolder() {
  char base[MAX_PATH + 1] = {0};
  SHGetFolderPathA(nullptr, CSIDL_LOCAL_APPDATA | CSIDL_FLAG_CREATE, nullptr, SHGFP_TYPE_CURRENT, base);
  std::string folder = base;
  for (const char* part : {"/Velmora", "/Pairwell", "/Spill"}) {
    folder += part;
    ::mkdir(folder.c_str(), 0700);
  }
  // Frames of other people's computers: only this user reads them.
  ::chmod(folder.c_str(), 0700);
  return folder + "/";
}

bool ReserveSpillBytes(uint64_t bytes) {
  std::lock_guard<std::mutex> lock(s_lock);
  if (bytes > s_limits.spillBudget || s_spillReserved > s_limits.spillBudget - bytes) return false;
  s_spillReserved += bytes;
  return true;
}

void ReleaseSpillBytes(uint64_t bytes) {
  std::lock_guard<std::mutex> lock(s_lock);
  s_spillReserved = bytes > s_spillReserved ? 0 : s_spillReserved - bytes;
}

uint64_t GetReservedSpillBytes() {
  std::lock_guard<std::mutex> lock(s_lock);
  return s_spillReserved;
}

CLargeFrameTicket::~CLargeFrameTicket() { Release(); }

bool CLargeFrameTicket::Acquire(DWORD timeoutMs) {
  if (m_held) return true;
  std::unique_lock<std::mutex> lock(s_lock);
  if (!s_gateFree.wait_for(lock, std::chrono::milliseconds(timeoutMs), [] { return !s_gateBusy; })) return false;
  s_gateBusy = m_held = true;
  return true;
}

void CLargeFrameTicket::Release() {
  if (!m_held) return;
  {
    std::lock_guard<std::mutex> lock(s_lock);
    s_gateBusy = m_held = false;
  }
  s_gateFree.notify_one();
}

}  // namespace Net
