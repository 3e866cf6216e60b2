/*
 * Reads a MAPI table in batches and hands the rows one at a time to OnRow. OnEnd follows when the
 * rows run out or OnRow returns false, but not when an error throws. Named columns must have their
 * real tags before Proceed sets them on the table, so the constructor that takes columns resolves
 * them against the folder, creating missing names.
 */
#include "CMAPITableWalker.h"

#include "VmExceptionMAPI.h"

CMAPITableWalker::CMAPITableWalker(const CMAPITagsArray& columns, IMAPITable* table, const VmIMAPIFolder& folder,
                                   int batchSize)
    : m_table(table), m_columns(columns), m_folder(folder), m_batchSize(batchSize <= 1 ? 100 : batchSize) {
  if (!m_folder.IsEmpty()) m_columns.ResolveNamedTags(m_folder.GetMAPIProp(), true);
}

// Takes no columns and keeps the batch size unchanged; while the column list is empty, Proceed
// returns at once without calling OnEnd.
CMAPITableWalker::CMAPITableWalker(IMAPITable* table, const VmIMAPIFolder& folder, int batchSize)
    : m_table(table), m_folder(folder), m_batchSize(batchSize) {}

CMAPITableWalker::~CMAPITableWalker() = default;

void CMAPITableWalker::Proceed() {
  if (m_columns.empty() || !m_table) return;
  // Columns first: a table reads its rows with the columns it has.
  VmSPropTagArray tags = m_columns.ToSPropTagArray();
  HRESULT hr = m_table->SetColumns(tags.Get(), 0);
  if (FAILED(hr))
    throw Error::VmExceptionMAPI(hr, "Table walker failed to set columns on the table.", "MAPITableWalker",
                                 "CMAPITableWalker::Proceed", __LINE__);
  m_table->SeekRow(BOOKMARK_BEGINNING, 0, nullptr);
  VmSRowSet rows;
  hr = m_table->QueryRows(m_batchSize, 0, &rows);
  if (FAILED(hr))
    throw Error::VmExceptionMAPI(hr, "Table walker failed to query rows the table.", "MAPITableWalker",
                                 "CMAPITableWalker::Proceed", __LINE__);
  // Only an empty batch ends the walk, not a short one: 250 rows in batches of 100 may come as
  // 100, 100, 50 and then none.
  while (rows.IsValid() && rows->cRows > 0) {
    for (ULONG i = 0; i < rows->cRows; ++i) {
      // Copies the row header only; lpProps still points into the row set, so OnRow must copy what
      // it wants to keep.
      SRow row = rows->aRow[i];
      if (!OnRow(&row)) {
        OnEnd();
        return;  // the row set is freed with its holder
      }
    }
    // The address operator hands out the bare pointer, so the old set must be freed before
    // QueryRows overwrites it.
    rows.Free();
    hr = m_table->QueryRows(m_batchSize, 0, &rows);
    if (FAILED(hr))
      throw Error::VmExceptionMAPI(hr, "Table walker failed to query rows the table.", "MAPITableWalker",
                                   "CMAPITableWalker::Proceed", __LINE__);
  }
  OnEnd();
}
