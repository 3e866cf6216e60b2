// The real program, started as a user starts it: offscreen, its own HOME and
// computer name, a mail profile made with the store editor.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Settings.h"
#include "winsys.h"

namespace {

std::string ReadLogs(const std::string& home) {
  std::string out;
  std::string cmd = "cat '" + home + "'/data/Velmora/Pairwell/Logs/*.txt 2>/dev/null";
  FILE* f = popen(cmd.c_str(), "r");
  if (!f) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), f)) > 0) out.append(buf, n);
  pclose(f);
  return out;
}

class VmPairwellE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vmpairwell-e2e-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    m_home = tmpl;
    m_env = {"HOME=" + m_home,
             "XDG_DATA_HOME=" + m_home + "/data",
             "XDG_CONFIG_HOME=" + m_home + "/config",
             "XDG_STATE_HOME=" + m_home + "/state",
             "XDG_RUNTIME_DIR=" + m_home,
             "PAIRWELL_MACHINE_HIVE=" + m_home + "/machine.reg",
             "COMPUTERNAME=E2EHOST",
             "QT_QPA_PLATFORM=offscreen",
             "PATH=/usr/bin:/bin"};
    ASSERT_EQ(0, Run({STOREEDITOR_PATH, "create-profile", "Outlook"}));
    // Started before: this computer is configured, so no wizard opens.
    for (const std::string& e : m_env) putenv(strdup(e.c_str()));
    CRegOptionsManager().SetAlreadyConfigured(1);
    // Any free port: other programs may listen on the usual one.
    std::filesystem::create_directories(m_home + "/data/Velmora/Pairwell");
    CSettings settings;
    settings.SetListeningPort(0);
    ASSERT_TRUE(settings.Save());
  }
  void TearDown() override {
    for (pid_t pid : m_started) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    std::string cmd = "rm -rf '" + m_home + "'";
    if (system(cmd.c_str()) != 0) {
    }
  }

  pid_t Start(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const std::string& e : m_env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
      execve(argv[0], argv.data(), envp.data());
      _exit(127);
    }
    return pid;
  }
  // Exit code, or -1 when the process did not end in time (it is killed).
  int Wait(pid_t pid, int seconds) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    int status = 0;
    while (std::chrono::steady_clock::now() < until) {
      if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return -1;
  }
  int Run(const std::vector<std::string>& args) { return Wait(Start(args), 60); }
  bool WaitForLog(const std::string& text, int seconds) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < until) {
      if (ReadLogs(m_home).find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }

  std::string m_home;
  std::vector<std::string> m_env;
  std::vector<pid_t> m_started;
};

TEST_F(VmPairwellE2E, StartsShowsWindowAndExitsCleanlyOnQuitRequest) {
  pid_t first = Start({VMPAIRWELL_PATH});
  m_started.push_back(first);
  ASSERT_TRUE(WaitForLog("Creating main toolbar", 30)) << ReadLogs(m_home);

  // A second start of the same user on the same computer ends at once and
  // brings the running copy's window to the front.
  std::string before = ReadLogs(m_home);
  EXPECT_EQ(0, Run({VMPAIRWELL_PATH, "/SILENT"}));
  EXPECT_TRUE(WaitForLog("another start brought the window to the front", 10));
  // The second copy wrote nothing of its own: one start banner only.
  std::string logs = ReadLogs(m_home);
  size_t banners = 0;
  for (size_t at = logs.find("New synchronization session"); at != std::string::npos;
       at = logs.find("New synchronization session", at + 1))
    ++banners;
  EXPECT_EQ(1u, banners);

  kill(first, SIGTERM);
  EXPECT_EQ(0, Wait(first, 30));
  m_started.clear();
  logs = ReadLogs(m_home);
  EXPECT_EQ(std::string::npos, logs.find("Failed to start application")) << logs;
  // The settings were saved on the way out.
  std::ifstream settings(m_home + "/data/Velmora/Pairwell/Settings.dat");
  EXPECT_TRUE(settings.good());
}

TEST_F(VmPairwellE2E, SilentStartStaysHiddenUntilAnotherStart) {
  pid_t first = Start({VMPAIRWELL_PATH, "-silent"});
  m_started.push_back(first);
  ASSERT_TRUE(WaitForLog("Creating main toolbar", 30));
  EXPECT_EQ(0, Run({VMPAIRWELL_PATH}));
  EXPECT_TRUE(WaitForLog("another start brought the window to the front", 10));
  // Another computer name on the same HOME is another copy.
  m_env[6] = "COMPUTERNAME=OTHERHOST";
  pid_t other = Start({VMPAIRWELL_PATH, "silent"});
  m_started.push_back(other);
  std::this_thread::sleep_for(std::chrono::seconds(2));
  EXPECT_EQ(0, waitpid(other, nullptr, WNOHANG)) << "the copy of another computer ended";
  kill(other, SIGTERM);
  kill(first, SIGTERM);
  EXPECT_EQ(0, Wait(other, 30));
  EXPECT_EQ(0, Wait(first, 30));
  m_started.clear();
}

TEST_F(VmPairwellE2E, FirstRunWithTheWizardOpenEndsOnTheFirstQuitSignal) {
  CRegOptionsManager().SetAlreadyConfigured(0);
  pid_t first = Start({VMPAIRWELL_PATH});
  m_started.push_back(first);
  ASSERT_TRUE(WaitForLog("the configuration wizard opens", 30)) << ReadLogs(m_home);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  kill(first, SIGTERM);
  EXPECT_EQ(0, Wait(first, 20)) << "the first SIGTERM did not end the program";
  m_started.clear();
  std::string logs = ReadLogs(m_home);
  EXPECT_EQ(std::string::npos, logs.find("Failed to start application")) << logs;
}

}  // namespace
