#include "outlook.h"
#include "OutlookTestHelpers.h"

#include <gtest/gtest.h>

TEST(ObjectModel, Builds) { SUCCEED(); }
