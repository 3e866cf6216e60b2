// Where the store model reports what it cannot hand to a caller: failures
// inside destructors and saves that nobody waits for.
#pragma once

#include <string>

namespace Error {
class VmException;
}

namespace StoreLog {
// Never throws.
void LogError(const std::string& where, const std::string& text);
void LogException(const std::string& where, const Error::VmException& e);
}  // namespace StoreLog
