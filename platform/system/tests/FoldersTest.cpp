/*
 * Checks how the system layer finds folders, the computer and user names, temporary files, module
 * paths and environment values. Most tests set environment variables, call the Windows-style
 * function and compare the buffer, the returned length and the error. The environment belongs to
 * the whole process and is not put back afterwards, so a test has to set or clear the variables it
 * depends on.
 */
#include "TestUtil.h"
#include "winsys.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <fstream>

namespace {

bool IsDir(const std::string& p) {
  struct stat st {};
  return stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

TEST(Folders, AppDataFollowsXdgAndCreatesOnRequest) {
  testutil::FakeHome home;
  char path[MAX_PATH];
  // The path is known, but the folder does not exist and the create flag is missing, so the call
  // fails.
  EXPECT_EQ(SHGetFolderPathA(nullptr, CSIDL_APPDATA, nullptr, 0, path), E_FAIL);  // not there yet
  EXPECT_EQ(SHGetFolderPathA(nullptr, CSIDL_APPDATA | CSIDL_FLAG_CREATE, nullptr, 0, path), S_OK);
  EXPECT_EQ(std::string(path), home.dir.path + "/data");
  EXPECT_TRUE(IsDir(path));

  unsetenv("XDG_DATA_HOME");
  EXPECT_EQ(SHGetFolderPathA(nullptr, CSIDL_APPDATA | CSIDL_FLAG_CREATE, nullptr, 0, path), S_OK);
  EXPECT_EQ(std::string(path), home.dir.path + "/.local/share");
  // A relative XDG value is ignored, as the base-directory rules say.
  setenv("XDG_DATA_HOME", "relative/data", 1);
  // This works without the create flag because the call above already made the fallback folder.
  EXPECT_EQ(SHGetFolderPathA(nullptr, CSIDL_APPDATA, nullptr, 0, path), S_OK);
  EXPECT_EQ(std::string(path), home.dir.path + "/.local/share");

  EXPECT_EQ(SHGetFolderPathA(nullptr, CSIDL_LOCAL_APPDATA | CSIDL_FLAG_CREATE, nullptr, 0, path), S_OK);
  // Local application data follows XDG_STATE_HOME, not XDG_DATA_HOME.
  EXPECT_EQ(std::string(path), home.dir.path + "/state");
  EXPECT_EQ(SHGetFolderPathA(nullptr, CSIDL_PERSONAL, nullptr, 0, path), S_OK);
  EXPECT_EQ(std::string(path), home.dir.path);
  EXPECT_EQ(SHGetFolderPathA(nullptr, 0x7F, nullptr, 0, path), E_INVALIDARG);
}

TEST(Folders, ComputerNameFromEnvironmentElseHost) {
  setenv("COMPUTERNAME", "ALPHA-PC", 1);
  char buf[64];
  DWORD size = sizeof buf;
  ASSERT_TRUE(GetComputerNameA(buf, &size));
  EXPECT_STREQ(buf, "ALPHA-PC");
  // On success the size excludes the NUL, 8 for "ALPHA-PC"; on failure it is the size needed with
  // the NUL, 9.
  EXPECT_EQ(size, 8u);
  size = 4;
  EXPECT_FALSE(GetComputerNameA(buf, &size));
  EXPECT_EQ(size, 9u);
  unsetenv("COMPUTERNAME");
  char host[256] = {};
  // The zeroed array and the length of one less keep a NUL at the end even if the host name is
  // cut.
  gethostname(host, sizeof host - 1);
  // Without a dot, find gives npos and substr keeps the whole name.
  std::string shortHost = std::string(host).substr(0, std::string(host).find('.'));
  EXPECT_EQ(Platform::ComputerName(), shortHost);
}

TEST(Folders, TempPathAndTempFileCreation) {
  testutil::TempDir dir;
  setenv("TMPDIR", dir.path.c_str(), 1);
  char path[MAX_PATH];
  DWORD n = GetTempPathA(sizeof path, path);
  EXPECT_EQ(std::string(path), dir.path + "/");
  // The added slash accounts for the extra one; the short-buffer call below counts the NUL as
  // well.
  EXPECT_EQ(n, dir.path.size() + 1);
  EXPECT_EQ(GetTempPathA(3, path), dir.path.size() + 2);  // needed size with the NUL
  unsetenv("TMPDIR");
  EXPECT_EQ(Platform::TempPath(), "/tmp/");

  char name1[MAX_PATH], name2[MAX_PATH];
  ASSERT_NE(GetTempFileNameA(dir.path.c_str(), "VmPx", 0, name1), 0u);
  ASSERT_NE(GetTempFileNameA(dir.path.c_str(), "VmPx", 0, name2), 0u);
  // With a unique number of 0 the call creates the file, so the second call cannot pick the same
  // name.
  EXPECT_STRNE(name1, name2);
  EXPECT_EQ(std::string(name1).rfind(dir.path + "/VmP", 0), 0u);  // prefix cut to three characters
  EXPECT_EQ(access(name1, F_OK), 0);
  EXPECT_EQ(access(name2, F_OK), 0);
  EXPECT_EQ(GetTempFileNameA((dir.path + "/missing").c_str(), "x", 0, name1), 0u);
}

TEST(Folders, ModuleFileNameOfProgramAndLibrary) {
  char buf[MAX_PATH];
  DWORD n = GetModuleFileNameA(nullptr, buf, sizeof buf);
  ASSERT_GT(n, 0u);
  // This ties the test to the program's file name; renaming the test target breaks it.
  EXPECT_NE(std::string(buf).find("platform_system_tests"), std::string::npos);
  // A handle that stands for an address in the system library.
  std::string lib = Platform::ModuleFileName(reinterpret_cast<const void*>(&GetModuleFileNameA));
  char real[PATH_MAX];
  // Links are resolved first, because the layer is expected to report the real path.
  ASSERT_NE(realpath(PLATFORM_SYSTEM_LIB, real), nullptr);
  EXPECT_EQ(lib, real);
  HMODULE h = GetModuleHandleA(std::filesystem::path(PLATFORM_SYSTEM_LIB).filename().c_str());
  ASSERT_NE(h, nullptr);
  ASSERT_GT(GetModuleFileNameA(h, buf, sizeof buf), 0u);
  EXPECT_STREQ(buf, real);
  // A short buffer receives the truncated name.
  EXPECT_EQ(GetModuleFileNameA(nullptr, buf, 5), 5u);
  // Five bytes hold four characters and the NUL, while the returned 5, the full buffer size,
  // signals the cut.
  EXPECT_EQ(std::strlen(buf), 4u);
}

TEST(Folders, UserNameAndEnvironment) {
  char buf[256];
  DWORD size = sizeof buf;
  ASSERT_TRUE(GetUserNameA(buf, &size));
  // Unlike the computer name, the size here counts the NUL on success too.
  EXPECT_EQ(size, std::strlen(buf) + 1);
  setenv("PW_TEST_VAR", "value", 1);
  EXPECT_EQ(GetEnvironmentVariableA("PW_TEST_VAR", buf, sizeof buf), 5u);
  EXPECT_STREQ(buf, "value");
  // Too small a buffer gives the size needed with the NUL, 6, whereas success gives the length
  // without it, 5.
  EXPECT_EQ(GetEnvironmentVariableA("PW_TEST_VAR", buf, 3), 6u);
  EXPECT_EQ(GetEnvironmentVariableA("PW_TEST_MISSING", buf, sizeof buf), 0u);
}

}  // namespace
