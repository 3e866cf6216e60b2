/*
 * Reads and writes the sync type in a pair's FolderAssocViewAdvanced slot, finding it through one
 * shared lookup, so that a missing pair or vector makes the setter do nothing and the getter
 * return 0.
 */
#include "FolderAssocSyncTypeHelpers.h"

namespace Helpers {

CFolderAssocSyncTypePtr GetFolderAssocSyncType(CFolderAssocDescNodePtr pair) {
  if (!pair) return CFolderAssocSyncTypePtr();
  CFolderAssocSyncTypeVectorPtr types = pair->GetValue().GetSyncTypes();
  if (!types) return CFolderAssocSyncTypePtr();
  return types->GetAt(FolderAssocViewAdvanced);
}

void SetFolderAssocSyncTypeValue(CFolderAssocDescNodePtr pair, int32_t value) {
  CFolderAssocSyncTypePtr type = GetFolderAssocSyncType(pair);
  if (type) type->SetValue(value);
}

int32_t GetFolderAssocSyncTypeValue(CFolderAssocDescNodePtr pair) {
  CFolderAssocSyncTypePtr type = GetFolderAssocSyncType(pair);
  return type ? type->GetValue() : 0;
}

}  // namespace Helpers
