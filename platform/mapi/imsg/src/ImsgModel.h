// The in-memory form of a message kept on a structured storage: properties,
// recipients, attachments (with embedded messages) and the named-property
// map, plus their reading from and writing to the saved-message layout.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "mapidefs.h"
#include "olestorage.h"
#include "textconv.h"

namespace Imsg {

using Bytes = std::vector<BYTE>;

// Limits on what an image may hold when it is read (and so on what is written).
constexpr ULONG kMaxRecipients = 2048;
constexpr ULONG kMaxAttachments = 2048;
constexpr unsigned kMaxEmbedDepth = 16;
constexpr ULONG kMaxNamedProps = 0x7FFE;  // ids 0x8000..0xFFFD
constexpr ULONG kMaxMultiValues = 1u << 20;

// One property value, held as the bytes the saved layout uses: fixed values
// little-endian in their natural size, PT_STRING8 as UTF-8 and PT_UNICODE as
// UTF-16LE without terminator, binaries and GUIDs as they are; a multi-valued
// property holds one such element per value.
struct Prop {
  ULONG tag = 0;
  Bytes value;
  std::vector<Bytes> values;
  // A large binary value read from an image stays in the image's stream
  // (value is then empty) until it is asked for: an attachment's data is
  // not held in memory beside the image it came from.
  std::shared_ptr<IStream> stream;
  ULONGLONG streamSize = 0;
};

// Binary values larger than this are left in the image's stream when read:
// an attachment's data goes from there to where it is copied, not through
// a block of its own on the way.
constexpr ULONGLONG kLazyValueBytes = 64ull << 10;
// Values larger than this are sized before they are written into an image's
// stream (the storage keeps such a stream in a file).
constexpr ULONGLONG kSizedWriteBytes = 4ull << 20;
// The size of a binary value, and its bytes [0, n) copied to out (the
// stream's own position stays as it was).
ULONGLONG ValueSize(const Prop& p);
HRESULT CopyValue(const Prop& p, void* out, size_t n);
// A fresh stream over a value left in the image, at its start; null when
// the value is in memory.
IStream* OpenValueStream(const Prop& p);

// Properties by id: one value per id, as MAPI keeps them.
using PropBag = std::map<ULONG, Prop>;

struct MsgModel;

struct AttachModel {
  ULONG num = 0;
  PropBag props;
  std::shared_ptr<MsgModel> embedded;  // PR_ATTACH_DATA_OBJ as a message
};

struct MsgModel {
  PropBag props;
  std::vector<PropBag> recips;  // each carries PR_ROWID
  std::vector<std::shared_ptr<AttachModel>> attachs;
  ULONG nextRowId = 0;
  ULONG nextAttachNum = 0;
};

std::shared_ptr<MsgModel> DeepCopy(const MsgModel& m);
std::shared_ptr<AttachModel> DeepCopy(const AttachModel& a);

struct NamedProp {
  GUID guid{};
  ULONG kind = MNID_ID;
  LONG id = 0;
  std::u16string name;
};
bool operator<(const NamedProp& a, const NamedProp& b);

// Named properties of one saved message and all its parts.
struct NameMap {
  std::map<NamedProp, ULONG> ids;          // name -> property id (0x8000 and up)
  std::map<ULONG, NamedProp> names;        // property id -> name
  ULONG Add(const NamedProp& n);           // 0 when the id range is used up
};

// Fixed size of a scalar type's value; 0 for variable-size and unknown types.
size_t FixedSize(ULONG type);
bool IsKnownType(ULONG type);

// SPropValue <-> Prop. ToSProp allocates the value's data with allocMore on parent.
HRESULT FromSProp(const SPropValue& v, Prop& out);
HRESULT ToSProp(const Prop& p, ULONG wantedTag, SPropValue& out, LPALLOCATEMORE allocMore, void* parent);

using Platform::Utf16ToUtf8;
using Platform::Utf8ToUtf16;
std::u16string BytesToU16(const Bytes& b);
Bytes U16ToBytes(const std::u16string& s);

// The saved layout. Reading checks every count and size and fails with
// MAPI_E_CORRUPT_DATA for a damaged image.
HRESULT ReadMessage(IStorage* stg, MsgModel& msg, NameMap& names);
HRESULT WriteMessage(IStorage* stg, const MsgModel& msg, const NameMap& names);

}  // namespace Imsg
