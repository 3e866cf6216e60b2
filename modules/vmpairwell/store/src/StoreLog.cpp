#include "StoreLog.h"

#include "CLogFile.h"
#include "VmException.h"

namespace StoreLog {

void LogError(const std::string& where, const std::string& text) {
  try {
    Patterns::CMeyersSingletonT<CLogFile>::Instance().LogErrorFormat("%s - %s", where.c_str(), text.c_str());
  } catch (...) {
    // The log is the last resort; nothing is left to tell.
  }
}

void LogException(const std::string& where, const Error::VmException& e) {
  try {
    LogError(where, e.GetText());
  } catch (...) {
  }
}

}  // namespace StoreLog
