// libFuzzer entry: arbitrary bytes into the frame and message readers.
#include <cstdlib>

#include "ProtocolInput.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Keep the computer name fixed; scripts/fuzz-protocol points the per-user
  // folders (spill files) at a throw-away folder.
  setenv("COMPUTERNAME", "FUZZ", 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ProtocolFuzz::ReplayInput(data, size);
  return 0;
}
