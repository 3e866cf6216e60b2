/*
 * Describes a default mail store that cannot be opened, in words for the user and in words for the
 * log. Classify works out a reason from the store file and the MAPI code, and its result is handed
 * to the constructor. Describe turns that reason into the message, while GetDetails words the
 * stored code on request.
 */
#include "VmExceptionStoreUnavailable.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "VmExceptionMAPI.h"
#include "mapicode.h"

namespace Error {

// Describe runs while the base class is being built, before the members are set, so it must work
// from its arguments alone.
VmExceptionStoreUnavailable::VmExceptionStoreUnavailable(Reason reason, HRESULT code, const std::string& profile,
                                                         const std::string& path, const char* file,
                                                         const char* function, int line)
    : VmExceptionText(Describe(reason, profile, path), file, function, line),
      m_reason(reason),
      m_code(code),
      m_path(path) {}

std::string VmExceptionStoreUnavailable::GetDetails() const {
  if (m_reason == Reason::NoDefaultStore) return "No row of the message stores table is the default store.";
  // The MAPI exception's own wording of the code, on one line.
  std::string text = VmExceptionMAPI(m_code, "Error opening default mailbox in the MAPI profile.", "", 0).GetText();
  std::string line;
  for (char c : text) {
    // A run of line breaks becomes one space and leading breaks vanish: "a\r\nb" gives "a b".
    if (c == '\r' || c == '\n') {
      if (!line.empty() && line.back() != ' ') line += ' ';
    } else {
      line += c;
    }
  }
  return line;
}

// What the disk shows outranks the code, which decides only when the path is empty or the file
// passes the checks.
VmExceptionStoreUnavailable::Reason VmExceptionStoreUnavailable::Classify(HRESULT code, const std::string& path) {
  if (!path.empty()) {
    struct stat st {};
    // EACCES means a directory on the way cannot be searched, so the file may well exist. Other
    // stat errors count as missing.
    if (::stat(path.c_str(), &st) != 0) return errno == EACCES ? Reason::NoAccess : Reason::Missing;
    if (!S_ISREG(st.st_mode)) return Reason::Damaged;
    if (::access(path.c_str(), R_OK | W_OK) != 0) return Reason::NoAccess;
  }
  return code == MAPI_E_CORRUPT_STORE ? Reason::Damaged : Reason::Other;
}

std::string VmExceptionStoreUnavailable::Describe(Reason reason, const std::string& profile,
                                                  const std::string& path) {
  const std::string ofProfile = profile.empty() ? std::string() : " of the mail profile '" + profile + "'";
  const std::string store =
      path.empty() ? "The default mail store" + ofProfile : "The mail store file " + path + ofProfile;
  // Begins with "or", so the texts it is added to must end in a comma and a space.
  static const char kOther[] = "or give the profile a working default store in the mail program.";
  switch (reason) {
    case Reason::Missing:
      return store + " is missing. Put the file back (from a backup, for example), " + kOther;
    case Reason::Damaged:
      return store + " is damaged. Put back a good copy of the file (from a backup), " + kOther;
    case Reason::NoAccess:
      return store + " cannot be read or written by this user. Give this user read and write access to the file, " +
             kOther;
    case Reason::NoDefaultStore:
      return "The mail profile" + (profile.empty() ? std::string() : " '" + profile + "'") +
             " has no default mail store. Choose its default store in the mail program.";
    case Reason::Other:
      // Leaves the switch for the general wording below it.
      break;
  }
  return store + " cannot be opened (the program's log has the details). Check the file, " + kOther;
}

}  // namespace Error
