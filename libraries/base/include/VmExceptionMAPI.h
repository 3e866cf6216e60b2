// An error carrying a MAPI result code, explained by the MAPI code names.
#pragma once

#include "VmExceptionCommon.h"

namespace Error {

class VmExceptionMAPI : public VmExceptionCommon {
 public:
  enum { Type = 3 };

  VmExceptionMAPI() = default;
  VmExceptionMAPI(HRESULT code, const std::string& text, const char* file, const char* function, int line);
  VmExceptionMAPI(HRESULT code, const std::string& text, const char* file, int line);
  VmExceptionMAPI(const VmExceptionMAPI&) = default;
  VmExceptionMAPI& operator=(const VmExceptionMAPI&) = default;
  ~VmExceptionMAPI() override = default;

  int32_t GetType() const override { return Type; }
  // "<text> \n<description> (0x..)." or the description part alone.
  std::string GetText() const override;
  VmExceptionMAPI* Clone() const override { return new VmExceptionMAPI(*this); }
};

// The text of the MAPI code table for a code; null when the code is not in it.
const char* GetMAPICodeName(HRESULT code);

}  // namespace Error
