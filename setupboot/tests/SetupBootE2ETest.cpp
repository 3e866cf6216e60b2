// The real setup program and installer program on a machine of their own:
// a temporary HOME, temporary folder (with blanks) and product database.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "InstallerDatabase.h"
#include "PackageCodes.h"
#include "msi.h"

namespace fs = std::filesystem;

namespace {

std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class SetupBootE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/pw-setup-e2e-XXXXXX";
    root_ = mkdtemp(tmpl);
    home_ = root_ / "home";
    temp_ = root_ / "temp with blanks";
    prefix_ = root_ / "install prefix";
    db_ = root_ / "machine" / "products.txt";
    fs::create_directories(home_);
    fs::create_directories(temp_);
    setenv("PAIRWELL_INSTALLER_DB", db_.c_str(), 1);
  }
  void TearDown() override {
    unsetenv("PAIRWELL_INSTALLER_DB");
    fs::remove_all(root_);
  }

  // Runs the setup program to its end; its output (and the installer's,
  // which inherits it) goes to a file of the run.
  int RunSetup(const fs::path& output, const std::vector<std::string>& extraEnv = {}) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      std::string v = *e;
      for (const char* drop : {"HOME=", "TMPDIR=", "XDG_", "PAIRWELL_", "DISPLAY=", "WAYLAND_DISPLAY="})
        if (v.rfind(drop, 0) == 0) v.clear();
      if (!v.empty()) env.push_back(v);
    }
    env.push_back("HOME=" + home_.string());
    env.push_back("TMPDIR=" + temp_.string());
    env.push_back("PAIRWELL_INSTALLER_DB=" + db_.string());
    env.push_back("PAIRWELL_INSTALL_PREFIX=" + prefix_.string());
    // The add-in registers its classes in the machine hive: this machine's own.
    env.push_back("PAIRWELL_MACHINE_HIVE=" + (root_ / "machine" / "machine.reg").string());
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());
    std::vector<char*> envp;
    for (std::string& v : env) envp.push_back(v.data());
    envp.push_back(nullptr);
    std::string program = PAIRWELL_SETUP_PROGRAM;
    char* argv[] = {program.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // The installer runs on after the setup program has ended.
  static bool WaitFor(const std::function<bool()>& done) {
    for (int i = 0; i < 300; ++i) {
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }

  fs::path root_, home_, temp_, prefix_, db_;
};

TEST_F(SetupBootE2E, InstallsThenRepairsTheProduct) {
  // No mail client: a warning and nothing extracted.
  fs::path out0 = root_ / "run0.txt";
  EXPECT_EQ(2, RunSetup(out0));
  EXPECT_NE(std::string::npos, ReadAll(out0).find("Microsoft Outlook not detected.")) << ReadAll(out0);
  EXPECT_NE(std::string::npos, ReadAll(out0).find("Nothing was installed: Microsoft Outlook was not detected"))
      << ReadAll(out0);
  EXPECT_FALSE(fs::exists(temp_ / "PairwellSetup.msi"));

  // The mail client's installer registered its 64-bit component.
  fs::path outlook = root_ / "mail client" / "client.bin";
  fs::create_directories(outlook.parent_path());
  std::ofstream(outlook) << "x";
  ASSERT_TRUE(Installer::RegisterComponent(db_, {"{ECCC8A38-7855-46CA-88FB-3BAA7CD95E56}", 3, outlook, ""}));

  // An installer that fails: the setup program says so and fails too.
  fs::path outFailed = root_ / "run-failed.txt";
  EXPECT_EQ(1, RunSetup(outFailed, {"PAIRWELL_MSIEXEC=/bin/false"}));
  EXPECT_NE(std::string::npos, ReadAll(outFailed).find("Nothing was installed: the installer")) << ReadAll(outFailed);

  fs::path out1 = root_ / "run1.txt";
  EXPECT_EQ(0, RunSetup(out1));
  // The installer has ended when the setup program ends: its line and the
  // setup program's own are there.
  EXPECT_NE(std::string::npos, ReadAll(out1).find("installed in")) << ReadAll(out1);
  EXPECT_NE(std::string::npos, ReadAll(out1).find("Velmora Pairwell was installed.")) << ReadAll(out1);
  EXPECT_TRUE(fs::exists(temp_ / "PairwellSetup.msi"));
  auto installed = [&] {
    Installer::Database db;
    return Installer::ReadDatabase(db_, db) && db.FindProduct(PAIRWELL_PRODUCT_CODE_64) != nullptr;
  };
  ASSERT_TRUE(WaitFor(installed)) << ReadAll(out1);
  EXPECT_TRUE(WaitFor([&] { return ReadAll(out1).find("installed in") != std::string::npos; })) << ReadAll(out1);
  EXPECT_TRUE(fs::exists(prefix_ / "share" / "doc" / "velmora-pairwell" / "README.txt"));
  Installer::Database db;
  ASSERT_TRUE(Installer::ReadDatabase(db_, db));
  EXPECT_EQ(prefix_.string(), db.FindProduct(PAIRWELL_PRODUCT_CODE_64)->location);

  // Second run: the repair command line reaches the installer with the path
  // (blanks and all) as one argument.
  fs::remove(prefix_ / "share" / "doc" / "velmora-pairwell" / "README.txt");
  fs::path out2 = root_ / "run2.txt";
  EXPECT_EQ(0, RunSetup(out2));
  EXPECT_NE(std::string::npos, ReadAll(out2).find("Velmora Pairwell was repaired.")) << ReadAll(out2);
  EXPECT_TRUE(WaitFor([&] { return ReadAll(out2).find("repaired in") != std::string::npos; })) << ReadAll(out2);
  EXPECT_TRUE(fs::exists(prefix_ / "share" / "doc" / "velmora-pairwell" / "README.txt"));
  ASSERT_TRUE(Installer::ReadDatabase(db_, db));
  EXPECT_EQ(1u, db.products.size());
}

}  // namespace
