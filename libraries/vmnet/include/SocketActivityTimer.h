// The time of the last socket activity of this process, shared by the reading
// threads (which stamp it) and the event receiver (which reads it).
#pragma once

#include <cstdint>

#include "winsys.h"

namespace Net {

class CSocketActivityTimer {
 public:
  // The process-wide timer, built on first use with the current time.
  static CSocketActivityTimer& Instance();

  // Sets the time to now (the program's clock).
  void Stamp();
  // Seconds since 1970-01-01 UTC of the last stamp.
  int64_t Read();

  CSocketActivityTimer(const CSocketActivityTimer&) = delete;
  CSocketActivityTimer& operator=(const CSocketActivityTimer&) = delete;

 private:
  CSocketActivityTimer();
  ~CSocketActivityTimer();

  CRITICAL_SECTION m_cs;
  int64_t m_time;
};

}  // namespace Net
