// What the network library carries: one peer message, written into a frame
// and rebuilt from one on the other side.
#pragma once

#include "VmMemoryArchive.h"

namespace Net {

class INotif {
 public:
  virtual ~INotif() = default;
  // The message's type id, written before its body.
  virtual long GetType() const = 0;
  virtual void Serialize(VmMemoryArchive& ar) const = 0;
  virtual void Deserialize(VmMemoryArchive& ar) = 0;
  // What the serving side does with the connection after answering:
  // 0 close it, 1 leave it open for its new owner, 2 wait for the next message.
  virtual int GetConnectionMode() const = 0;
};

// Optional progress hook of a transfer; every operation honours it when given.
class ITransferObserver {
 public:
  virtual ~ITransferObserver() = default;
  virtual void SetTotal(unsigned total) = 0;
  virtual void SetDone(unsigned done) = 0;
  // An event that aborts the transfer when set; null for none.
  virtual HANDLE GetAbortEvent() = 0;
};

}  // namespace Net
