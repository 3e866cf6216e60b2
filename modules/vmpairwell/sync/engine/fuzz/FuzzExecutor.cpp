// libFuzzer entry: arbitrary bytes as requests to the serving side's message
// handlers over an in-memory store.
#include <cstdlib>
#include <string>

#include "ExecutorInput.h"

namespace {
std::string g_settingsFile;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  setenv("COMPUTERNAME", "FUZZ", 1);
  const char* tmp = getenv("TMPDIR");
  g_settingsFile = std::string(tmp ? tmp : "/tmp") + "/fuzz-executor-Settings.dat";
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ExecutorFuzz::ReplayInput(data, size, g_settingsFile);
  return 0;
}
