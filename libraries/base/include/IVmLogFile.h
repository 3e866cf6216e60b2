// The four basic operations of a log file.
#pragma once

#include <string>

#include "wintypes.h"

namespace Error {

class IVmLogFile {
 public:
  virtual bool LogInfo(UINT stringId) = 0;
  virtual bool LogInfo(const std::string& text) = 0;
  virtual bool LogError(UINT stringId) = 0;
  virtual bool LogError(const std::string& text) = 0;
  virtual ~IVmLogFile() = default;
};

}  // namespace Error
