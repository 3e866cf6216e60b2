// A test on the Outlook backend: the application object on a fresh
// temporary profile, and the backend logged on to its profile "Work" as
// me@example.org.
#pragma once

#include "OutlookCalendar.h"
#include "OutlookTestHelpers.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace outlook_test {

class OutlookBackendTest : public ApplicationTest {
 protected:
  void SetUp() override {
    ApplicationTest::SetUp();
    if (HasFatalFailure()) return;
    calendar_tidelink_addin::UserInfo user;
    user.email = u"me@example.org";
    outlook_ = std::make_unique<calendar_tidelink_addin::Outlook>(app_, user);
    std::u16string folder;
    ASSERT_EQ(S_OK, outlook_->Logon(u"Work", folder));
    EXPECT_FALSE(folder.empty());
  }
  void TearDown() override {
    if (outlook_) outlook_->Logoff();
    outlook_.reset();
    ApplicationTest::TearDown();
  }

  std::unique_ptr<calendar_tidelink_addin::Outlook> outlook_;
};

}  // namespace outlook_test
