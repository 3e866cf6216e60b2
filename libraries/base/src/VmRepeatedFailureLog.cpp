/*
 * Logs the first of a run of equal failures at once and only counts the rest. A different text or
 * a success ends the run, and EndRun then adds one line with the number of repeats.
 */
#include "VmRepeatedFailureLog.h"

#include "VmHelpers.h"

namespace Error {

std::string VmRepeatedFailureLog::RepeatedText(const std::string& text, int repeats) {
  return FormatStr("%s (repeated %d %s)", text.c_str(), repeats, repeats == 1 ? "time" : "times");
}

bool VmRepeatedFailureLog::Failure(IVmLogFile* log, const std::string& text) {
  if (m_count > 0 && text == m_text) {
    ++m_count;
    return false;
  }
  // Must come before m_text is replaced, because the closing line quotes the old text.
  EndRun(log);
  m_text = text;
  m_count = 1;
  if (log) log->LogError(text);
  return true;
}

void VmRepeatedFailureLog::Success(IVmLogFile* log) { EndRun(log); }

void VmRepeatedFailureLog::EndRun(IVmLogFile* log) {
  // The first failure is already in the log, so three equal ones give "repeated 2 times" and a
  // single one adds nothing.
  if (m_count > 1 && log) log->LogError(RepeatedText(m_text, m_count - 1));
  m_text.clear();
  m_count = 0;
}

}  // namespace Error
