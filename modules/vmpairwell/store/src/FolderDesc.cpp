/*
 * Copies a folder description and archives it as a 1 and four fields, read back in the order
 * written.
 */
#include "FolderDesc.h"

CRefCountPtr<CFolderDesc> CFolderDesc::Clone() const {
  return CRefCountPtr<CFolderDesc>(new CFolderDesc(m_entryId, m_name, m_hasSubfolders, m_kind));
}

void CFolderDesc::Serialize(VmMemoryArchive& ar) const {
  ar.WriteInt(1);
  ar.WriteStringA(m_entryId);
  ar.WriteStringA(m_name);
  ar.WriteBool(m_hasSubfolders);
  ar.WriteInt(m_kind);
}

void CFolderDesc::Deserialize(VmMemoryArchive& ar) {
  // Steps over the leading 1 without checking its value.
  ar.SkipItem();
  ar.ReadStringA(m_entryId);
  ar.ReadStringA(m_name);
  ar.ReadBool(m_hasSubfolders);
  ar.ReadInt(m_kind);
}
