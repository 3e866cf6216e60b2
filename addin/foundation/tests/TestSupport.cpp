/*
 * Gives the tests a private temporary folder and runs outside commands for them. TempDir creates
 * the folder on first use and points HOME, the XDG folders and the machine hive into it, so code
 * that looks these up must run afterwards. NewDir, Run and the zone setup go through TempDir, and
 * a global gtest environment removes the folder at the end unless KEEP_TEST_DIR is set.
 */
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>

namespace testsupport {

namespace {

std::string g_tempDir;

// Every test run is its own computer: own HOME, XDG folders and machine hive.
class FoundationEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { TempDir(); }
  void TearDown() override {
    if (!g_tempDir.empty() && !std::getenv("KEEP_TEST_DIR")) std::system(("rm -rf " + ShellQuote(g_tempDir)).c_str());
  }
};

// Registers the environment during static initialization, before the tests start; gtest then owns
// the object.
const bool kRegistered = (::testing::AddGlobalTestEnvironment(new FoundationEnvironment), true);

}  // namespace

const std::string& TempDir() {
  if (g_tempDir.empty()) {
    char tmpl[] = "/tmp/tidewell-foundation-XXXXXX";
    g_tempDir = mkdtemp(tmpl);
    setenv("HOME", g_tempDir.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (g_tempDir + "/config").c_str(), 1);
    setenv("XDG_DATA_HOME", (g_tempDir + "/data").c_str(), 1);
    setenv("XDG_STATE_HOME", (g_tempDir + "/state").c_str(), 1);
    setenv("PAIRWELL_MACHINE_HIVE", (g_tempDir + "/machine.reg").c_str(), 1);
  }
  return g_tempDir;
}

std::string NewDir(const std::string& name) {
  static int counter = 0;
  std::string dir = TempDir() + "/" + name + "-" + std::to_string(++counter);
  mkdir(dir.c_str(), 0700);
  return dir;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

std::string ShellQuote(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    // A single quote cannot be escaped inside single quotes, so the quoting is closed, an escaped
    // quote added and the quoting reopened: it's becomes 'it'\''s'.
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

std::string Run(const std::string& command, const std::string& input, int* exitCode) {
  // Input goes through a file, so the command cannot block on a full output pipe while this side
  // is still writing.
  std::string inputFile = NewDir("run") + "/input";
  WriteFile(inputFile, input);
  FILE* p = popen((command + " < " + ShellQuote(inputFile)).c_str(), "r");
  std::string out;
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
  int status = pclose(p);
  // A command ended by a signal has no exit status and reports -1.
  if (exitCode) *exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return out;
}

}  // namespace testsupport

#include "TimeZoneTable.h"

namespace testsupport {
void UseZoneRulesOf2025() {
  static bool done = false;
  if (done) return;
  TempDir();
  // On failure this returns from the helper only, with done still false.
  ASSERT_TRUE(FillTimeZoneRegistry(2025));
  // Drops a table built earlier, so the next use reads the new rules.
  ReleaseTimeZoneTable();
  done = true;
}
}  // namespace testsupport
