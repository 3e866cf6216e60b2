/*
 * Checks the registry calls both through their results and through the files behind them: a text
 * hive for the user, another for the machine, and desktop entries for the Run key. Each test
 * creates a FakeHome before its first registry call, so the paths lead into a temporary folder and
 * real settings stay untouched. Key objects are declared after it and are therefore closed before
 * the folder is removed. Values are written through one handle and read back through another,
 * through the file, or after other processes have written them.
 */
#include "TestUtil.h"
#include "winsys.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>

namespace {

// A missing file reads as an empty string, so a check that some text is absent also passes when
// there is no file.
std::string ReadFile(const std::string& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Closes the handle at the end of the scope, also when a failed ASSERT leaves the test early. Its
// h is passed as the output of an open or create call; filling it twice would lose the first
// handle, and a copy would close the same one twice.
struct Key {
  HKEY h = nullptr;
  ~Key() {
    if (h) RegCloseKey(h);
  }
};

TEST(Registry, EveryTypeRoundTripsThroughTheHiveFile) {
  testutil::FakeHome home;
  Key k;
  DWORD disp = 0;
  ASSERT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, "Software\\Velmora\\Pairwell", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                            &k.h, &disp),
            ERROR_SUCCESS);
  // The home is fresh, so the key cannot have existed before.
  EXPECT_EQ(disp, static_cast<DWORD>(REG_CREATED_NEW_KEY));

  // The data holds exactly the bytes passed to the API, including the closing NUL of text types.
  // Lengths are given explicitly because a std::string built from a bare literal would stop at the
  // first zero byte, as in "Multi" or "Blob".
  struct Case {
    const char* name;
    DWORD type;
    std::string data;
  } cases[] = {
      {"Text", REG_SZ, std::string("C:\\path \"quoted\"", 16) + '\0'},
      {"", REG_SZ, std::string("default", 7) + '\0'},
      {"Lines", REG_SZ, std::string("a\nb", 3) + '\0'},
      {"Port", REG_DWORD, std::string("\x6e\x17\0\0", 4)},
      {"Blob", REG_BINARY, std::string("\x01\x02\x00\xff", 4)},
      {"Empty", REG_BINARY, std::string()},
      {"Expand", REG_EXPAND_SZ, std::string("%HOME%/x", 8) + '\0'},
      {"Multi", REG_MULTI_SZ, std::string("a\0b\0\0", 5)},
      {"Big", REG_QWORD, std::string("\x01\x02\x03\x04\x05\x06\x07\x08", 8)},
  };
  for (const Case& c : cases)
    ASSERT_EQ(RegSetValueExA(k.h, c.name, 0, c.type, reinterpret_cast<const BYTE*>(c.data.data()),
                             static_cast<DWORD>(c.data.size())),
              ERROR_SUCCESS)
        << c.name;

  // The key is still open here, so each write must reach the file without waiting for a close.
  std::string text = ReadFile(Platform::UserHivePath());
  EXPECT_EQ(text.rfind("Windows Registry Editor Version 5.00\n", 0), 0u);
  EXPECT_NE(text.find("[HKEY_CURRENT_USER\\Software\\Velmora\\Pairwell]"), std::string::npos);
  // In the file, backslashes are doubled and quotes get a backslash in front.
  EXPECT_NE(text.find("\"Text\"=\"C:\\\\path \\\"quoted\\\"\""), std::string::npos);
  // The value with the empty name is the key's default value, which the file writes as @.
  EXPECT_NE(text.find("@=\"default\""), std::string::npos);
  // The bytes 6e 17 00 00 are little-endian, so the file shows the number 0000176e, which is 5998.
  EXPECT_NE(text.find("\"Port\"=dword:0000176e"), std::string::npos);
  EXPECT_NE(text.find("\"Blob\"=hex:01,02,00,ff"), std::string::npos);

