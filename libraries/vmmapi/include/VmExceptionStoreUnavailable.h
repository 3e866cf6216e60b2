// The mail profile's default store cannot be opened: its file is gone,
// damaged or out of this user's reach, or the profile has none. The text
// names the file and what the user can do about it; the MAPI code stays in
// the details, for the log. It crosses to a partner as a plain text error.
#pragma once

#include <string>

#include "VmExceptionText.h"

namespace Error {

class VmExceptionStoreUnavailable : public VmExceptionText {
 public:
  enum class Reason {
    Missing,         // no file at the store's path
    Damaged,         // the file is there but is no store
    NoAccess,        // this user may not read or write the file
    NoDefaultStore,  // the profile names no default store
    Other,           // any other failure to open it
  };

  // path: the store file as the profile names it; empty when unknown.
  VmExceptionStoreUnavailable(Reason reason, HRESULT code, const std::string& profile, const std::string& path,
                              const char* file, const char* function, int line);
  VmExceptionStoreUnavailable(const VmExceptionStoreUnavailable&) = default;
  VmExceptionStoreUnavailable& operator=(const VmExceptionStoreUnavailable&) = default;
  ~VmExceptionStoreUnavailable() override = default;

  VmExceptionStoreUnavailable* Clone() const override { return new VmExceptionStoreUnavailable(*this); }

  Reason GetReason() const { return m_reason; }
  HRESULT GetCode() const { return m_code; }
  const std::string& GetPath() const { return m_path; }
  // The failed call and its MAPI code, for the log.
  std::string GetDetails() const;

  // Why the store at path could not be opened, from the file itself where it
  // tells more than the code does.
  static Reason Classify(HRESULT code, const std::string& path);
  // What the user reads.
  static std::string Describe(Reason reason, const std::string& profile, const std::string& path);

 private:
  Reason m_reason;
  HRESULT m_code;
  std::string m_path;
};

}  // namespace Error
