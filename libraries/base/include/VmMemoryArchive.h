// The program's one serialisation form of files and messages. Items:
//   value item   int32 n, then n bytes as they lie in memory (int: n = 4)
//   string       byte 1, int32 character count, the characters (no NUL)
//   wide string  byte 1, int32 count, count UTF-16 code units
//   GUID         int item 1, then 16 bytes
//   object       int item type id, then the object's own items
// All little-endian. Readers never fail loudly: an item that does not fit
// leaves its target as it was, so a reader of an older or damaged record
// keeps its defaults. Counts are always checked against the bytes present
// before anything is allocated.
#pragma once

#include <cstring>
#include <string>
#include <type_traits>

#include "VmFsPathT.h"
#include "VmGuid.h"
#include "VmMemoryBuffer.h"

class VmMemoryArchive : public VmMemoryBuffer {
 public:
  VmMemoryArchive() = default;
  ~VmMemoryArchive() override = default;

  // ---- a large last item kept apart
  // A frame writer or reader that allows it lets the bytes of a message's
  // last item (a large data block) stay where they are: the writer sends
  // the detached tail after the archive's own bytes, and a reader hands the
  // archive's last bytes over to the item's buffer instead of copying them
  // (the archive is then empty). The bytes on the wire are the same.
  void AllowDetachedTail(bool allow) { m_detachedTailAllowed = allow; }
  bool IsDetachedTailAllowed() const { return m_detachedTailAllowed; }
  // Writer side: the block that follows the archive's bytes (null: none).
  void SetDetachedTail(const CRefCountPtr<VmMemoryBuffer>& tail) { m_detachedTail = tail; }
  const CRefCountPtr<VmMemoryBuffer>& GetDetachedTail() const { return m_detachedTail; }

  // ---- writers
  VmMemoryArchive& WriteRaw(const void* bytes, DWORD n);
  VmMemoryArchive& WriteItem(const void* value, int32_t n);
  template <class V>
  VmMemoryArchive& WriteValue(const V& value) {
    static_assert(std::is_trivially_copyable_v<V>, "value items hold plain values");
    return WriteItem(&value, static_cast<int32_t>(sizeof(V)));
  }
  VmMemoryArchive& WriteInt(int32_t v) { return WriteValue(v); }
  VmMemoryArchive& WriteDWord(DWORD v) { return WriteValue(v); }
  VmMemoryArchive& WriteInt64(int64_t v) { return WriteValue(v); }
  VmMemoryArchive& WriteBool(bool v) {
    BYTE b = v ? 1 : 0;
    return WriteValue(b);
  }
  VmMemoryArchive& WriteStringA(const std::string& s);
  VmMemoryArchive& WriteStringW(const std::u16string& s);
  VmMemoryArchive& WritePath(const VmFsPath& p) { return WriteStringA(p); }
  VmMemoryArchive& WriteGuid(const VmGuid& g);
  // The type id as an int item, then the object's own Serialize.
  template <class O>
  VmMemoryArchive& WriteObject(int32_t typeId, const O& object) {
    WriteInt(typeId);
    object.Serialize(*this);
    return *this;
  }

  // ---- items put into room made beforehand
  // A writer of many small records sizes each one, makes room for it once
  // (MakeRoom), puts its items in place and counts them in (Advance): the
  // same bytes as the writers above, without a call and a size check for
  // each item. Each Put returns the byte after what it put.
  static constexpr DWORD kIntSize = 8;
  static constexpr DWORD kInt64Size = 12;
  static constexpr DWORD kBoolSize = 5;
  static constexpr DWORD kGuidSize = 24;
  static constexpr DWORD StringASize(size_t length) { return 5 + static_cast<DWORD>(length); }
  template <class V>
  static BYTE* PutValue(BYTE* at, const V& value) {
    static_assert(std::is_trivially_copyable_v<V>, "value items hold plain values");
    const int32_t n = static_cast<int32_t>(sizeof(V));
    std::memcpy(at, &n, 4);
    std::memcpy(at + 4, &value, sizeof(V));
    return at + 4 + sizeof(V);
  }
  static BYTE* PutInt(BYTE* at, int32_t v) { return PutValue(at, v); }
  static BYTE* PutInt64(BYTE* at, int64_t v) { return PutValue(at, v); }
  static BYTE* PutBool(BYTE* at, bool v) { return PutValue(at, static_cast<BYTE>(v ? 1 : 0)); }
  static BYTE* PutStringA(BYTE* at, const std::string& s) {
    const int32_t count = static_cast<int32_t>(s.size());
    *at = 1;
    std::memcpy(at + 1, &count, 4);
    if (count > 0) std::memcpy(at + 5, s.data(), s.size());
    return at + 5 + s.size();
  }
  static BYTE* PutGuid(BYTE* at, const VmGuid& g) {
    at = PutInt(at, 1);
    std::memcpy(at, &g.Get(), 16);
    return at + 16;
  }

