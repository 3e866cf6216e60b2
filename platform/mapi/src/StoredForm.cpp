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

bool DeserializeExtra(const std::string& data, MsgData& m, int depth) {
  Reader r{data, 0, true, data.size()};
  return DeserializeExtraOver(r, m, depth);
}

}  // namespace pwmapi
