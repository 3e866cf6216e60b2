#include "Notif.h"

namespace Notifs {

CNotif::CNotif() : m_connectionMode(kModeSingleRequest), m_protocolVersion(kProtocolVersion) {
  char name[1024] = {0};
  DWORD size = sizeof(name) - 1;
  if (GetComputerNameA(name, &size)) m_computerName = name;
}

void CNotif::Serialize(VmMemoryArchive& ar) const {
  // The version written is always this program's, whatever the field holds.
  ar.WriteInt(m_connectionMode).WriteInt(kProtocolVersion).WriteStringA(m_computerName);
  m_hints.Serialize(ar);
}

void CNotif::Deserialize(VmMemoryArchive& ar) {
  m_connectionMode = kModeSingleRequest;
  ar.ReadInt(m_connectionMode).ReadInt(m_protocolVersion).ReadStringA(m_computerName);
  m_hints.Deserialize(ar);
}

}  // namespace Notifs
