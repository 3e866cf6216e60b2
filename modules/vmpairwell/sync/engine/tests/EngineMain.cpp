#include "EngineTestSupport.h"

// Every test of this program runs as one temporary user.
static ::testing::Environment* const g_home = ::testing::AddGlobalTestEnvironment(new TempHomeEnvironment());