  // ---- readers
  // Copies n bytes when at least n are left; otherwise nothing happens.
  VmMemoryArchive& ReadRaw(void* target, DWORD n);
  // A value item into a target of width bytes. Never writes more than width
  // bytes; a stored count larger than the target fills the target's width
  // and the cursor moves past the whole item.
  VmMemoryArchive& ReadItem(void* target, DWORD width);
  template <class V>
  VmMemoryArchive& ReadValue(V& value) {
    static_assert(std::is_trivially_copyable_v<V>, "value items hold plain values");
    return ReadItem(&value, sizeof(V));
  }
  VmMemoryArchive& ReadInt(int32_t& v) { return ReadValue(v); }
  VmMemoryArchive& ReadDWord(DWORD& v) { return ReadValue(v); }
  VmMemoryArchive& ReadInt64(int64_t& v) { return ReadValue(v); }
  VmMemoryArchive& ReadBool(bool& v);
  VmMemoryArchive& ReadStringA(std::string& s);
  VmMemoryArchive& ReadStringW(std::u16string& s);
  VmMemoryArchive& ReadPath(VmFsPath& p) { return ReadStringA(p); }
  VmMemoryArchive& ReadGuid(VmGuid& g);
  // Moves past one value item without reading it (same rules as ReadItem).
  VmMemoryArchive& SkipItem();

 private:
  bool m_detachedTailAllowed = false;
  CRefCountPtr<VmMemoryBuffer> m_detachedTail;
};

// An append-only archive whose bytes go to a file a piece at a time once its
// block of kPiece is full, so a large archive is never held whole in
// memory. A writer must only append: bytes passed on cannot be reached again.
class VmPassedOnArchive : public VmMemoryArchive {
 public:
  static constexpr DWORD kPiece = 256u << 10;

  bool PassesBytesOn() const override { return true; }
  uint64_t GetTotalSize() const override { return m_passedOn + GetSize(); }

 protected:
  VmPassedOnArchive() { Reserve(kPiece); }
  ~VmPassedOnArchive() override;
  // Writes the block to m_fd. Once a write has failed the bytes are dropped:
  // the file is given up, and the block must not grow to the whole size
  // instead.
  bool Drain() override;

  int m_fd = -1;
  bool m_ok = true;  // every write to the file so far succeeded
  uint64_t m_passedOn = 0;
};

// An archive written straight into a file, for a writer of a large file (a
// folder cache). The file is replaced atomically as by WriteFile: a
// temporary file beside it takes the bytes, and Commit flushes it and
// renames it over the old one. Until then (and when anything fails, or the
// archive is dropped uncommitted) the old file stays as it was.
class VmFileArchive : public VmPassedOnArchive {
 public:
  explicit VmFileArchive(std::string path);
  ~VmFileArchive() override;

  // Writes what is left, flushes and renames; false on any failure (the
  // temporary file is then gone). Once only.
  bool Commit();

 private:
  std::string m_path;
  std::string m_temp;
};

// An archive for a large message made before it is sent (a folder's
// listing of tens of thousands of records): past its first piece its bytes
// go to an anonymous file of the process and are read back in pieces for
// sending (ForEachPiece). When the file cannot be made the archive simply
// keeps its bytes in memory; when a write to it fails the bytes are lost and
// ForEachPiece says so.
class VmSpoolArchive : public VmPassedOnArchive {
 public:
  bool ForEachPiece(const std::function<bool(const BYTE*, DWORD)>& fn) const override;

 protected:
  bool Drain() override;

 private:
  bool m_noFile = false;  // the file could not be made: the bytes stay in memory
};