  // A fresh reader (another process would do the same) sees the same values;
  // names are case-insensitive.
  Key r;
  ASSERT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "SOFTWARE\\velmora\\PAIRWELL", 0, KEY_READ, &r.h), ERROR_SUCCESS);
  for (const Case& c : cases) {
    DWORD type = 0, size = 0;
    // A null buffer asks for the size alone; the second call then fills a buffer of just that
    // size.
    ASSERT_EQ(RegQueryValueExA(r.h, c.name, nullptr, &type, nullptr, &size), ERROR_SUCCESS) << c.name;
    EXPECT_EQ(size, c.data.size());
    // The filler makes any byte the call leaves unwritten show up in the comparison.
    std::string buf(size, '?');
    ASSERT_EQ(RegQueryValueExA(r.h, c.name, nullptr, &type, reinterpret_cast<BYTE*>(buf.data()), &size),
              ERROR_SUCCESS);
    EXPECT_EQ(type, c.type) << c.name;
    EXPECT_EQ(buf, c.data) << c.name;
  }
  DWORD small = 2, type = 0;
  BYTE b[2];
  EXPECT_EQ(RegQueryValueExA(r.h, "Port", nullptr, &type, b, &small), ERROR_MORE_DATA);
  // The two-byte buffer is refused, and the size now says that four bytes are needed.
  EXPECT_EQ(small, 4u);
  EXPECT_EQ(RegQueryValueExA(r.h, "port", nullptr, &type, nullptr, &small), ERROR_SUCCESS);
  EXPECT_EQ(RegQueryValueExA(r.h, "Missing", nullptr, &type, nullptr, &small), ERROR_FILE_NOT_FOUND);

  DWORD values = 0, subKeys = 0;
  ASSERT_EQ(RegQueryInfoKeyA(r.h, nullptr, nullptr, nullptr, &subKeys, nullptr, nullptr, &values, nullptr, nullptr,
                             nullptr, nullptr),
            ERROR_SUCCESS);
  // The default value counts as one of the values.
  EXPECT_EQ(values, std::size(cases));
  EXPECT_EQ(subKeys, 0u);

  EXPECT_EQ(RegDeleteValueA(k.h, "Blob"), ERROR_SUCCESS);
  EXPECT_EQ(RegDeleteValueA(k.h, "Blob"), ERROR_FILE_NOT_FOUND);
  // The deletion went through k, yet r sees it at once, so an open handle must not serve an old
  // copy.
  EXPECT_EQ(RegQueryValueExA(r.h, "blob", nullptr, &type, nullptr, &small), ERROR_FILE_NOT_FOUND);
}

TEST(Registry, KeysEnumerateDeleteAndMachineHiveIsSeparate) {
  testutil::FakeHome home;
  Key a, b, m;
  HKEY tmp;
  EXPECT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "Software\\Nope", 0, KEY_READ, &tmp), ERROR_FILE_NOT_FOUND);
  // Neither create call names V as its target; it comes into being as the parent. Beta is made
  // first so that the enumeration below cannot pass by creation order.
  ASSERT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, "Software\\V\\Beta", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &b.h,
                            nullptr),
            ERROR_SUCCESS);
  ASSERT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, "Software\\V\\alpha", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &a.h,
                            nullptr),
            ERROR_SUCCESS);
  Key v;
  ASSERT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "Software\\V", 0, KEY_READ, &v.h), ERROR_SUCCESS);
  char name[64];
  DWORD size = sizeof name;
  ASSERT_EQ(RegEnumKeyExA(v.h, 0, name, &size, nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);
  // Order ignores case: comparing raw bytes would put "Beta" first, since 'B' sorts before 'a'.
  EXPECT_STREQ(name, "alpha");
  EXPECT_EQ(size, 5u);
  // The call replaced the size with the name's length, 5, so the buffer size must be set again
  // before each call.
  size = sizeof name;
  ASSERT_EQ(RegEnumKeyExA(v.h, 1, name, &size, nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);
  EXPECT_STREQ(name, "Beta");
  size = sizeof name;
  // Two sub-keys have indexes 0 and 1; index 2 ends the enumeration.
  EXPECT_EQ(RegEnumKeyExA(v.h, 2, name, &size, nullptr, nullptr, nullptr, nullptr), ERROR_NO_MORE_ITEMS);

  DWORD one = 1;
  RegSetValueExA(b.h, "x", 0, REG_DWORD, reinterpret_cast<BYTE*>(&one), 4);
  RegSetValueExA(b.h, "y", 0, REG_DWORD, reinterpret_cast<BYTE*>(&one), 4);
  DWORD type;
  size = sizeof name;
  ASSERT_EQ(RegEnumValueA(b.h, 1, name, &size, nullptr, &type, nullptr, nullptr), ERROR_SUCCESS);
  EXPECT_STREQ(name, "y");

  EXPECT_EQ(RegDeleteKeyA(HKEY_CURRENT_USER, "Software\\V"), ERROR_ACCESS_DENIED);  // has sub-keys
  EXPECT_EQ(RegDeleteKeyA(v.h, "Beta"), ERROR_SUCCESS);
  // The handle is still open but its key is gone; a write must fail and not bring the key back.
  EXPECT_EQ(RegSetValueExA(b.h, "z", 0, REG_DWORD, reinterpret_cast<BYTE*>(&one), 4), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "Software\\V\\Beta", 0, KEY_READ, &tmp), ERROR_FILE_NOT_FOUND);
  // The parent made on the way to its sub-keys outlives them.
  EXPECT_EQ(RegDeleteKeyA(v.h, "alpha"), ERROR_SUCCESS);
  ASSERT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "Software\\V", 0, KEY_READ, &tmp), ERROR_SUCCESS);
  RegCloseKey(tmp);

  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "Software\\V", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &m.h, nullptr),
            ERROR_SUCCESS);
  // Seven bytes are the six characters of "/opt/x" and the NUL.
  RegSetValueExA(m.h, "InstallDir", 0, REG_SZ, reinterpret_cast<const BYTE*>("/opt/x"), 7);
  EXPECT_NE(ReadFile(home.dir.path + "/machine/machine.reg").find("[HKEY_LOCAL_MACHINE\\Software\\V]"),
            std::string::npos);
  // v is the key of the same path under the user root, and it must not see the machine's value.
  EXPECT_EQ(RegQueryValueExA(v.h, "InstallDir", nullptr, &type, nullptr, &size), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(RegCloseKey(reinterpret_cast<HKEY>(0x1234)), ERROR_INVALID_HANDLE);
}

