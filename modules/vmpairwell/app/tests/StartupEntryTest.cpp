/*
 * Checks the start-up entry at two levels: how a stored command line is matched against a program
 * path, and whether what Write stores comes back through Read. The stored value is also read
 * through the registry calls, so its exact text is tested independently of Read.
 */
#include <gtest/gtest.h>

#include "DlgProgramSettings.h"
#include "winsys.h"

TEST(StartupEntry, WhatCountsAsThisProgram) {
  const std::string path = "/opt/pairwell/bin/VmPairwell";
  struct Case {
    const char* value;
    bool matches;
    bool minimized;
  } cases[] = {
      {"\"/opt/pairwell/bin/VmPairwell\"", true, false},
      {"\"/opt/pairwell/bin/VmPairwell\" /silent", true, true},
      {"/opt/pairwell/bin/VmPairwell /silent", true, true},  // unquoted form
      {"  \"/opt/pairwell/bin/VmPairwell\"  ", true, false},
      {"\"/home/u/other/VmPairwell\" /silent", false, false},  // another copy
      {"", false, false},
      {"\"", false, false},
  };
  for (const Case& c : cases) {
    bool minimized = false;
    EXPECT_EQ(c.matches, CStartupEntry::Matches(c.value, path, minimized)) << c.value;
    // The minimized result is compared only on a match; for other values its content is left open.
    if (c.matches) {
      EXPECT_EQ(c.minimized, minimized) << c.value;
    }
  }
}

TEST(StartupEntry, WrittenValueReadsBackAndDeletes) {
  const std::string path = "/opt/pairwell/bin/VmPairwell";
  // The second round writes over the entry of the first, so replacing the switchless form is
  // tested too.
  for (bool minimized : {false, true}) {
    ASSERT_TRUE(CStartupEntry::Write(path, true, minimized));
    HKEY key = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExA(HKEY_CURRENT_USER, CStartupEntry::kRunKey, 0, KEY_READ, &key));
    char buffer[255] = {};
    // Goes in as the buffer's capacity, 255, and comes back as the number of bytes stored.
    DWORD size = sizeof(buffer);
    DWORD type = 0;
    ASSERT_EQ(ERROR_SUCCESS, RegQueryValueExA(key, "Pairwell", nullptr, &type, reinterpret_cast<LPBYTE>(buffer), &size));
    RegCloseKey(key);
    EXPECT_EQ(static_cast<DWORD>(REG_SZ), type);
    EXPECT_EQ(minimized ? "\"" + path + "\" /silent" : "\"" + path + "\"", std::string(buffer));
    // Starts as the opposite of the expected value, so Read has to set it in both rounds.
    bool readMinimized = !minimized;
    EXPECT_TRUE(CStartupEntry::Read(path, readMinimized));
    EXPECT_EQ(minimized, readMinimized);
  }
  ASSERT_TRUE(CStartupEntry::Write(path, false, false));
  bool m = false;
  EXPECT_FALSE(CStartupEntry::Read(path, m));
  // Deleting what is not there is no failure.
  EXPECT_TRUE(CStartupEntry::Write(path, false, false));
}
