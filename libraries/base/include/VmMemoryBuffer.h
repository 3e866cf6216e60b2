// A counted, growable byte buffer with one cursor for writing and reading.
#pragma once

#include <functional>
#include <string>

#include "CRefCountPtr.h"
#include "CRefCountedT.h"

class VmMemoryBuffer : public CRefCountedT<FreeThreadedModel> {
 public:
  VmMemoryBuffer() = default;
  VmMemoryBuffer(const VmMemoryBuffer&) = delete;
  VmMemoryBuffer& operator=(const VmMemoryBuffer&) = delete;
  ~VmMemoryBuffer() override;

  // Appends n raw bytes at the cursor; grows the block by at least the grow
  // step. Throws std::bad_alloc when the block cannot grow.
  void Write(const void* bytes, DWORD n);
  // Room for n bytes at the cursor, for a reader that fills it in place (a
  // receive straight into the buffer); the block grows as for Write.
  // Advance then counts in the bytes filled, at most n.
  BYTE* MakeRoom(DWORD n);
  void Advance(DWORD n) {
    m_pos += n;
    if (m_pos > m_size) m_size = m_pos;
  }

  BYTE* GetData() const { return m_data; }
  DWORD GetSize() const { return m_size; }
  DWORD GetCapacity() const { return m_capacity; }
  DWORD GetGrowStep() const { return m_growStep; }
  void SetGrowStep(DWORD step) { m_growStep = step ? step : 1; }
  // Presets the block before the first write (or grows it later); the
  // contents and the cursor offset stay.
  void Reserve(DWORD capacity);
  // Frees the block; the buffer is empty again.
  void Clear();
  // Drops the bytes from size on (nothing happens when the buffer is not
  // longer); the block stays, the cursor is clamped.
  void Truncate(DWORD size) {
    if (size >= m_size) return;
    m_size = size;
    if (m_pos > m_size) m_pos = m_size;
  }
  // Takes the other buffer's bytes from offset to their end without copying
  // them into a second block: they are moved to the front of the other
  // buffer's block, which becomes this buffer's. The other buffer is left
  // empty; this buffer's own bytes are freed. The cursor is at the start.
  void TakeTailOf(VmMemoryBuffer& other, DWORD offset);

  // The cursor, as an offset from the start of the block.
  DWORD GetPosition() const { return m_pos; }
  // Moves the cursor; an offset beyond the used size is clamped to it.
  void SetPosition(DWORD pos) { m_pos = pos <= m_size ? pos : m_size; }
  void Rewind() { m_pos = 0; }
  BYTE* GetCursor() const { return m_data ? m_data + m_pos : nullptr; }
  // Bytes between the cursor and the end of the data.
  DWORD GetLeft() const { return m_size - m_pos; }

  // ---- bytes passed on as the buffer fills
  // A buffer that passes its bytes on (to a file) as it fills holds only its
  // last piece; a writer then takes no room for the whole ahead.
  virtual bool PassesBytesOn() const { return false; }
  // Every byte written, with those passed on.
  virtual uint64_t GetTotalSize() const { return m_size; }
  // Hands all the bytes over in order, in pieces (one for a buffer that
  // holds them all); stops at the first false of fn. False when fn said so
  // or the bytes passed on cannot be read back.
  virtual bool ForEachPiece(const std::function<bool(const BYTE*, DWORD)>& fn) const;

  // Loads a whole file; false for a missing, unreadable or empty file (the
  // buffer is then empty). The cursor is left at the start.
  bool ReadFile(const std::string& path);
  // Replaces the file with the used bytes atomically: a temporary file in the
  // same folder is written, flushed and renamed over the old one. Any failure
  // (including a short write) gives false and leaves the old file as it was.
  bool WriteFile(const std::string& path) const;
  // Deletes the temporary files that WriteFile left in a folder when its
  // process ended before the rename (".<name>.tmp<pid>_<n>" of a process
  // that no longer runs). Returns how many were deleted.
  static int RemoveStaleTempFiles(const std::string& folder);
  // Makes a file's name in its folder durable (a new or renamed file):
  // syncs the folder that holds the path. Best effort.
  static void SyncFolderOf(const std::string& path);

 protected:
  // Called when a write that appends finds the block full: a buffer that
  // passes its bytes on (to a file) does so and returns true, and the block
  // is then reused from its start. The buffer itself keeps its bytes.
  virtual bool Drain() { return false; }
  // The steps of an atomic file replacement: a new temporary file beside
  // path (-1 on failure; temp names it), then the data flushed and the file
  // renamed over path when ok, or removed when not. Finish returns whether
  // the file was replaced.
  static int OpenTempFor(const std::string& path, std::string& temp);
  static bool FinishTemp(int fd, const std::string& temp, const std::string& path, bool ok);
  static bool WriteAll(int fd, const BYTE* data, size_t n);

  BYTE* m_data = nullptr;
  DWORD m_capacity = 0;
  DWORD m_size = 0;
  DWORD m_pos = 0;
  DWORD m_growStep = 256;
};
