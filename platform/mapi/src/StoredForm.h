// The stored form of a message's parts (recipients, attachments, embedded
// messages): the "extra" column of a message's row in its store.
#pragma once

#include "Props.h"

#include <cstddef>
#include <map>
#include <memory>
#include <string>

namespace pwmapi {

struct MsgData;
struct AttachData {
  PropBag props;
  std::shared_ptr<MsgData> embedded;
};
struct MsgData {
  PropBag props;
  std::map<ULONG, PropBag> recips;  // by row id
  ULONG nextRowId = 0;
  // By attachment number. Records are shared by a message and the
  // attachments opened from it and never changed in place: an attachment
  // that changes works on its own record and hands it over when saved.
  std::map<ULONG, std::shared_ptr<const AttachData>> attachs;
  ULONG nextAttachNum = 0;
};
std::string SerializeExtra(const MsgData& m);
bool DeserializeExtra(const std::string& data, MsgData& m, int depth = 0);
// Bytes of the stored form, known before it is written.
size_t ExtraSize(const MsgData& m);

// A bag as a byte item: its length, then its stored form, written in place.
template <class Out>
void PutBagTo(Out& out, const PropBag& b) {
  PutU32To(out, (uint32_t)SerializedSize(b));
  SerializeTo(out, b);
}

// Into any byte sink with push_back and append: a string, or a row written
// in pieces.
template <class Out>
void SerializeExtraTo(Out& out, const MsgData& m) {
  PutU32To(out, m.nextRowId);
  PutU32To(out, (uint32_t)m.recips.size());
  for (auto& [row, bag] : m.recips) { PutU32To(out, row); PutBagTo(out, bag); }
  PutU32To(out, m.nextAttachNum);
  PutU32To(out, (uint32_t)m.attachs.size());
  for (auto& [num, a] : m.attachs) {
    PutU32To(out, num);
    PutBagTo(out, a->props);
    if (a->embedded) {
      PutU32To(out, 1);
      PutBagTo(out, a->embedded->props);
      PutU32To(out, (uint32_t)ExtraSize(*a->embedded));
      SerializeExtraTo(out, *a->embedded);
    } else {
      PutU32To(out, 0);
    }
  }
}

// The stored form of a message's parts from any byte source of the kind
// DeserializeBagOver reads: items are read where they lie, and a large
// value (an attachment's data above all) is read once, into its own place.
template <class Src>
bool DeserializeExtraOver(Src& r, MsgData& m, int depth = 0) {
  if (depth > 16) return false;
  size_t from = 0, to = 0;
  // A bag or an embedded message is a byte item of its own.
  auto bag = [&](PropBag& b) {
    return r.Range(&from, &to) && ReadWithin(r, from, to, [&] { return DeserializeBagOver(r, b); });
  };
  m.recips.clear();
  m.attachs.clear();
  m.nextRowId = r.U32();
  uint32_t n = r.U32();
  for (uint32_t k = 0; k < n && r.ok; ++k) {
    ULONG row = r.U32();
    PropBag b;
    if (!bag(b)) return false;
    m.recips[row] = std::move(b);
  }
  m.nextAttachNum = r.U32();
  n = r.U32();
  for (uint32_t k = 0; k < n && r.ok; ++k) {
    ULONG num = r.U32();
    auto a = std::make_shared<AttachData>();
    if (!bag(a->props)) return false;
    if (r.U32() == 1) {
      auto e = std::make_shared<MsgData>();
      if (!bag(e->props)) return false;
      if (!r.Range(&from, &to) || !ReadWithin(r, from, to, [&] { return DeserializeExtraOver(r, *e, depth + 1); }))
        return false;
      a->embedded = std::move(e);
    }
    m.attachs[num] = std::move(a);
  }
  return r.ok;
}

}  // namespace pwmapi
