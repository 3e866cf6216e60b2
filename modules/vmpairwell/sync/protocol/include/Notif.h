// The base of every peer message: connection mode, protocol version, the
// sending computer's name and the hints.
#pragma once

#include <string>

#include "CRefCountPtr.h"
#include "CRefCountedT.h"
#include "Hints.h"
#include "INotif.h"

namespace Notifs {

// The protocol spoken by this program.
constexpr int32_t kProtocolVersion = 0x108;

// Connection modes: what the serving side does after answering.
enum ConnectionMode : int32_t {
  kModeSingleRequest = 0,  // answer, then close the connection
  kModeEventChannel = 1,   // answer, leave the connection to its new owner
  kModeSequence = 2,       // answer, then wait for the next message
};

class CNotif : public Net::INotif, public CRefCountedT<FreeThreadedModel> {
 public:
  // Mode 0, version 0x108, this computer's name, no hints.
  CNotif();
  ~CNotif() override = default;

  // The base body: int mode, int 0x108, string computer name, hints.
  void Serialize(VmMemoryArchive& ar) const override;
  // Reads the base body over the constructor's values: a missing mode reads
  // as 0; a missing version or name leaves them as they were.
  void Deserialize(VmMemoryArchive& ar) override;

  int GetConnectionMode() const override { return m_connectionMode; }
  void SetConnectionMode(int mode) { m_connectionMode = mode; }
  int32_t GetProtocolVersion() const { return m_protocolVersion; }

  void AddHint(const Hints::CHintPtr& hint) { m_hints.push_back(hint); }
  // A copy that shares the hint objects.
  Hints::CHintsVector GetHints() const { return m_hints; }
  std::string GetComputerName() const { return m_computerName; }

 protected:
  int32_t m_connectionMode;
  int32_t m_protocolVersion;
  std::string m_computerName;
  Hints::CHintsVector m_hints;
};

typedef CRefCountPtr<CNotif> CNotifPtr;

}  // namespace Notifs
