// An error with a message text.
#pragma once

#include "VmException.h"

namespace Error {

// Adds a message string to the base exception and overrides the virtual calls that report, copy
// and archive it, so code holding only a base reference still reaches the text.
class VmExceptionText : public VmException {
 public:
  enum { Type = 4 };

  VmExceptionText() = default;
  VmExceptionText(const std::string& text, const char* file, const char* function, int line);
  VmExceptionText(const std::string& text, const char* file, int line);
  VmExceptionText(const VmExceptionText&) = default;
  VmExceptionText& operator=(const VmExceptionText&) = default;
  ~VmExceptionText() override = default;

  int32_t GetType() const override { return Type; }
  std::string GetText() const override { return m_text; }
  // Copies the whole object, text included, where copying through a base reference would slice it;
  // the caller owns the result.
  VmExceptionText* Clone() const override { return new VmExceptionText(*this); }
  void Serialize(VmMemoryArchive& ar) const override;
  void Deserialize(VmMemoryArchive& ar) override;

 private:
  std::string m_text;
};

}  // namespace Error
