// A throw-away user for a test process: a new temporary folder as HOME, the
// XDG data, config and state folders and the machine hive below it.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace Testing {

// Makes the folder "/tmp/<prefix>-XXXXXX" and points the environment at it;
// empty when no folder could be made.
inline std::string MakeTestHome(const std::string& prefix) {
  std::string pattern = "/tmp/" + prefix + "-XXXXXX";
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (!mkdtemp(buffer.data())) return std::string();
  std::string home = buffer.data();
  setenv("HOME", home.c_str(), 1);
  setenv("XDG_DATA_HOME", (home + "/data").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (home + "/config").c_str(), 1);
  setenv("XDG_STATE_HOME", (home + "/state").c_str(), 1);
  setenv("PAIRWELL_MACHINE_HIVE", (home + "/machine.reg").c_str(), 1);
  return home;
}

inline void RemoveTestHome(const std::string& home) {
  if (home.empty()) return;
  std::error_code ignored;
  std::filesystem::remove_all(home, ignored);
}

}  // namespace Testing
