// Reads an item image the way a receiving computer does, touching every part:
// used by the fuzz target and by the tests that replay its corpus.
#pragma once

#include <cstddef>
#include <cstdint>

#include "imessage.h"

namespace ImsgFuzz {

// Plain allocation callbacks with MAPI's chaining: AllocateMore ties a block
// to its parent, FreeBuffer frees the parent with everything tied to it.
SCODE AllocateBuffer(ULONG cb, LPVOID* out);
SCODE AllocateMore(ULONG cb, LPVOID parent, LPVOID* out);
ULONG FreeBuffer(LPVOID p);

// Opens the bytes as a compound file and the message in it, then reads all
// properties, named properties, recipients, attachments and embedded
// messages. Answers the first failing result, or S_OK.
HRESULT ReadImage(const uint8_t* data, size_t size);

}  // namespace ImsgFuzz
