// Building and copying message content through the MAPI interfaces: one-off
// recipients, copies into folders, and property, recipient and attachment
// copies between two messages (possibly of two stores).
#include <algorithm>
#include <cstdio>
#include <vector>

#include "CMAPIMessageCleaner.h"
#include "IVmLogFile.h"
#include "VmExceptionMAPI.h"
#include "VmExceptionText.h"
#include "VmHelpers.h"
#include "VmIMAPIFolder.h"
#include "VmIMAPISession.h"
#include "VmIMessage.h"

namespace {

// As the class prefix is joined on at compile time, the method argument must be a string literal.
#define VM_THROW_COPY(hr, text, method) \
  throw Error::VmExceptionMAPI((hr), (text), "VmMessage", "VmIMessage::" method, __LINE__)
#define VM_THROW_COPY_TEXT(text, method) \
  throw Error::VmExceptionText((text), "VmMessage", "VmIMessage::" method, __LINE__)

// Named properties live from this id up; their ids are private to a store.
constexpr ULONG kFirstNamedId = 0x8000;

// The property ids that the property and attachment copies take: the
// store-computed and provider-private ranges stay behind.
bool IsCopiedId(ULONG id) {
  // For example 0x0037 and 0x1000 pass, 0x0E07 and 0x0FFF fall in the first gap, 0x6700 in the
  // second, and 0x8005 passes as a named property.
  return id < 0x0E00 || (id >= 0x1000 && id < 0x6000) || (id >= 0x6800 && id < 0x7C00) || id >= kFirstNamedId;
}

// One MAPI buffer, freed on every way out.
template <class T>
struct MAPIBuffer {
  T* p = nullptr;
  MAPIBuffer() = default;
  explicit MAPIBuffer(T* lp) : p(lp) {}
  // Copying is barred because two holders of one pointer would free it twice.
  MAPIBuffer(const MAPIBuffer&) = delete;
  MAPIBuffer& operator=(const MAPIBuffer&) = delete;
  ~MAPIBuffer() {
    // One call is enough for a GetProps result too: MAPI links the strings and binaries of such a
    // result to its first block.
    if (p) VmMAPIModule::Instance().MAPIFreeBuffer(p);
  }
  LPVOID* Out() { return reinterpret_cast<LPVOID*>(&p); }
};

// An address list with its value arrays, freed together.
struct AdrList {
  LPADRLIST p = nullptr;
  AdrList() = default;
  AdrList(const AdrList&) = delete;
  AdrList& operator=(const AdrList&) = delete;
  // FreePadrlist frees the value array of each entry that cEntries counts, then the list. So
  // cEntries may count only entries whose array is set, and code that fills a list must raise it
  // step by step.
  ~AdrList() {
    if (p) VmMAPIModule::Instance().FreePadrlist(p);
  }
};

// A property-tag array built from a list of tags.
class TagBlock {
 public:
  // Lays the list out as MAPI expects it, a count followed by the tags: two tags 0x0037001F and
  // 0x1000001F become {2, 0x0037001F, 0x1000001F}. The pointer from Get is valid only while this
  // object lives.
  explicit TagBlock(const std::vector<ULONG>& tags) : m_block(tags.size() + 1) {
    m_block[0] = static_cast<ULONG>(tags.size());
    std::copy(tags.begin(), tags.end(), m_block.begin() + 1);
  }
  LPSPropTagArray Get() { return reinterpret_cast<LPSPropTagArray>(m_block.data()); }

 private:
  std::vector<ULONG> m_block;
};

// Two stores name their named properties alike only when both say so by
// equal mapping signatures.
bool NeedsNameMapping(const VmIMessage& source, const VmIMessage& target) {
  VmSBinary sourceSignature, targetSignature;
  if (FAILED(source.GetProp(PR_MAPPING_SIGNATURE, sourceSignature)) || !sourceSignature.IsValid()) return false;
  if (FAILED(target.GetProp(PR_MAPPING_SIGNATURE, targetSignature)) || !targetSignature.IsValid()) return false;
  // Differing signatures mean that one named id can stand for different names in the two stores,
  // so CopyProps then sends these properties across by name.
  return !sourceSignature.IsEqual(targetSignature);
}

void LogSkippedAttachment(Error::IVmLogFile* log, ULONG row, HRESULT hr, const char* step) {
  if (!log) return;
  // The cast through ULONG stops sign extension where unsigned long has 64 bits: E_FAIL prints as
  // 0x80004005 and not as 0xFFFFFFFF80004005.
  log->LogError(FormatStr("VmIMessage::CopyAttachmentsTo - attachment row %lu skipped: %s (0x%08lX)",
                          static_cast<unsigned long>(row), step, static_cast<unsigned long>(static_cast<ULONG>(hr))));
}

}  // namespace

