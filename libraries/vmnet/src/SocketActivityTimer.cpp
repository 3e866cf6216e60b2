/*
 * Holds one time value behind a critical section; construction sets it, so Read gives a real time
 * even before the first Stamp.
 */
#include "SocketActivityTimer.h"

#include "VmHelpers.h"

namespace Net {

CSocketActivityTimer& CSocketActivityTimer::Instance() {
  // Built on first use, destroyed at process exit.
  static CSocketActivityTimer timer;
  return timer;
}

CSocketActivityTimer::CSocketActivityTimer() : m_cs(MakeCriticalSection()), m_time(0) { GetTime64(m_time); }

CSocketActivityTimer::~CSocketActivityTimer() { DeleteCriticalSection(&m_cs); }

void CSocketActivityTimer::Stamp() {
  int64_t now = 0;
  GetTime64(now);
  // The clock is read before locking, so the lock covers just the store.
  VmCritSecLock lock(m_cs);
  m_time = now;
}

int64_t CSocketActivityTimer::Read() {
  VmCritSecLock lock(m_cs);
  return m_time;
}

}  // namespace Net