TEST(Registry, HandWrittenHiveIsReadAndAnUnreadableOneIsKeptAside) {
  testutil::FakeHome home;
  std::string hive = Platform::UserHivePath();
  // FakeHome sets variables without making these folders, and an ofstream does not create them.
  std::filesystem::create_directories(std::filesystem::path(hive).parent_path());
  {
    // The inner scope closes the stream, so the text is on disk before the first registry call
    // reads it.
    std::ofstream out(hive);
    out << "Windows Registry Editor Version 5.00\r\n\r\n"
           "[HKEY_CURRENT_USER\\Software\\Hand]\r\n"
           "\"Wrapped\"=hex:01,02,\\\r\n  03,04\r\n"
           "\"Count\"=dword:0000000a\r\n"
           "this line is garbage\r\n";
  }
  Key k;
  ASSERT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "Software\\Hand", 0, KEY_ALL_ACCESS, &k.h), ERROR_SUCCESS);
  BYTE buf[8];
  DWORD size = sizeof buf, type;
  ASSERT_EQ(RegQueryValueExA(k.h, "Wrapped", nullptr, &type, buf, &size), ERROR_SUCCESS);
  // Two bytes stand before the line break and two after it, so 4 shows that the wrapped line was
  // joined.
  EXPECT_EQ(size, 4u);
  EXPECT_EQ(buf[3], 4);
  size = sizeof buf;
  ASSERT_EQ(RegQueryValueExA(k.h, "Count", nullptr, &type, buf, &size), ERROR_SUCCESS);
  EXPECT_EQ(type, static_cast<DWORD>(REG_DWORD));
  EXPECT_EQ(buf[0], 10);
  DWORD v = 5;
  // Reading coped with the bad line; this write is what makes the layer replace the file, so the
  // checks on both files come after it.
  ASSERT_EQ(RegSetValueExA(k.h, "New", 0, REG_DWORD, reinterpret_cast<BYTE*>(&v), 4), ERROR_SUCCESS);
  EXPECT_NE(ReadFile(hive + ".bad").find("garbage"), std::string::npos);
  // The values that could be read must survive the rewrite, and not just the new one.
  EXPECT_NE(ReadFile(hive).find("\"Count\"=dword:0000000a"), std::string::npos);
}

