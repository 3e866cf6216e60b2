#pragma once

#include <string>
#include <vector>

#include "CRefCountPtr.h"
#include "VmMemoryArchive.h"

namespace StoreTest {
typedef std::vector<unsigned char> Bytes;

// A scratch folder of its own under the test run's temporary HOME.
std::string MakeTempDir(const std::string& name);
Bytes ReadAll(const std::string& path);
void WriteAll(const std::string& path, const Bytes& bytes);
bool FileExists(const std::string& path);

Bytes BytesOf(const VmMemoryArchive& ar);
CRefCountPtr<VmMemoryArchive> ArchiveOf(const Bytes& bytes);

template <class T>
Bytes Serialized(const T& record) {
  CRefCountPtr<VmMemoryArchive> ar(new VmMemoryArchive());
  record.Serialize(*ar);
  return BytesOf(*ar);
}

// Largest single heap request since the last reset (operator new is
// replaced in the test binary to watch readers of hostile input).
void ResetLargestAllocation();
size_t LargestAllocation();
}  // namespace StoreTest
