// A failure that comes back on every retry (a partner that stays away is
// tried every 2.5 s) is written once, when it begins; while it repeats with
// the same text only a count goes up; when it changes or the retried step
// works again, one line says how often it repeated. So the log shows each
// change of state, not every attempt.
//
// Not locked: each retrying thread keeps its own.
#pragma once

#include <string>

#include "IVmLogFile.h"

namespace Error {

class VmRepeatedFailureLog {
 public:
  // The step failed with this text. Written as an error line when it is the
  // first failure or differs from the last one (which is summed up first);
  // true when it was written.
  bool Failure(IVmLogFile* log, const std::string& text);
  // The step worked: a run of failures ends, summed up when it repeated.
  void Success(IVmLogFile* log);
  // Whether the last attempt failed.
  bool IsFailing() const { return m_count > 0; }
  // Failures of the current run after the one that was written.
  int GetRepeats() const { return m_count > 0 ? m_count - 1 : 0; }

  // "<text> (repeated N times)".
  static std::string RepeatedText(const std::string& text, int repeats);

 private:
  void EndRun(IVmLogFile* log);

  std::string m_text;
  int m_count = 0;
};

}  // namespace Error
