// The program's one switch and the single-instance rule inside one process.
#include <gtest/gtest.h>

#include <QApplication>
#include <QThread>
#include <atomic>
#include <thread>

#include "CommandLineInfoEx.h"
#include "SingleInstance.h"

// At most one sign may precede the whole word: "-SILENT" counts, "--silent" and "silentx" do not.
// The switch may also follow other arguments.
TEST(CommandLine, SilentInAnyCaseWithOrWithoutSign) {
  struct Case {
    std::vector<std::string> args;
    bool silent;
  } cases[] = {
      {{}, false},           {{"silent"}, true},         {{"/silent"}, true},  {{"-SILENT"}, true},
      {{"/SiLeNt"}, true},   {{"--silent"}, false},      {{"silentx"}, false}, {{"/s"}, false},
      {{"other", "/silent"}, true}, {{"/quiet", "x"}, false}, {{""}, false},
  };
  for (const Case& c : cases) {
    // A new object for each case, so that a silent flag set by one cannot carry over to the next.
    CCommandLineInfoEx info;
    info.ParseCommandLine(c.args);
    std::string joined;
    for (const std::string& a : c.args) joined += "[" + a + "]";
    EXPECT_EQ(c.silent, info.m_silent) << joined;
  }
}

TEST(SingleInstance, LaterStartRaisesTheRunningCopy) {
  std::string name = std::string(getenv("HOME")) + "/single-test";
  CSingleInstance first(name);
  ASSERT_TRUE(first.Acquire());
  EXPECT_TRUE(first.IsPrimary());
  int raised = 0;
  QObject::connect(&first, &CSingleInstance::activationRequested, [&] { ++raised; });

  // -1 means no answer yet. The later start runs on a worker so that this thread can go on
  // handling events for the first copy until the second has its result.
  std::atomic<int> result{-1};
  std::thread later([&] {
    CSingleInstance second(name);
    result = second.Acquire() ? 1 : 0;
  });
  while (result.load() < 0) QApplication::processEvents(QEventLoop::AllEvents, 10);
  later.join();
  EXPECT_EQ(0, result.load());
  EXPECT_EQ(1, raised);

  // Another computer of the same user (another name) runs on its own.
  CSingleInstance other(name + "-other");
  EXPECT_TRUE(other.Acquire());
}

TEST(SingleInstance, DefaultNameDependsOnComputerAndHome) {
  // Kept as a copy, since HOME is changed below and must be put back for the tests that build
  // their paths from it. The names a and b differ only by computer, b and c only by home folder.
  std::string home = getenv("HOME");
  setenv("COMPUTERNAME", "ALPHA", 1);
  std::string a = CSingleInstance::DefaultName();
  setenv("COMPUTERNAME", "BETA/../x", 1);
  std::string b = CSingleInstance::DefaultName();
  setenv("HOME", "/tmp/elsewhere", 1);
  std::string c = CSingleInstance::DefaultName();
  setenv("HOME", home.c_str(), 1);
  unsetenv("COMPUTERNAME");
  EXPECT_NE(a, b);
  EXPECT_NE(b, c);
  EXPECT_NE(std::string::npos, a.find("ALPHA"));
  // The computer name cannot lead the path elsewhere.
  EXPECT_EQ(std::string::npos, b.find("/../"));
  EXPECT_LT(b.size(), 100u);
}