// Builds an address list with a single recipient of four properties and adds it to those the
// message already has. The address itself travels inside the one-off entry id. The message is not
// saved here.
void VmIMessage::AddOneOffRecip(IAddrBook* addrBook, const std::string& displayName, const std::string& addressType,
                                const std::string& address, ULONG recipientType) {
  if (!this->p || !addrBook) return;
  VmMAPIModule& mapi = VmMAPIModule::Instance();
  ULONG entryIdSize = 0;
  MAPIBuffer<ENTRYID> entryId;
  // MAPI_UNICODE is not among the flags, so the three strings are read as 8-bit text, in line with
  // the _A tags used below.
  HRESULT hr = addrBook->CreateOneOff(const_cast<LPTSTR>(displayName.c_str()), const_cast<LPTSTR>(addressType.c_str()),
                                      const_cast<LPTSTR>(address.c_str()), MAPI_SEND_NO_RICH_INFO, &entryIdSize,
                                      &entryId.p);
  if (FAILED(hr) || !entryId.p)
    VM_THROW_COPY(FAILED(hr) ? hr : E_FAIL, "Failed to create one-off recipient.", "AddOneOffRecip");

  AdrList list;
  hr = mapi.MAPIAllocateBuffer(CbNewADRLIST(1), reinterpret_cast<LPVOID*>(&list.p));
  if (FAILED(hr) || !list.p)
    VM_THROW_COPY(FAILED(hr) ? hr : E_OUTOFMEMORY, "Failed to add one-off recipient. Failed to allocate memory (1).",
                  "AddOneOffRecip");
  // Stays zero until the value array exists. If the next allocation fails, the list is freed
  // without following an unset pointer.
  list.p->cEntries = 0;
  LPSPropValue values = nullptr;
  hr = mapi.MAPIAllocateBuffer(4 * sizeof(SPropValue), reinterpret_cast<LPVOID*>(&values));
  if (FAILED(hr) || !values)
    VM_THROW_COPY(FAILED(hr) ? hr : E_OUTOFMEMORY, "Failed to add one-off recipient. Failed to allocate memory (2).",
                  "AddOneOffRecip");
  // MAPIAllocateBuffer does not promise zeroed memory, so the reserved fields and unused parts of
  // the values are cleared first.
  std::fill(values, values + 4, SPropValue{});
  list.p->aEntries[0].ulReserved1 = 0;
  list.p->aEntries[0].cValues = 4;
  // From here the list owns the array. There must be no separate free for it.
  list.p->aEntries[0].rgPropVals = values;
  list.p->cEntries = 1;

  values[0].ulPropTag = PR_ENTRYID;
  values[0].Value.bin.cb = entryIdSize;
  // The values borrow the entry id and the caller's strings. FreePadrlist frees the array but not
  // what it points to, so entryId keeps its own holder, and all of them must last until
  // ModifyRecipients returns.
  values[0].Value.bin.lpb = reinterpret_cast<LPBYTE>(entryId.p);
  values[1].ulPropTag = PR_RECIPIENT_TYPE;
  values[1].Value.l = static_cast<LONG>(recipientType);
  values[2].ulPropTag = PR_ADDRTYPE_A;
  values[2].Value.lpszA = const_cast<LPSTR>(addressType.c_str());
  values[3].ulPropTag = PR_DISPLAY_NAME_A;
  values[3].Value.lpszA = const_cast<LPSTR>(displayName.c_str());

  hr = this->p->ModifyRecipients(MODRECIP_ADD, list.p);
  if (FAILED(hr))
    VM_THROW_COPY(hr, "Failed to add one-off recipient. Failed to modify recipient list.", "AddOneOffRecip");
}

