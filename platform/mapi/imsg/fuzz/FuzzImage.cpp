// libFuzzer entry: arbitrary bytes as a received item image.
#include "ImageReader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ImsgFuzz::ReadImage(data, size);
  return 0;
}
