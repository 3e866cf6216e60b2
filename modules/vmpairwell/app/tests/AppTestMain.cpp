// One application object for all the shell tests; each test gets its own
// HOME and XDG folders so registry, autostart and settings stay private.
#include <QApplication>
#include <gtest/gtest.h>
#include <string>

#include "TestHome.h"
#include "TrayIcon.h"
#ifdef PWMAPI_LIBRARY
#include "MapiTesting.h"
#endif

namespace {
class AppEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    static int argc = 1;
    static char name[] = "vmapp_tests";
    static char* argv[] = {name, nullptr};
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    m_home = Testing::MakeTestHome("vmapp-test");
    ASSERT_FALSE(m_home.empty());
#ifdef PWMAPI_LIBRARY
    // The MAPI layer of this build, before anything looks for one.
    Testing::RegisterMapiLibrary(PWMAPI_LIBRARY);
#endif
    m_app = new QApplication(argc, argv);
    // The windows are tested as on a desktop with a tray (offscreen has
    // none); the tests of a desktop without one say so.
    CTrayIcon::SetAvailableForTests(1);
  }
  void TearDown() override {
    delete m_app;
    m_app = nullptr;
    Testing::RemoveTestHome(m_home);
  }

 private:
  QApplication* m_app = nullptr;
  std::string m_home;
};
const auto* const g_env = ::testing::AddGlobalTestEnvironment(new AppEnvironment);
}  // namespace
