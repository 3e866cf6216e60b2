// Start-up failures reach the user and the log the same way whatever fails.
#include <gtest/gtest.h>

#include <stdexcept>

#include "DlgPairwell.h"
#include "RecordingLog.h"
#include "VmExceptionText.h"
#include "VmPairwellApp.h"
#include "winsys.h"

namespace {

// Fails on purpose while the main dialog is created, and hands out a recording log so the test can
// read what InitInstance reported.
class CFailingApp : public CVmPairwellApp {
 public:
  explicit CFailingApp(bool ownException) : m_own(ownException) {}
  std::shared_ptr<CDlgPairwell> CreateMainDialog() override {
    if (m_own) throw Error::VmExceptionText("Settings cannot be read", "VmPairwell", "Test", 1);
    // The text "bad" is not what the user sees: for a foreign exception the test expects the
    // general "Unhandled Exception!".
    throw std::runtime_error("bad");
  }
  // The log is a member, so the pointer is valid only as long as the app object.
  Error::IVmLogFile* GetLog() override { return &log; }
  Testing::CRecordingLog log;

 private:
  bool m_own;
};

}  // namespace

TEST(Startup, FailureIsShownAndLogged) {
  struct Case {
    bool own;
    std::string text;
  } cases[] = {{true, "Settings cannot be read"}, {false, "Unhandled Exception!"}};
  for (const Case& c : cases) {
    std::vector<std::string> boxes;
    auto old = Platform::SetMessageBoxHandler([&](HWND, const std::string& text, const std::string&, UINT type) {
      boxes.push_back(text);
      EXPECT_TRUE(type & MB_ICONERROR);
      return IDOK;
    });
    {
      CFailingApp app(c.own);
      // A writable array, because argv holds char* and a string literal is const; the null entry
      // ends the list as in main.
      char name[] = "VmPairwell";
      char* argv[] = {name, nullptr};
      EXPECT_FALSE(app.InitInstance(1, argv));
      // An ASSERT, since the next line reads element 0.
      ASSERT_EQ(1u, app.log.Errors().size());
      EXPECT_EQ("Failed to start application - " + c.text, app.log.Errors()[0]);
      ASSERT_EQ(1u, boxes.size());
      EXPECT_EQ(c.text, boxes[0]);
      EXPECT_EQ(nullptr, app.GetMainDialog());
      // ExitInstance must also work after a failed start, when there is no main dialog.
      EXPECT_EQ(0, app.ExitInstance());
    }
    Platform::SetMessageBoxHandler(old);
  }
}
