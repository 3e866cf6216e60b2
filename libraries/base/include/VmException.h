// Base of the program's exception family. An error is thrown by value where
// it is detected and caught by reference to Error::VmException at a thread,
// command or message boundary.
#pragma once

#include <memory>
#include <string>

#include "winsys.h"

class VmMemoryArchive;

namespace Error {

class VmException {
 public:
  // The message box style used where a user waits for an answer: error icon,
  // OK, topmost, brought to the foreground (0x50010).
  static constexpr UINT kDefaultBoxFlags = MB_ICONERROR | MB_OK | MB_TOPMOST | MB_SETFOREGROUND;

  // The file is the throw site's source path as the compiler spells it; only
  // its name part is kept.
  VmException(const char* file, const char* function, int line);
  VmException(const char* file, int line);
  VmException(const VmException&) = default;
  VmException& operator=(const VmException&) = default;
  virtual ~VmException() = default;

  virtual int32_t GetType() const = 0;
  virtual std::string GetText() const = 0;
  virtual VmException* Clone() const = 0;
  virtual void Serialize(VmMemoryArchive& ar) const;
  virtual void Deserialize(VmMemoryArchive& ar);

  std::string GetFile() const { return m_file; }
  std::string GetFunction() const { return m_function; }
  int GetLine() const { return m_line; }

  // Shows GetText (trimmed) in a box captioned "Error"; an empty text shows
  // the location instead. Returns the pressed button.
  int ShowMessageBox(UINT flags = kDefaultBoxFlags) const;

 protected:
  VmException() : m_line(0) {}

 private:
  std::string m_file;
  std::string m_function;
  int32_t m_line;
};

typedef std::unique_ptr<VmException> VmExceptionPtr;

// A default object of the class with the given type value (2, 3 or 4), ready
// for Deserialize; null for any other value.
VmExceptionPtr CreateException(int32_t type);

// The operating system's message for a code; empty for 0 or an unknown code.
std::string GetSystemErrorText(int32_t code);

}  // namespace Error
