/*
 * Looks up the default store and the public folders store in a session's message-store table. Both
 * lookups list their columns, let Query fetch the rows, and then test values by column position,
 * so the indexes must follow the column order. No match gives an empty optional, while a failed
 * table or query throws with the caller's texts.
 */
#include "MsgStoresTable.h"

#include <cstring>

#include "VmExceptionMAPI.h"
#include "VmIMsgStore.h"
#include "VmMAPIModule.h"

namespace MsgStoresTable {

namespace {

// The tag is tested first, because an error column holds no binary value; the length test keeps
// memcmp within the 16 bytes.
bool IsProvider(const SPropValue& v, const BYTE (&id)[16]) {
  return v.ulPropTag == PR_MDB_PROVIDER && v.Value.bin.cb == 16 && v.Value.bin.lpb &&
         std::memcmp(v.Value.bin.lpb, id, 16) == 0;
}

// A null table or row set can come with a success code; E_FAIL then stands in, so the exception
// carries a failure.
void Throw(HRESULT hr, const char* text, const char* method) {
  throw Error::VmExceptionMAPI(FAILED(hr) ? hr : E_FAIL, text, "VmMAPISession", method, __LINE__);
}

}  // namespace

void Query(IMAPISession* session, LPSPropTagArray columns, bool setColumns, const Errors& errors, VmSRowSet& rows) {
  CComPtr<IMAPITable> table;
  HRESULT hr = session->GetMsgStoresTable(0, &table);
  if (FAILED(hr) || !table) Throw(hr, errors.tableFailed, errors.method);
  if (setColumns) table->SetColumns(columns, 0);
  hr = VmMAPIModule::Instance().HrQueryAllRows(table, columns, nullptr, nullptr, 0, &rows);
  if (FAILED(hr) || !rows.IsValid()) Throw(hr, errors.queryFailed, errors.method);
}

std::optional<VmSBinary> DefaultStoreEntryId(IMAPISession* session, const Errors& errors, std::string* path) {
  SizedSPropTagArray(5, columns) = {5, {PR_ENTRYID, PR_DISPLAY_NAME_A, PR_DEFAULT_STORE, PR_MDB_PROVIDER, PR_PST_PATH_A}};
  VmSRowSet rows;
  Query(session, reinterpret_cast<LPSPropTagArray>(&columns), false, errors, rows);
  for (ULONG i = 0; i < rows->cRows; ++i) {
    const SRow& row = rows->aRow[i];
    // Four columns are enough, as the path in the fifth is optional.
    if (row.cValues < 4 || !row.lpProps) continue;
    const SPropValue* v = row.lpProps;
    if (v[0].ulPropTag != PR_ENTRYID || v[3].ulPropTag != PR_MDB_PROVIDER) continue;
    // Only a present, true flag makes the default store; an error column
    // carries an error code where the flag would be.
    if (v[2].ulPropTag != PR_DEFAULT_STORE || v[2].Value.b == 0) continue;
    if (IsProvider(v[3], kVmExcludedStoreProvider)) continue;
    // A store without a file (a mailbox) has an error column here.
    if (path) *path = row.cValues >= 5 && v[4].ulPropTag == PR_PST_PATH_A && v[4].Value.lpszA ? v[4].Value.lpszA : "";
    // The copy owns its bytes; the row's own go when the row set is freed on return.
    return VmSBinary(v[0].Value.bin);
  }
  return std::nullopt;
}

// The first row with a readable entry id and the public folders provider wins.
std::optional<VmSBinary> PublicFoldersEntryId(IMAPISession* session, const Errors& errors) {
  SizedSPropTagArray(3, columns) = {3, {PR_ENTRYID, PR_DISPLAY_NAME_A, PR_MDB_PROVIDER}};
  VmSRowSet rows;
  Query(session, reinterpret_cast<LPSPropTagArray>(&columns), false, errors, rows);
  for (ULONG i = 0; i < rows->cRows; ++i) {
    const SRow& row = rows->aRow[i];
    if (row.cValues < 3 || !row.lpProps) continue;
    if (row.lpProps[0].ulPropTag == PR_ENTRYID && IsProvider(row.lpProps[2], kVmPublicFoldersProvider))
      return VmSBinary(row.lpProps[0].Value.bin);
  }
  return std::nullopt;
}

}  // namespace MsgStoresTable
