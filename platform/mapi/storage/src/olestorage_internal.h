// Helpers shared by the storage sources.
#pragma once

#include "olestorage.h"

namespace OleStorage {
bool IsGlobalHandle(HGLOBAL mem);
// IStream::CopyTo for any pair of streams: up to cb bytes from the source's
// position to the destination's.
HRESULT CopyStreamBytes(IStream* src, IStream* dst, ULARGE_INTEGER cb, ULARGE_INTEGER* pRead,
                        ULARGE_INTEGER* pWritten);
}  // namespace OleStorage
