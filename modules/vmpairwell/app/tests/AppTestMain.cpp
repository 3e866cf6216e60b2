// One application object for all the shell tests; each test gets its own
// HOME and XDG folders so registry, autostart and settings stay private.
#include <QApplication>
#include <cstdlib>
#include <gtest/gtest.h>
#include <string>

namespace {
class AppEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    static int argc = 1;
    static char name[] = "vmapp_tests";
    static char* argv[] = {name, nullptr};
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    char tmpl[] = "/tmp/vmapp-test-XXXXXX";
    const char* dir = mkdtemp(tmpl);
    ASSERT_NE(nullptr, dir);
    m_home = dir;
    setenv("HOME", dir, 1);
    setenv("XDG_CONFIG_HOME", (m_home + "/config").c_str(), 1);
    setenv("XDG_DATA_HOME", (m_home + "/data").c_str(), 1);
    setenv("XDG_STATE_HOME", (m_home + "/state").c_str(), 1);
    setenv("PAIRWELL_MACHINE_HIVE", (m_home + "/machine.reg").c_str(), 1);
    m_app = new QApplication(argc, argv);
  }
  void TearDown() override {
    delete m_app;
    m_app = nullptr;
    std::string cmd = "rm -rf '" + m_home + "'";
    if (system(cmd.c_str()) != 0) {
    }
  }

 private:
  QApplication* m_app = nullptr;
  std::string m_home;
};
const auto* const g_env = ::testing::AddGlobalTestEnvironment(new AppEnvironment);
}  // namespace
