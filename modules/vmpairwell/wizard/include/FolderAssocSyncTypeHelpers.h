// The first-sync choice of a folder pair in the advanced view (entry 1 of
// its sync-type vector). None of these throws.
#pragma once

#include "FolderAssocDescTree.h"

namespace Helpers {

// The pair's advanced-view entry, made (holding 0) when missing; null when
// the pair has no sync-type vector.
CFolderAssocSyncTypePtr GetFolderAssocSyncType(CFolderAssocDescNodePtr pair);
// Stores the value in that entry; nothing when there is none.
void SetFolderAssocSyncTypeValue(CFolderAssocDescNodePtr pair, int32_t value);
// The entry's value; 0 when there is none.
int32_t GetFolderAssocSyncTypeValue(CFolderAssocDescNodePtr pair);

}  // namespace Helpers