// True only for a message that has recipients but no trace of having been delivered, such as a
// draft with two addressees. When the recipient table or its count cannot be read, the answer is
// false.
bool VmIMessage::IsUnreceivedWithRecipients() {
  if (!this->p) return false;
  const ULONG receivedTexts[] = {PR_TRANSPORT_MESSAGE_HEADERS_A, PR_RECEIVED_BY_ADDRTYPE_A,
                                 PR_RECEIVED_BY_EMAIL_ADDRESS_A};
  for (ULONG tag : receivedTexts) {
    std::string text;
    // A property that is missing or empty is no sign of delivery, so the search goes on; the first
    // text with content settles the answer.
    if (SUCCEEDED(GetProp(tag, text)) && !text.empty()) return false;
  }
  VmSBinary receivedBy;
  if (SUCCEEDED(GetProp(PR_RECEIVED_BY_ENTRYID, receivedBy)) && receivedBy.cb != 0) return false;
  CComPtr<IMAPITable> table;
  if (FAILED(this->p->GetRecipientTable(0, &table)) || !table) return false;
  ULONG count = 0;
  if (FAILED(table->GetRowCount(0, &count))) return false;
  return count > 0;
}

// Finds the folder that holds the message through its parent and store entry ids, then hands over
// to the other overload. Failure to find or open that folder throws, whereas the result of the
// copy itself is returned.
HRESULT VmIMessage::CopyToFolder(IMAPISession* session, IMAPIFolder* destination, bool move) {
  if (!this->p || !destination)
    VM_THROW_COPY(E_FAIL, "Failed to obtain parent EntryID from message object.", "CopyToFolder");
  VmSBinary parentId;
  HRESULT hr = GetProp(PR_PARENT_ENTRYID, parentId);
  if (FAILED(hr) || !parentId.IsValid())
    VM_THROW_COPY(FAILED(hr) ? hr : E_FAIL, "Failed to obtain parent EntryID from message object.", "CopyToFolder");
  VmSBinary storeId;
  hr = GetProp(PR_STORE_ENTRYID, storeId);
  if (FAILED(hr) || !storeId.IsValid())
    VM_THROW_COPY(FAILED(hr) ? hr : E_FAIL, "Failed to obtain StoreID from folder object.", "CopyToFolder");
  VmIMAPISession sessionHolder(session);
  VmIMAPIFolder parent;
  hr = sessionHolder.OpenFolder(parentId, storeId, parent, MAPI_BEST_ACCESS);
  if (FAILED(hr) || parent.IsEmpty()) VM_THROW_COPY(FAILED(hr) ? hr : E_FAIL, "Failed to open parent folder.", "CopyToFolder");
  return CopyToFolder(parent.p, destination, move);
}

// Copying is an operation of the containing folder, which takes the message by entry id, so source
// must be the folder the message lies in. A message that was never saved may have no entry id yet
// and then ends in the exception.
HRESULT VmIMessage::CopyToFolder(IMAPIFolder* source, IMAPIFolder* destination, bool move) {
  if (!this->p || !source || !destination)
    VM_THROW_COPY(E_FAIL, "Failed to obtain EntryID from message object.", "CopyToFolder");
  VmSBinary entryId;
  HRESULT hr = GetProp(PR_ENTRYID, entryId);
  if (FAILED(hr) || !entryId.IsValid())
    VM_THROW_COPY(FAILED(hr) ? hr : E_FAIL, "Failed to obtain EntryID from message object.", "CopyToFolder");
  SBinary id = entryId;
  ENTRYLIST list{1, &id};
  // The result goes back unchanged and must be checked by the caller. That includes
  // MAPI_W_PARTIAL_COMPLETION, which counts as a success code.
  return source->CopyMessages(&list, nullptr, destination, 0, nullptr, move ? MESSAGE_MOVE : 0);
}

