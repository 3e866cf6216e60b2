// The session's message stores table, read whole, and the two rows the
// session holder looks for in it: the default store and the public folders
// store. A failed read throws with the caller's own messages and method.
#pragma once

#include <optional>
#include <string>

#include "VmSBinary.h"
#include "VmSPropValue.h"
#include "mapix.h"

namespace MsgStoresTable {

struct Errors {
  const char* tableFailed;  // the table cannot be had
  const char* queryFailed;  // its rows cannot be read
  const char* method;       // named in the exception
};

// Every row of the table with the given columns; with setColumns they are set
// on the table before the rows are read.
void Query(IMAPISession* session, LPSPropTagArray columns, bool setColumns, const Errors& errors, VmSRowSet& rows);

// The entry id of the first row whose default-store flag is present and true
// and whose provider is not the excluded one; nothing when no row is. With
// path, also the file the store lives in (empty when the row names none).
std::optional<VmSBinary> DefaultStoreEntryId(IMAPISession* session, const Errors& errors,
                                             std::string* path = nullptr);

// The entry id of the first row of the public folders provider; nothing when
// no row is.
std::optional<VmSBinary> PublicFoldersEntryId(IMAPISession* session, const Errors& errors);

}  // namespace MsgStoresTable
