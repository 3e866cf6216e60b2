// The environment's folders and string table, and the tray channel read by a
// second process.
#include "TestHome.h"
#include "winmap.h"
#include "winsys.h"

#include <sys/wait.h>

#include <cstring>
#include <functional>

namespace {

namespace fs = std::filesystem;
using Environment::ObjectName;

// Runs the body in a forked process and returns its exit code, or 100 if the child did not exit
// normally. _exit skips the exit handlers and static destructors inherited from the test process.
// Only the low eight bits of the result survive, so bodies return small numbers.
int InChild(const std::function<int()>& body) {
  pid_t pid = fork();
  if (pid == 0) _exit(body());
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
}

// What the tray program sees: the raw bytes of a block, opened by name.
std::string BlockBytes(const std::string& name, size_t size) {
  HANDLE m = OpenFileMappingA(FILE_MAP_READ, FALSE, ObjectName(name).c_str());
  if (!m) return "<no block>";
  auto* view = static_cast<const char*>(MapViewOfFile(m, FILE_MAP_READ, 0, 0, size));
  // The explicit size copies the whole block, zero bytes included. The copy is made before the
  // view is unmapped, as the pointer is dead afterwards.
  std::string bytes = view ? std::string(view, size) : "<no view>";
  if (view) UnmapViewOfFile(view);
  CloseHandle(m);
  return bytes;
}

// Writes each character low byte first, as the blocks hold it: U+00E9 becomes E9 00. The optional
// terminator is two zero bytes.
std::string Utf16(const std::u16string& s, bool terminated = true) {
  std::string out;
  for (char16_t c : s) out += static_cast<char>(c & 0xFF), out += static_cast<char>(c >> 8);
  if (terminated) out += std::string(2, '\0');
  return out;
}

using EnvironmentTest = TestHome;

TEST_F(EnvironmentTest, FoldersPathsAndStrings) {
  ASSERT_TRUE(InitEnvironment(nullptr));
  std::string base = home_ + "/.local/state/Kelvane/Tidewell/";
  EXPECT_TRUE(fs::is_directory(base + "logs"));
  EXPECT_TRUE(fs::is_directory(base + "data_files"));
  // The base and data folders are returned with a trailing slash and the logs folder without one,
  // so a file name can be appended directly only to the first two.
  EXPECT_EQ(GetBaseDir(), FromUtf8(base));
  EXPECT_EQ(GetLogsDir(), FromUtf8(base + "logs"));
  EXPECT_EQ(GetDataFilesDir(), FromUtf8(base + "data_files/"));
  EXPECT_EQ(GetUserInfoFile(), FromUtf8(base + "data_files/user_info_2.txt"));
  EXPECT_EQ(GetUserPropertiesFile(), FromUtf8(base + "data_files/user_properties.txt"));
  EXPECT_EQ(GetSettingsFile(), FromUtf8(base + "data_files/settings.txt"));
  EXPECT_EQ(GetVersionText(), u"0.9.4.1");

  EXPECT_EQ(LoadResString(IDS_CONNECT_TO_INTERNET), u"Please connect to the internet to use Tidewell.");
  // An id missing from the table gives an empty string, not an error.
  EXPECT_EQ(LoadResString(999), u"");
  std::u16string error = FormatErrorMessage(2005);
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(error.rfind(u"Tidewell: Error syncing your calendar. Error code: 2005. Please see our <a>Help Center</a>", 0), 0u);
  // The link target follows the visible text after a bar.
  EXPECT_NE(error.find(u"|https://"), std::u16string::npos);

  std::u16string agent = GetUserAgent();
  EXPECT_EQ(agent.rfind(u"Kelvane-Tarvel-0.9.4.1 Win-", 0), 0u);
  EXPECT_EQ(agent.substr(agent.size() - 7), u"/SP-0.0");
  EXPECT_EQ(GetAliveEventName(), u"KVSYNCER_EVENT_OL_ALIVE");
  EXPECT_NE(calendar_tidelink_addin::GetKeyStore(), nullptr);
  for (HANDLE h : {GetSyncAutoEvent(), GetSyncManualEvent(), GetSyncDoneEvent(), GetStopSyncEvent(), GetTrayMessageEvent()})
    EXPECT_NE(h, nullptr);

  // The stop event is manual-reset, the others automatic.
  SetEvent(GetStopSyncEvent());
  // A wait does not reset a manual-reset event, so the second one succeeds too. For the automatic
  // event below, the first wait consumes the signal and the second times out.
  EXPECT_EQ(WaitForSingleObject(GetStopSyncEvent(), 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(GetStopSyncEvent(), 0), WAIT_OBJECT_0);
  SetEvent(GetSyncManualEvent());
  EXPECT_EQ(WaitForSingleObject(GetSyncManualEvent(), 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(GetSyncManualEvent(), 0), static_cast<DWORD>(WAIT_TIMEOUT));
}

TEST_F(EnvironmentTest, StringsThatCannotBeEnumeratedFailTheLoad) {
  std::string shown;
  auto previous = Platform::SetMessageBoxHandler([&](HWND, const std::string& text, const std::string& caption, UINT type) {
    shown = caption + "|" + text + "|" + std::to_string(type);
    return IDOK;
  });
  // A source that returns false makes InitEnvironment fail after showing a message box. That text
  // has to be available without the string table.
  Environment::SetStringResourceSource([](std::map<UINT, std::u16string>&) { return false; });
  EXPECT_FALSE(InitEnvironment(nullptr));
  EXPECT_EQ(shown, "Error|Tidewell: Error syncing your calendar.|8192");
  // The handler captures a local by reference, so it has to be replaced before the test returns.
  Platform::SetMessageBoxHandler(previous);

  // Ids come from the blocks the resources hold.
  Environment::SetStringResourceSource([](std::map<UINT, std::u16string>& out) {
    out[207] = u"1.2.3.4";
    return true;
  });
  ASSERT_TRUE(InitEnvironment(nullptr));
  // The version text is string 207 of the loaded table, so it follows whatever the source
  // supplied.
  EXPECT_EQ(GetVersionText(), u"1.2.3.4");
  EXPECT_EQ(LoadResString(122), u"");
}

TEST_F(EnvironmentTest, TrayChannelTextsReachAnotherProcess) {
  ASSERT_TRUE(InitEnvironment(nullptr));
  // The longer text goes first so that the shorter one overwrites only part of it; the child
  // checks what remains.
  SetTaskbarStatus(u"abcdef");
  SetTaskbarStatus(u"ab");
  PostTrayMessage(u"Sync failed \u00e9");

  // The tray program: opens everything by name, waits for the message event.
  int rc = InChild([] {
    // Test failures recorded in a forked child would not reach the parent, so each step has its
    // own exit code: 1 for opening, 2 and 3 for the waits, 4 for the message and 5 for the status.
    HANDLE event = OpenEventA(SYNCHRONIZE, FALSE, ObjectName(TRAY_MESSAGE_EVENT_NAME).c_str());
    HANDLE mutex = OpenMutexA(SYNCHRONIZE, FALSE, ObjectName(TRAY_MESSAGE_MUTEX_NAME).c_str());
    if (!event || !mutex) return 1;
    if (WaitForSingleObject(event, 5000) != WAIT_OBJECT_0) return 2;
    // The mutex is held while the block is copied, so a writer that takes the same mutex cannot
    // change the text halfway.
    if (WaitForSingleObject(mutex, 5000) != WAIT_OBJECT_0) return 3;
    std::string message = BlockBytes(TRAY_MESSAGE_BLOCK_NAME, TRAY_MESSAGE_BLOCK_SIZE);
    ReleaseMutex(mutex);
    std::string expected = Utf16(u"Sync failed \u00e9");
    if (message.compare(0, expected.size(), expected) != 0) return 4;
    // The shorter status leaves the tail of the longer one behind its terminator.
    std::string status = BlockBytes(TASKBAR_STATUS_BLOCK_NAME, TASKBAR_STATUS_BLOCK_SIZE);
    // "abcdef" and its terminator fill 14 bytes. Writing "ab" with a terminator replaces the first
    // 6, clearing the "c", and leaves "def" and the old terminator in the other 8.
    if (status.compare(0, 14, Utf16(u"ab") + Utf16(u"def", false) + std::string(2, '\0')) != 0) return 5;
    return 0;
  });
  EXPECT_EQ(rc, 0);
  // Reading stops at the first terminator, so the leftover "def" is not seen.
  EXPECT_EQ(ReadTaskbarStatus(), u"ab");
  EXPECT_EQ(ReadTrayMessage(), u"Sync failed \u00e9");
}

TEST_F(EnvironmentTest, TextsThatDoNotFitAreDropped) {
  ASSERT_TRUE(InitEnvironment(nullptr));
  // The longest status that fits: 5119 characters and a terminator are 5120 units, or 10240 bytes.
  std::u16string longest(5119, u'x');
  SetTaskbarStatus(longest);
  std::string block = BlockBytes(TASKBAR_STATUS_BLOCK_NAME, TASKBAR_STATUS_BLOCK_SIZE);
  // The last four bytes of the block are the final "x" as 78 00 and the terminator as 00 00.
  EXPECT_EQ(block.substr(10236), std::string("x\0\0\0", 4));
  SetTaskbarStatus(std::u16string(5120, u'y'));
  // One character more would leave no room for the terminator. The text is dropped rather than
  // cut, and the earlier one stays.
  EXPECT_EQ(ReadTaskbarStatus(), longest);

  PostTrayMessage(std::u16string(8191, u'm'));
  // This wait also resets the automatic event, so the timeout after the next post shows that a
  // dropped message does not signal.
  EXPECT_EQ(WaitForSingleObject(GetTrayMessageEvent(), 0), WAIT_OBJECT_0);
  PostTrayMessage(std::u16string(8192, u'n'));
  EXPECT_EQ(WaitForSingleObject(GetTrayMessageEvent(), 0), static_cast<DWORD>(WAIT_TIMEOUT));
  EXPECT_EQ(ReadTrayMessage(), std::u16string(8191, u'm'));

  // An error report is string 202 with the code, announced by the event.
  ReportError(2016);
  EXPECT_EQ(WaitForSingleObject(GetTrayMessageEvent(), 0), WAIT_OBJECT_0);
  EXPECT_EQ(ReadTrayMessage(), FormatErrorMessage(2016));
}

// Either side may create the named objects first. The environment has to attach to existing ones
// without clearing the text already in them.
TEST_F(EnvironmentTest, OpensWhatTheTrayProgramMadeFirstAndSurvivesADeadHolder) {
  // The tray program first: message mutex and block exist with its own text.
  HANDLE trayMutex = CreateMutexA(nullptr, FALSE, ObjectName(TRAY_MESSAGE_MUTEX_NAME).c_str());
  HANDLE trayBlock = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, TRAY_MESSAGE_BLOCK_SIZE,
                                        ObjectName(TRAY_MESSAGE_BLOCK_NAME).c_str());
  ASSERT_TRUE(trayMutex && trayBlock);
  // A length of zero maps the block to its end.
  auto* view = static_cast<char*>(MapViewOfFile(trayBlock, FILE_MAP_WRITE, 0, 0, 0));
  ASSERT_NE(view, nullptr);
  // Three characters and the terminator, two bytes each, make 8 bytes.
  std::memcpy(view, Utf16(u"old").data(), 8);

  ASSERT_TRUE(InitEnvironment(nullptr));
  EXPECT_EQ(ReadTrayMessage(), u"old");
  PostTrayMessage(u"new");
  // The view was mapped before InitEnvironment ran, so seeing the new text through it proves that
  // both sides share one block.
  EXPECT_EQ(std::string(view, 8), Utf16(u"new"));

  // A holder that died owning the status mutex: that write is skipped, the next one lands.
  int rc = InChild([] {
    HANDLE m = OpenMutexA(SYNCHRONIZE, FALSE, ObjectName(TASKBAR_STATUS_MUTEX_NAME).c_str());
    // The child leaves without releasing the mutex, so the next process to wait on it gets
    // WAIT_ABANDONED instead of WAIT_OBJECT_0.
    return m && WaitForSingleObject(m, 5000) == WAIT_OBJECT_0 ? 0 : 1;  // exits owning it
  });
  ASSERT_EQ(rc, 0);
  SetTaskbarStatus(u"skipped");
  // Nothing had been written to the status block before, so the skipped write leaves it empty.
  EXPECT_EQ(ReadTaskbarStatus(), u"");
  // An abandoned wait still grants ownership. This write can land only if the skipped one released
  // the mutex or otherwise left it obtainable.
  SetTaskbarStatus(u"written");
  EXPECT_EQ(ReadTaskbarStatus(), u"written");

  UnmapViewOfFile(view);
  CloseHandle(trayBlock);
  CloseHandle(trayMutex);
}

}  // namespace