// Copies the message's own properties, not its recipients or attachments, which have methods of
// their own. The target is changed but not saved.
void VmIMessage::CopyProps(VmIMessage target) {
  if (!this->p || target.IsEmpty()) return;
  MAPIBuffer<SPropTagArray> list;
  HRESULT hr = this->p->GetPropList(0, &list.p);
  if (FAILED(hr) || !list.p)
    VM_THROW_COPY(FAILED(hr) ? hr : E_FAIL, "Failed to get a list of MAPI properties for a source item.", "CopyProps");

  const bool mapped = NeedsNameMapping(*this, target);
  // Works from the unfiltered list and picks the named properties itself. The loop below then
  // leaves them out, so they are not written twice.
  if (mapped) CopyNamedPropsWithMapping(target, list.p);

  std::vector<ULONG> tags;
  for (ULONG i = 0; i < list.p->cValues; ++i) {
    ULONG tag = list.p->aulPropTag[i];
    ULONG id = PROP_ID(tag);
    if (!IsCopiedId(id) || id == PROP_ID(PR_MESSAGE_ATTACHMENTS) || id == PROP_ID(PR_MESSAGE_RECIPIENTS)) continue;
    // Mapped ones went across by name; under their own ids they would land
    // on whatever the target's store calls by those ids.
    if (mapped && id >= kFirstNamedId) continue;
    tags.push_back(tag);
  }
  if (tags.empty()) return;

  TagBlock asked(tags);
  ULONG count = 0;
  MAPIBuffer<SPropValue> values;
  // A property that cannot be delivered comes back with type PT_ERROR and the call returns the
  // warning MAPI_W_ERRORS_RETURNED. FAILED lets that pass, so one such property does not end the
  // copy.
  hr = this->p->GetProps(asked.Get(), 0, &count, &values.p);
  if (FAILED(hr) || !values.p)
    VM_THROW_COPY(FAILED(hr) ? hr : E_FAIL, "Failed to get a MAPI properties for a source item.", "CopyProps");
  hr = target.p->SetProps(count, values.p, nullptr);
  // MAPI_E_COMPUTED means that the target's provider works out a property by itself, so there is
  // nothing to set and this is not treated as a failure.
  if (FAILED(hr) && hr != MAPI_E_COMPUTED)
    VM_THROW_COPY(hr, "Failed to set MAPI properties for a target item.", "CopyProps");
}

// Translates in two steps: source ids to names, then names to the ids the target uses for them.
// The values are read from the source and set under the new ids. Tags below the named range are
// ignored.
void VmIMessage::CopyNamedPropsWithMapping(VmIMessage target, const SPropTagArray* sourceTags) {
  if (!this->p || target.IsEmpty() || !sourceTags) return;
  std::vector<ULONG> tags;
  for (ULONG i = 0; i < sourceTags->cValues; ++i)
    if (PROP_ID(sourceTags->aulPropTag[i]) >= kFirstNamedId) tags.push_back(sourceTags->aulPropTag[i]);
  if (tags.empty()) return;

  TagBlock asked(tags);
  // GetNamesFromIDs takes the address of a tag array pointer, hence this separate variable.
  LPSPropTagArray askedTags = asked.Get();
  ULONG nameCount = 0;
  MAPIBuffer<LPMAPINAMEID> names;
  HRESULT hr = this->p->GetNamesFromIDs(&askedTags, nullptr, 0, &nameCount, &names.p);
  // The test is for S_OK exactly, so warnings that FAILED would let through also throw.
  if (hr != S_OK || !names.p) VM_THROW_COPY_TEXT("Failed to get the names of named properties.", "CopyNamedPropsWithMapping");
  MAPIBuffer<SPropTagArray> ids;
  // MAPI_CREATE lets the target register names it has not met before; without it they would get no
  // id.
  hr = target.p->GetIDsFromNames(nameCount, names.p, MAPI_CREATE, &ids.p);
  if (hr != S_OK || !ids.p) VM_THROW_COPY_TEXT("GetIDsFromNames failed.", "CopyNamedPropsWithMapping");

  ULONG valueCount = 0;
  MAPIBuffer<SPropValue> values;
  hr = this->p->GetProps(asked.Get(), 0, &valueCount, &values.p);
  if (FAILED(hr) || !values.p)
    VM_THROW_COPY(FAILED(hr) ? hr : E_FAIL, "Cannot get values of named properties.", "CopyNamedPropsWithMapping");

  // Only a value whose name got an id on the target goes across; one left
  // with its source id would set another name's property there.
  const ULONG mappedCount = std::min({ids.p->cValues, valueCount, static_cast<ULONG>(tags.size())});
  std::vector<SPropValue> mappedValues;
  mappedValues.reserve(mappedCount);
  for (ULONG i = 0; i < mappedCount; ++i) {
    ULONG targetTag = ids.p->aulPropTag[i];
    if (PROP_TYPE(targetTag) == PT_ERROR || PROP_ID(targetTag) == PROP_ID_NULL) continue;
    // A shallow copy: strings and binaries still lie in the buffer held by values, which must live
    // until SetProps has returned.
    SPropValue value = values.p[i];
    // The value keeps its own type, so an error value stays one.
    value.ulPropTag = PROP_TAG(PROP_TYPE(value.ulPropTag), PROP_ID(targetTag));
    mappedValues.push_back(value);
  }
  if (mappedValues.empty()) return;
  hr = target.p->SetProps(static_cast<ULONG>(mappedValues.size()), mappedValues.data(), nullptr);
  if (FAILED(hr)) VM_THROW_COPY(hr, "Cannot set named properties on target", "CopyNamedPropsWithMapping");
}

