// A temporary HOME for the add-in's tests, with the environment built in it.
#pragma once

#include "Environment.h"
#include "Exports.h"
#include "Logger.h"
#include "StringUtils.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

class TestHome : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/pw-env-XXXXXX";
    root_ = mkdtemp(pattern);
    home_ = root_ + "/home";
    std::filesystem::create_directories(home_);
    setenv("HOME", home_.c_str(), 1);
    for (const char* v : {"XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CONFIG_HOME"}) unsetenv(v);
    // Names of their own, so that test processes running side by side do not meet.
    Environment::SetObjectNameSuffix("." + std::to_string(getpid()));
  }
  void TearDown() override {
    SetLogger(nullptr);
    calendar_tidelink_addin::ResetKeyStore();
    Environment::ResetEnvironment();
    Environment::SetStringResourceSource(nullptr);
    std::filesystem::remove_all(root_);
  }
  void InstallLogger(int level) {
    std::filesystem::create_directories(root_ + "/logs");
    SetLogger(std::make_unique<Logger>(level, FromUtf8(root_ + "/logs"), u"test.log"));
  }
  std::string LogText() const {
    std::ifstream in(root_ + "/logs/test.log", std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::string root_, home_;
};
