// An error carrying a system error code (errno value or HRESULT) and a text.
#pragma once

#include "VmException.h"

namespace Error {

class VmExceptionCommon : public VmException {
 public:
  enum { Type = 2 };

  VmExceptionCommon() = default;
  VmExceptionCommon(int32_t code, const std::string& text, const char* file, const char* function, int line);
  VmExceptionCommon(int32_t code, const std::string& text, const char* file, int line);
  VmExceptionCommon(const VmExceptionCommon&) = default;
  VmExceptionCommon& operator=(const VmExceptionCommon&) = default;
  ~VmExceptionCommon() override = default;

  int32_t GetType() const override { return Type; }
  // "<system text> (0x..)\n\n<text>", or "(0x..) <text>" when the system
  // has no message for the code.
  std::string GetText() const override;
  VmExceptionCommon* Clone() const override { return new VmExceptionCommon(*this); }
  void Serialize(VmMemoryArchive& ar) const override;
  void Deserialize(VmMemoryArchive& ar) override;

  int32_t GetCode() const { return m_code; }
  const std::string& GetMessageText() const { return m_text; }

 protected:
  int32_t m_code = 0;
  std::string m_text;
};

}  // namespace Error
