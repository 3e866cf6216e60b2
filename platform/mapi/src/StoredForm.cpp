// The stored form of a message's parts.
#include "StoredForm.h"

namespace pwmapi {

size_t ExtraSize(const MsgData& m) {
  size_t n = 8;
  for (auto& [row, bag] : m.recips) n += 4 + 4 + SerializedSize(bag);
  n += 8;
  for (auto& [num, a] : m.attachs) {
    n += 4 + 4 + SerializedSize(a->props) + 4;
    if (a->embedded) n += 4 + SerializedSize(a->embedded->props) + 4 + ExtraSize(*a->embedded);
  }
  return n;
}

// One block of the exact size: an attachment's data is copied once.
std::string SerializeExtra(const MsgData& m) {
  std::string out;
  out.reserve(ExtraSize(m));
  SerializeExtraTo(out, m);
  return out;
}

// The stored form is read where it is: no part of it (an attachment's data
// above all) is copied out before it becomes a value.
static bool DeserializeExtraAt(const std::string& data, size_t from, size_t to, MsgData& m, int depth) {
  if (depth > 16) return false;
  Reader r{data, from, from <= data.size(), to};
  m.recips.clear();
  m.attachs.clear();
  m.nextRowId = r.U32();
  uint32_t n = r.U32();
  for (uint32_t k = 0; k < n && r.ok; ++k) {
    ULONG row = r.U32();
    PropBag b;
    size_t a = 0, z = 0;
    if (!r.Range(&a, &z) || !Deserialize(data, a, z, b)) return false;
    m.recips[row] = std::move(b);
  }
  m.nextAttachNum = r.U32();
  n = r.U32();
  for (uint32_t k = 0; k < n && r.ok; ++k) {
    ULONG num = r.U32();
    auto a = std::make_shared<AttachData>();
    size_t b = 0, z = 0;
    if (!r.Range(&b, &z) || !Deserialize(data, b, z, a->props)) return false;
    if (r.U32() == 1) {
      a->embedded = std::make_shared<MsgData>();
      if (!r.Range(&b, &z) || !Deserialize(data, b, z, a->embedded->props)) return false;
      if (!r.Range(&b, &z) || !DeserializeExtraAt(data, b, z, *a->embedded, depth + 1)) return false;
    }
    m.attachs[num] = std::move(a);
  }
  return r.ok;
}

bool DeserializeExtra(const std::string& data, MsgData& m, int depth) {
  return DeserializeExtraAt(data, 0, data.size(), m, depth);
}

}  // namespace pwmapi
