/*
 * Empties a message in place: attachments go first, then recipients, then the properties that
 * GetPropList still reports. Both list steps read the row keys from the message's own table and
 * delete by those keys. A failed deletion there throws, so the later steps do not run. Nothing
 * here calls SaveChanges, which MAPI needs before the changes last.
 */
#include "CMAPIMessageCleaner.h"

#include <cstdio>
#include "VmExceptionMAPI.h"

// The method argument is joined to the class name as adjacent literals, so it must be a string
// literal; __LINE__ gives the line of the use.
#define VM_THROW_CLEANER(hr, text, method) \
  throw Error::VmExceptionMAPI((hr), (text), "MAPIMessageCleaner", "CMAPIMessageCleaner::" method, __LINE__)

void CMAPIMessageCleaner::Proceed(VmIMessage& message) {
  if (message.IsEmpty()) return;
  FlushAttachmentsList(message);
  FlushRecipientsList(message);
  // MAPI allocates the tag array, so it goes back through MAPIFreeBuffer; null means there is
  // nothing to delete.
  LPSPropTagArray tags = nullptr;
  message.p->GetPropList(0, &tags);
  if (tags) {
    message.p->DeleteProps(tags, nullptr);
    VmMAPIModule::Instance().MAPIFreeBuffer(tags);
  }
}

// A message whose attachment table cannot be opened or read is left as it is, without an
// exception; a failed DeleteAttach does throw.
void CMAPIMessageCleaner::FlushAttachmentsList(VmIMessage& message) {
  if (message.IsEmpty()) return;
  CComPtr<IMAPITable> table;
  HRESULT hr = message.p->GetAttachmentTable(0, &table);
  if (FAILED(hr) || !table) return;
  SizedSPropTagArray(1, columns) = {1, {PR_ATTACH_NUM}};
  VmSRowSet rows;
  hr = VmMAPIModule::Instance().HrQueryAllRows(table, reinterpret_cast<LPSPropTagArray>(&columns), nullptr, nullptr,
                                               0, &rows);
  if (FAILED(hr) || !rows.IsValid()) return;
  // Walks from the last row to the first. The test comes before the decrement, so 3 rows give 2,
  // 1, 0 and no rows skip the loop, without the unsigned index wrapping inside it.
  for (ULONG i = rows->cRows; i-- > 0;) {
    const SRow& row = rows->aRow[i];
    // A column that could not be read comes back with an error tag, and its value would not be an
    // attachment number.
    if (row.cValues < 1 || row.lpProps[0].ulPropTag != PR_ATTACH_NUM) continue;
    hr = message.p->DeleteAttach(row.lpProps[0].Value.ul, 0, nullptr, 0);
    if (FAILED(hr)) {
      char text[128];
      // The number in the text is the row's index, not the PR_ATTACH_NUM given to DeleteAttach.
      snprintf(text, sizeof(text), "Cannot remove attachment no %d from table (CMessageCleaner::Proceed).",
               static_cast<int>(i));
      VM_THROW_CLEANER(hr, text, "FlushAttachmentsList");
    }
  }
}

// Removes the recipients in one ModifyRecipients call, with a list that holds just the row id of
// each. A message that yields no recipient table is passed over.
void CMAPIMessageCleaner::FlushRecipientsList(VmIMessage& message) {
  if (message.IsEmpty()) return;
  CComPtr<IMAPITable> table;
  message.p->GetRecipientTable(0, &table);
  if (!table) return;
  ULONG count = 0;
  HRESULT hr = table->GetRowCount(0, &count);
  // A count that could not be read is not taken as "no recipients".
  if (FAILED(hr)) VM_THROW_CLEANER(hr, "Error while querying all rows on recipient table.", "FlushRecipientsList");
  if (count == 0) return;
  SizedSPropTagArray(1, columns) = {1, {PR_ROWID}};
  VmSRowSet rows;
  hr = VmMAPIModule::Instance().HrQueryAllRows(table, reinterpret_cast<LPSPropTagArray>(&columns), nullptr, nullptr,
                                               0, &rows);
  if (FAILED(hr) || !rows.IsValid())
    VM_THROW_CLEANER(hr, "Error while querying all rows on recipient table.", "FlushRecipientsList");
  if (rows->cRows == 0) return;

  VmMAPIModule& mapi = VmMAPIModule::Instance();
  LPADRLIST list = nullptr;
  hr = mapi.MAPIAllocateBuffer(CbNewADRLIST(rows->cRows), reinterpret_cast<LPVOID*>(&list));
  if (FAILED(hr) || !list) VM_THROW_CLEANER(FAILED(hr) ? hr : E_OUTOFMEMORY, "Error while modifying recipients table (CMessageCleaner::FlushRecipientsList).", "FlushRecipientsList");
  // The count grows only after an entry is complete, because FreePadrlist frees the values of the
  // entries counted. If the third allocation fails, cEntries is 2 and the unfilled entries are not
  // touched.
  list->cEntries = 0;
  for (ULONG i = 0; i < rows->cRows; ++i) {
    LPSPropValue value = nullptr;
    // Each value is a separate allocation, not MAPIAllocateMore on the list, because FreePadrlist
    // frees the entries one by one before the list.
    hr = mapi.MAPIAllocateBuffer(sizeof(SPropValue), reinterpret_cast<LPVOID*>(&value));
    if (FAILED(hr) || !value) {
      mapi.FreePadrlist(list);
      VM_THROW_CLEANER(FAILED(hr) ? hr : E_OUTOFMEMORY,
                       "Error while modifying recipients table (CMessageCleaner::FlushRecipientsList).",
                       "FlushRecipientsList");
    }
    value->ulPropTag = PR_ROWID;
    value->dwAlignPad = 0;
    LPSPropValue rowId = VmSRow(rows->aRow[i]).FindProp(PR_ROWID);
    value->Value.l = rowId ? rowId->Value.l : 0;
    list->aEntries[i].ulReserved1 = 0;
    list->aEntries[i].cValues = 1;
    list->aEntries[i].rgPropVals = value;
    list->cEntries = i + 1;
  }
  hr = message.p->ModifyRecipients(MODRECIP_REMOVE, list);
  // Freed before the result is tested, so the throwing path does not leak the list.
  mapi.FreePadrlist(list);
  if (FAILED(hr))
    VM_THROW_CLEANER(hr, "Error while modifying recipients table (CMessageCleaner::FlushRecipientsList).",
                     "FlushRecipientsList");
}
