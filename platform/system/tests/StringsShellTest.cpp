/*
 * Checks message texts, the last error, the string table, message boxes, opening through the
 * shell, and the null GUID. The message box and shell handlers are set for the whole process, and
 * the ones installed here capture locals by reference. A test must therefore take its handler out
 * again before those locals go out of scope.
 */
#include "winsys.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <thread>

namespace {

TEST(FormatMessage, SystemTextOfErrnoAndWrappedCodesEmptyForUnknown) {
  char* text = nullptr;
  // With the allocate flag the buffer argument is really the address of a char pointer, hence the
  // cast. The call stores a new block there, which the caller frees with LocalFree.
  DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, ENOENT, 0, reinterpret_cast<LPSTR>(&text), 0, nullptr);
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(std::string(text, n), std::string(std::strerror(ENOENT)) + "\r\n");
  LocalFree(text);

  char buf[256];
  // EACCES is wrapped into an HRESULT here, 13 becoming 0x8007000D, and must give the same text as
  // the plain code.
  EXPECT_GT(FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, static_cast<DWORD>(HRESULT_FROM_WIN32(EACCES)), 0, buf,
                           sizeof buf, nullptr),
            0u);
  EXPECT_EQ(std::string(buf), std::string(std::strerror(EACCES)) + "\r\n");
  // A buffer of 4 gets no shortened text: the call returns 0 and sets the error.
  EXPECT_EQ(FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, ENOENT, 0, buf, 4, nullptr), 0u);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));

  // No message: code 0, a number the system does not know, a MAPI code.
  for (DWORD code : {0u, 3999u, 0x80040107u, 0x80004005u}) {
    // Cleared each round, so the null check below shows that the failed call allocated nothing.
    text = nullptr;
    EXPECT_EQ(FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_ALLOCATE_BUFFER, nullptr, code, 0,
                             reinterpret_cast<LPSTR>(&text), 0, nullptr),
              0u)
        << code;
    EXPECT_EQ(text, nullptr);
  }
}

TEST(LastError, IsPerThread) {
  SetLastError(5);
  // Starts at 1 so that the 0 expected below must come from the new thread.
  DWORD other = 1;
  std::thread([&] { other = GetLastError(); }).join();
  EXPECT_EQ(other, 0u);
  EXPECT_EQ(GetLastError(), 5u);
}

TEST(StringTable, LooksUpCompiledStrings) {
  EXPECT_TRUE(Platform::HasResString(61000));
  EXPECT_EQ(Platform::LoadResString(61000), "Velmora Pairwell");
  EXPECT_EQ(Platform::LoadResString(61002), "Unknown error occured\nFile: %s, Line: %d");
  EXPECT_FALSE(Platform::HasResString(60999));
  EXPECT_EQ(Platform::LoadResString(60999), "");

  char buf[8];
  // Eight bytes hold seven characters and the NUL, so the text is cut after "Velmora".
  EXPECT_EQ(LoadStringA(nullptr, 61000, buf, sizeof buf), 7);
  EXPECT_STREQ(buf, "Velmora");  // cut to the buffer
  EXPECT_EQ(LoadStringA(nullptr, 60999, buf, sizeof buf), 0);
  // A missing id must also clear the "Velmora" left from the call before.
  EXPECT_STREQ(buf, "");
  const char* direct = nullptr;
  // Size 0 asks for a pointer to the stored text instead of a copy. The returned length marks its
  // end, so the comparison does not count on a NUL.
  EXPECT_EQ(LoadStringA(nullptr, 61001, reinterpret_cast<LPSTR>(&direct), 0), 5);
  EXPECT_EQ(std::string(direct, 5), "Error");
}

TEST(MessageBox, WithoutHandlerAnswersTheDefaultButtonAtOnce) {
  Platform::SetMessageBoxHandler({});
  // The default-button flag picks the answer: the second button of Abort, Retry, Ignore is Retry.
  // In the last case MB_OK has no second button, so the answer falls back to OK.
  struct Case {
    UINT type;
    int answer;
  } cases[] = {
      {MB_OK | MB_ICONERROR, IDOK},
      {MB_OKCANCEL, IDOK},
      {MB_OKCANCEL | MB_DEFBUTTON2, IDCANCEL},
      {MB_YESNO | MB_ICONQUESTION, IDYES},
      {MB_YESNO | MB_DEFBUTTON2, IDNO},
      {MB_YESNOCANCEL | MB_DEFBUTTON2, IDNO},
      {MB_RETRYCANCEL, IDRETRY},
      {MB_ABORTRETRYIGNORE | MB_DEFBUTTON2, IDRETRY},
      {MB_OK | MB_DEFBUTTON2, IDOK},
  };
  // With no handler the box's caption and text go to stderr, where the checks below look for them.
  testing::internal::CaptureStderr();
  for (const Case& c : cases) EXPECT_EQ(MessageBoxA(nullptr, "text", "caption", c.type), c.answer) << c.type;
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("caption"), std::string::npos);
  EXPECT_NE(err.find("text"), std::string::npos);
}

TEST(MessageBox, InstalledHandlerAnswersAndIsRestored) {
  std::string seen;
  auto previous = Platform::SetMessageBoxHandler([&](HWND, const std::string& text, const std::string& caption, UINT) {
    seen = caption + ":" + text;
    return IDNO;
  });
  // The default button would answer Yes, so No proves that the handler was asked.
  EXPECT_EQ(MessageBoxA(nullptr, "Delete?", "Question", MB_YESNO), IDNO);
  EXPECT_EQ(seen, "Question:Delete?");
  Platform::SetMessageBoxHandler(previous);
}

TEST(ShellExecute, GoesToTheInstalledHandler) {
  std::string opened;
  Platform::SetShellOpenHandler([&](const std::string& op, const std::string& file, const std::string&) {
    opened = op + " " + file;
    return true;
  });
  // The space and the semicolon must reach the handler unchanged, without being split or escaped.
  HINSTANCE r = ShellExecuteA(nullptr, "open", "https://example.invalid/a b;c", nullptr, nullptr, SW_SHOWNORMAL);
  // ShellExecuteA reports success as a value above 32; the empty target below must stay at or
  // under it.
  EXPECT_GT(reinterpret_cast<intptr_t>(r), 32);
  EXPECT_EQ(opened, "open https://example.invalid/a b;c");
  Platform::SetShellOpenHandler({});
  EXPECT_LE(reinterpret_cast<intptr_t>(ShellExecuteA(nullptr, "open", "", nullptr, nullptr, SW_SHOW)), 32);
}

TEST(Guid, NullIsAllZero) {
  GUID zero{};
  EXPECT_TRUE(IsEqualGUID(GUID_NULL, zero));
}

}  // namespace
