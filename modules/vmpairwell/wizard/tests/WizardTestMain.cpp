// One QApplication for all the window tests (offscreen platform under CTest).
#include <QApplication>
#include <gtest/gtest.h>

namespace {
class QtEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    // QApplication keeps a reference to argc and uses argv later, so both must outlive SetUp.
    static int argc = 1;
    static char name[] = "vmwizard_gui_tests";
    static char* argv[] = {name, nullptr};
    // Must precede the constructor, which loads the platform plugin; a preset value wins.
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    m_app = new QApplication(argc, argv);
  }
  void TearDown() override {
    delete m_app;
    m_app = nullptr;
  }

 private:
  QApplication* m_app = nullptr;
};

// Static initialization registers this before tests run; googletest owns and deletes the object.
const auto* const g_env = ::testing::AddGlobalTestEnvironment(new QtEnvironment);
}  // namespace