// Reads four columns for each source recipient and adds the rows to the target in a single call.
// The target's existing recipients stay unless flushTarget is set. Saving the target is left to
// the caller.
void VmIMessage::CopyRecipientsTo(VmIMessage target, bool flushTarget) {
  if (!this->p || target.IsEmpty()) return;
  CComPtr<IMAPITable> table;
  HRESULT hr = this->p->GetRecipientTable(0, &table);
  if (FAILED(hr) || !table)
    VM_THROW_COPY(FAILED(hr) ? hr : E_FAIL, "Cannot get recipient table from the source item.", "CopyRecipientsTo");
  ULONG count = 0;
  hr = table->GetRowCount(0, &count);
  // A count that could not be read is not taken as "no recipients".
  if (FAILED(hr)) VM_THROW_COPY(hr, "Cannot get recipient table from the source item.", "CopyRecipientsTo");
  // Returns ahead of the flush, so with an empty source the target keeps its recipients even when
  // flushTarget is set.
  if (count == 0) return;

  SizedSPropTagArray(4, columns) = {4, {PR_ENTRYID, PR_RECIPIENT_TYPE, PR_ADDRTYPE_A, PR_DISPLAY_NAME_A}};
  VmSRowSet rows;
  hr = VmMAPIModule::Instance().HrQueryAllRows(table, reinterpret_cast<LPSPropTagArray>(&columns), nullptr, nullptr, 0,
                                               &rows);
  // Recipients that could not be read are not a copy without recipients.
  if (FAILED(hr) || !rows.IsValid())
    VM_THROW_COPY(FAILED(hr) ? hr : E_FAIL, "Error while querying all rows on recipient table.", "CopyRecipientsTo");
  if (rows->cRows == 0) return;

  // Done only once the source rows are in hand, so a failed read leaves the target's recipients as
  // they were.
  if (flushTarget) CMAPIMessageCleaner().FlushRecipientsList(target);

  VmMAPIModule& mapi = VmMAPIModule::Instance();
  AdrList list;  // after rows: its values point into the rows
  hr = mapi.MAPIAllocateBuffer(CbNewADRLIST(rows->cRows), reinterpret_cast<LPVOID*>(&list.p));
  if (FAILED(hr) || !list.p)
    VM_THROW_COPY(FAILED(hr) ? hr : E_OUTOFMEMORY, "Error while modifying recipients on target item.", "CopyRecipientsTo");
  // Raised by one after each finished entry, so a throw in the middle of the loop frees just the
  // arrays already stored.
  list.p->cEntries = 0;
  for (ULONG i = 0; i < rows->cRows; ++i) {
    const SRow& row = rows->aRow[i];
    // The array below has room for four values, so a longer row is cut to that, and a row without
    // properties gives an entry with none.
    const ULONG valueCount = row.lpProps ? std::min<ULONG>(row.cValues, 4) : 0;
    LPSPropValue values = nullptr;
    hr = mapi.MAPIAllocateBuffer(4 * sizeof(SPropValue), reinterpret_cast<LPVOID*>(&values));
    if (FAILED(hr) || !values)
      VM_THROW_COPY(FAILED(hr) ? hr : E_OUTOFMEMORY, "Error while modifying recipients on target item.",
                    "CopyRecipientsTo");
    // Copies the SPropValue structures only; the strings and entry ids they point to remain in
    // rows.
    std::copy(row.lpProps, row.lpProps + valueCount, values);
    list.p->aEntries[i].ulReserved1 = 0;
    list.p->aEntries[i].cValues = valueCount;
    list.p->aEntries[i].rgPropVals = values;
    list.p->cEntries = i + 1;
  }
  hr = target.p->ModifyRecipients(MODRECIP_ADD, list.p);
  if (FAILED(hr)) VM_THROW_COPY(hr, "Error while modifying recipients on target item.", "CopyRecipientsTo");
}

