#include "OutlookCalendar.h"

#include <gtest/gtest.h>

TEST(OutlookCalendar, Placeholder) { SUCCEED(); }
