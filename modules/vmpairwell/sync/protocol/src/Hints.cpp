/*
 * Turns the hints that travel with a message into archive items and back. A hint list is a version
 * int and a count, then for each hint its type id and its body, which starts with a version int of
 * its own. When a list is read, CreateHint picks the class for the id and the new object fills
 * itself from the archive. Each Deserialize must take exactly the items its Serialize wrote, or
 * the next id is read from the wrong place.
 */
#include "Hints.h"

#include "VmExceptionText.h"
#include "VmHelpers.h"

namespace Hints {

void CHintSetProgressRange::Serialize(VmMemoryArchive& ar) const { ar.WriteInt(1).WriteInt(m_value); }
void CHintSetProgressRange::Deserialize(VmMemoryArchive& ar) { ar.SkipItem().ReadInt(m_value); }

void CHintSetProgressPos::Serialize(VmMemoryArchive& ar) const { ar.WriteInt(1).WriteInt(m_value); }
void CHintSetProgressPos::Deserialize(VmMemoryArchive& ar) { ar.SkipItem().ReadInt(m_value); }

void CHintProgressActionSwitched::Serialize(VmMemoryArchive& ar) const {
  ar.WriteInt(2).WriteStringA(m_name).WriteInt(m_action);
}
void CHintProgressActionSwitched::Deserialize(VmMemoryArchive& ar) {
  int32_t version = 0;
  ar.ReadInt(version);
  // A version 1 body leaves the name and the action at their defaults.
  if (version >= 2) ar.ReadStringA(m_name).ReadInt(m_action);
}

void CHintProgressFolderSwitched::Serialize(VmMemoryArchive& ar) const {
  ar.WriteInt(1).WriteStringA(m_folderName).WriteStringA(m_folderId);
}
void CHintProgressFolderSwitched::Deserialize(VmMemoryArchive& ar) {
  ar.SkipItem().ReadStringA(m_folderName).ReadStringA(m_folderId);
}

void CHintValidatePartnership::Serialize(VmMemoryArchive& ar) const { ar.WriteInt(1).WriteStringA(m_partnership); }
void CHintValidatePartnership::Deserialize(VmMemoryArchive& ar) { ar.SkipItem().ReadStringA(m_partnership); }

// A new hint class needs a case here; for an id without one the result is null, which the list
// reader turns into an error.
CHintPtr CreateHint(long id) {
  switch (id) {
    case CHintSetProgressRange::TypeId:
      return new CHintSetProgressRange();
    case CHintSetProgressPos::TypeId:
      return new CHintSetProgressPos();
    case CHintProgressActionSwitched::TypeId:
      return new CHintProgressActionSwitched();
    case CHintProgressFolderSwitched::TypeId:
      return new CHintProgressFolderSwitched();
    case CHintValidatePartnership::TypeId:
      return new CHintValidatePartnership();
    default:
      return nullptr;
  }
}

void CHintsVector::Serialize(VmMemoryArchive& ar) const {
  // An empty entry has no id to write; it is left out.
  int32_t count = 0;
  // The count must match what the second loop writes: three entries with one of them empty give a
  // count of 2.
  for (const CHintPtr& hint : *this) count += hint ? 1 : 0;
  ar.WriteInt(1).WriteInt(count);
  for (const CHintPtr& hint : *this)
    if (hint) ar.WriteObject(static_cast<int32_t>(hint->GetType()), *hint);
}

void CHintsVector::Deserialize(VmMemoryArchive& ar) {
  clear();
  int32_t count = 0;
  ar.SkipItem().ReadInt(count);
  for (int32_t i = 0; i < count; ++i) {
    // Every hint begins with its id item (8 bytes), which bounds the count
    // by the bytes present.
    int32_t id = 0;
    DWORD before = ar.GetPosition();
    ar.ReadInt(id);
    if (ar.GetPosition() != before + 8)
      throw Error::VmExceptionText(FormatStr("Hint %d of %d is missing.", i + 1, count), __FILE__,
                                   "Hints::CHintsVector::Deserialize", __LINE__);
    CHintPtr hint = CreateHint(id);
    // With no length to skip by, the hints after an unknown one cannot be found, so the whole
    // message is given up.
    if (!hint)
      throw Error::VmExceptionText(FormatStr("Unknown hint %d in message.", id), __FILE__,
                                   "Hints::CHintsVector::Deserialize", __LINE__);
    hint->Deserialize(ar);
    push_back(hint);
  }
}

}  // namespace Hints
