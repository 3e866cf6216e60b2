// A temporary user for the add-in library's tests: HOME, machine hive and
// shared object names of its own; the environment is built by DllMain as the
// loader would, and torn down again after each test.
#pragma once

#include "Environment.h"
#include "Logger.h"
#include "StringUtils.h"
#include "TidewellModule.h"
#include "winsys.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

// Points each test at a fresh temporary tree for HOME and the machine hive, and records message
// boxes instead of showing them. SetUp only prepares the surroundings. The library is loaded when
// a test calls Attach, so files or a clock it should see must be in place before that. Boxes
// collect in boxes_ as caption|text and take their answers from the front of boxAnswers_.
class HostTestHome : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/pw-host-XXXXXX";
    root_ = mkdtemp(pattern);
    home_ = root_ + "/home";
    std::filesystem::create_directories(home_);
    setenv("HOME", home_.c_str(), 1);
    for (const char* v : {"XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME"}) unsetenv(v);
    setenv("PAIRWELL_MACHINE_HIVE", (root_ + "/machine.reg").c_str(), 1);
    setenv("TIDEWELL_OBJECT_NAME_SUFFIX", ("." + std::to_string(getpid())).c_str(), 1);
    previousBox_ = Platform::SetMessageBoxHandler(
        [this](HWND, const std::string& text, const std::string& caption, UINT type) {
          boxes_.push_back(caption + "|" + text);
          // With no scripted answer left, a yes/no box gets IDYES and other boxes IDOK; the low
          // four bits of type hold the button set.
          return boxAnswers_.empty() ? ((type & 0xF) == MB_YESNO ? IDYES : IDOK) : NextAnswer();
        });
  }
  void TearDown() override {
    // Detaching comes first, while the temporary tree and the box handler still exist.
    if (attached_) DllMain(nullptr, DLL_PROCESS_DETACH, nullptr);
    Platform::SetMessageBoxHandler(previousBox_);
    Platform::ResetClock();
    std::filesystem::remove_all(root_);
  }
  bool Attach() {
    attached_ = DllMain(nullptr, DLL_PROCESS_ATTACH, nullptr) == TRUE;
    return attached_;
  }
  int NextAnswer() {
    int a = boxAnswers_.front();
    boxAnswers_.erase(boxAnswers_.begin());
    return a;
  }
  std::string BaseDir() const { return home_ + "/.local/state/Kelvane/Tidewell/"; }
  static std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  std::string root_, home_;
  bool attached_ = false;
  std::vector<std::string> boxes_;
  std::vector<int> boxAnswers_;
  Platform::MessageBoxHandler previousBox_;
};
