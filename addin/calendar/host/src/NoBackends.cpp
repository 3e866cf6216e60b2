// Built when the library has no calendar backends of its own.
#include "KvSyncer.h"

namespace calendar_tidelink_addin {
SyncBackends* GetDefaultSyncBackends() { return nullptr; }
}  // namespace calendar_tidelink_addin