// Trouble with a source attachment is logged and that attachment skipped, while trouble on the
// target side throws and ends the copy. Attachments are saved one by one, but the target message
// itself is not.
void VmIMessage::CopyAttachmentsTo(VmIMessage target, bool flushTarget, Error::IVmLogFile* log) {
  if (!this->p || target.IsEmpty()) return;
  CComPtr<IMAPITable> table;
  HRESULT hr = this->p->GetAttachmentTable(0, &table);
  if (FAILED(hr) || !table)
    VM_THROW_COPY(FAILED(hr) ? hr : E_FAIL, "Cannot get an attachment table from the source item.",
                  "CopyAttachmentsTo");
  SizedSPropTagArray(1, columns) = {1, {PR_ATTACH_NUM}};
  VmSRowSet rows;
  hr = VmMAPIModule::Instance().HrQueryAllRows(table, reinterpret_cast<LPSPropTagArray>(&columns), nullptr, nullptr, 0,
                                               &rows);
  if (FAILED(hr) || !rows.IsValid())
    VM_THROW_COPY_TEXT("HrQueryAllRows failed ( CFoldersGroupFullSynchro::CopyAttachments )", "CopyAttachmentsTo");
  if (rows->cRows == 0) return;

  // As with recipients, this comes after the source table was read and found not empty.
  if (flushTarget) CMAPIMessageCleaner().FlushAttachmentsList(target);

  for (ULONG i = 0; i < rows->cRows; ++i) {
    const SRow& row = rows->aRow[i];
    // A column that could not be read has an error type in its tag, and its value would then be an
    // error code instead of an attachment number.
    if (!row.lpProps || row.cValues < 1 || row.lpProps[0].ulPropTag != PR_ATTACH_NUM) {
      LogSkippedAttachment(log, i, E_FAIL, "no attachment number");
      continue;
    }
    CComPtr<IAttach> source;
    // Opens by the stored number and not by the row index, as numbers can have gaps once an
    // attachment has been deleted.
    hr = this->p->OpenAttach(row.lpProps[0].Value.ul, nullptr, MAPI_BEST_ACCESS, &source);
    if (FAILED(hr) || !source) {
      LogSkippedAttachment(log, i, FAILED(hr) ? hr : E_FAIL, "cannot be opened");
      continue;
    }
    // An attachment whose properties cannot be read is left out.
    MAPIBuffer<SPropTagArray> list;
    if (SUCCEEDED(source->GetPropList(0, &list.p)) && list.p) {
      std::vector<ULONG> tags;
      for (ULONG k = 0; k < list.p->cValues; ++k)
        if (IsCopiedId(PROP_ID(list.p->aulPropTag[k]))) tags.push_back(list.p->aulPropTag[k]);
      if (!tags.empty()) {
        TagBlock asked(tags);
        ULONG count = 0;
        MAPIBuffer<SPropValue> values;
        // This read is a probe and its values are not passed on. It comes before CreateAttach so
        // that a skipped attachment has not yet touched the target.
        hr = source->GetProps(asked.Get(), 0, &count, &values.p);
        if (FAILED(hr) || !values.p) {
          LogSkippedAttachment(log, i, FAILED(hr) ? hr : E_FAIL, "properties cannot be read");
          continue;
        }
      }
    }

    CComPtr<IAttach> created;
    ULONG number = 0;
    hr = target.p->CreateAttach(nullptr, 0, &number, &created);
    if (FAILED(hr) || !created)
      VM_THROW_COPY(FAILED(hr) ? hr : E_FAIL, "Error while creating attachment in target item.", "CopyAttachmentsTo");
    // Copies the attachment as a whole, with no property excluded, and not just the tags gathered
    // above.
    hr = source->CopyTo(0, nullptr, nullptr, 0, nullptr, &IID_IAttachment, created.p, 0, nullptr);
    if (FAILED(hr))
      VM_THROW_COPY(hr, "Error while copying properties of attachment from source to target", "CopyAttachmentsTo");
    // A new attachment becomes part of the message only after its own SaveChanges, and it is
    // stored for good only when the message is saved as well.
    hr = created->SaveChanges(KEEP_OPEN_READWRITE);
    if (FAILED(hr)) {
      char text[64];
      // The text takes at most 33 characters plus 11 for the number and the closing zero, 45 in
      // all, so it fits. The number is the row index, not the attachment number.
      std::snprintf(text, sizeof(text), "Error while saving an attachment %d", static_cast<int>(i));
      VM_THROW_COPY(hr, text, "CopyAttachmentsTo");
    }
  }
}