TEST(Registry, TwoProcessesWritingAtOnceKeepEveryValue) {
  testutil::FakeHome home;
  const int n = 60;
  // The helpers inherit this process's environment, so they write to the FakeHome hive that is
  // read below.
  pid_t a = testutil::Spawn({PLATFORM_SYSTEM_HELPER, "reg-writer", "a", std::to_string(n)});
  pid_t b = testutil::Spawn({PLATFORM_SYSTEM_HELPER, "reg-writer", "b", std::to_string(n)});
  EXPECT_EQ(testutil::Wait(a), 0);
  EXPECT_EQ(testutil::Wait(b), 0);
  Key k;
  ASSERT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "Software\\Velmora\\Race", 0, KEY_READ, &k.h), ERROR_SUCCESS);
  DWORD values = 0;
  ASSERT_EQ(RegQueryInfoKeyA(k.h, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &values, nullptr, nullptr,
                             nullptr, nullptr),
            ERROR_SUCCESS);
  // Names a0 to a59 and b0 to b59 make 120 values. A writer that saved over the other's changes
  // from an old copy would leave fewer.
  EXPECT_EQ(values, 2u * n);
}

TEST(Registry, RunKeyIsKeptAsAValidAutostartEntry) {
  testutil::FakeHome home;
  Key run;
  // Opened, not created: the Run key must be there even in a fresh home.
  ASSERT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "Software\\Microsoft\\Windows\\CurrentVersion\\Run", 0, KEY_ALL_ACCESS,
                          &run.h),
            ERROR_SUCCESS);
  // The space in the path, the quotes and the percent sign are the parts that need care in an Exec
  // line.
  std::string cmd = "\"/opt/Velmora Pairwell/VmPairwell\" silent 100%";
  ASSERT_EQ(RegSetValueExA(run.h, "VmPairwell", 0, REG_SZ, reinterpret_cast<const BYTE*>(cmd.c_str()),
                           static_cast<DWORD>(cmd.size() + 1)),
            ERROR_SUCCESS);
  std::string desktop = home.dir.path + "/config/autostart/VmPairwell.desktop";
  std::string text = ReadFile(desktop);
  EXPECT_NE(text.find("Type=Application\n"), std::string::npos);
  EXPECT_NE(text.find("Name=VmPairwell\n"), std::string::npos);
  // A percent sign starts a field code in a desktop entry, so a literal one is doubled.
  EXPECT_NE(text.find("Exec=\"/opt/Velmora Pairwell/VmPairwell\" silent 100%%\n"), std::string::npos) << text;
  std::string out;
  // This needs desktop-file-validate on the machine; without it the shell's exit code is not 0 and
  // the test fails.
  EXPECT_EQ(testutil::Run("desktop-file-validate '" + desktop + "'", &out), 0) << out;
  EXPECT_EQ(out.find("error"), std::string::npos) << out;
  // Not in the hive.
  EXPECT_EQ(ReadFile(Platform::UserHivePath()).find("VmPairwell"), std::string::npos);

  char buf[256];
  DWORD size = sizeof buf, type = 0;
  ASSERT_EQ(RegQueryValueExA(run.h, "vmpairwell", nullptr, &type, reinterpret_cast<BYTE*>(buf), &size),
            ERROR_SUCCESS);
  // Reading undoes the doubling, so the caller gets back the single percent sign it wrote.
  EXPECT_EQ(std::string(buf), cmd);
  EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));
  char name[64];
  DWORD nameSize = sizeof name;
  ASSERT_EQ(RegEnumValueA(run.h, 0, name, &nameSize, nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);
  EXPECT_STREQ(name, "VmPairwell");
  nameSize = sizeof name;
  EXPECT_EQ(RegEnumValueA(run.h, 1, name, &nameSize, nullptr, nullptr, nullptr, nullptr), ERROR_NO_MORE_ITEMS);

  // Entries of other programs are left alone.
  { std::ofstream(home.dir.path + "/config/autostart/other.desktop") << "[Desktop Entry]\nType=Application\nName=o\nExec=o\n"; }
  nameSize = sizeof name;
  EXPECT_EQ(RegEnumValueA(run.h, 1, name, &nameSize, nullptr, nullptr, nullptr, nullptr), ERROR_NO_MORE_ITEMS);
  EXPECT_EQ(RegDeleteValueA(run.h, "other"), ERROR_FILE_NOT_FOUND);

  EXPECT_EQ(RegDeleteValueA(run.h, "VmPairwell"), ERROR_SUCCESS);
  // The desktop file is the value's storage, so deleting the value must remove the file.
  EXPECT_NE(access(desktop.c_str(), F_OK), 0);
  EXPECT_EQ(RegQueryValueExA(run.h, "VmPairwell", nullptr, &type, nullptr, &size), ERROR_FILE_NOT_FOUND);
}

}  // namespace
