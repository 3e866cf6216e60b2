// A file opened for writing (others may read it meanwhile).
#pragma once

#include <string>

#include "winsys.h"

// Creation dispositions, as the file functions know them.
#ifndef CREATE_NEW
#define CREATE_NEW 1
#define CREATE_ALWAYS 2
#define OPEN_EXISTING 3
#define OPEN_ALWAYS 4
#define TRUNCATE_EXISTING 5
#endif

class VmFileWrite {
 public:
  VmFileWrite() = default;
  VmFileWrite(const VmFileWrite&) = delete;
  VmFileWrite& operator=(const VmFileWrite&) = delete;
  virtual ~VmFileWrite() { Close(); }

  // Closes an open file, then opens path with the disposition.
  bool Open(const std::string& path, DWORD creationDisposition);
  // Writes all bytes of the text (no terminator); an empty text writes
  // nothing and succeeds. A write that cannot complete is a failure.
  bool Write(const std::string& text);
  bool Write(const void* bytes, size_t n);
  void Close();
  bool IsOpen() const { return m_fd >= 0; }

  bool SeekToEnd();
  // Size of the open file; -1 when unknown.
  int64_t GetSize() const;
  // Pushes the written bytes to the disk.
  bool Flush();

 private:
  int m_fd = -1;
};
