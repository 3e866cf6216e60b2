// Message boxes and shell open: seams with a handler installed by the
// program (Qt) or by tests; without one nothing ever blocks.
#include "Internal.h"

#include <spawn.h>
#include <sys/wait.h>

#include <cstdio>
#include <mutex>
#include <thread>

extern char** environ;

namespace {
std::mutex gSeamLock;
Platform::MessageBoxHandler& BoxHandler() {
  static auto* h = new Platform::MessageBoxHandler();
  return *h;
}
Platform::ShellOpenHandler& OpenHandler() {
  static auto* h = new Platform::ShellOpenHandler();
  return *h;
}

// The answer of the default button of a box type.
int DefaultAnswer(UINT type) {
  static const int kButtons[][3] = {
      {IDOK, 0, 0},                    // MB_OK
      {IDOK, IDCANCEL, 0},             // MB_OKCANCEL
      {IDABORT, IDRETRY, IDIGNORE},    // MB_ABORTRETRYIGNORE
      {IDYES, IDNO, IDCANCEL},         // MB_YESNOCANCEL
      {IDYES, IDNO, 0},                // MB_YESNO
      {IDRETRY, IDCANCEL, 0},          // MB_RETRYCANCEL
  };
  UINT kind = type & 0xF;
  if (kind > 5) kind = 0;
  int index = (type & MB_DEFBUTTON2) ? 1 : 0;
  int answer = kButtons[kind][index];
  return answer ? answer : kButtons[kind][0];
}
}  // namespace

Platform::MessageBoxHandler Platform::SetMessageBoxHandler(MessageBoxHandler handler) {
  std::lock_guard<std::mutex> lock(gSeamLock);
  MessageBoxHandler previous = std::move(BoxHandler());
  BoxHandler() = std::move(handler);
  return previous;
}

Platform::ShellOpenHandler Platform::SetShellOpenHandler(ShellOpenHandler handler) {
  std::lock_guard<std::mutex> lock(gSeamLock);
  ShellOpenHandler previous = std::move(OpenHandler());
  OpenHandler() = std::move(handler);
  return previous;
}

int MessageBoxA(HWND owner, LPCSTR text, LPCSTR caption, UINT type) {
  Platform::MessageBoxHandler handler;
  {
    std::lock_guard<std::mutex> lock(gSeamLock);
    handler = BoxHandler();
  }
  std::string t = text ? text : "";
  std::string c = caption ? caption : "Error";
  if (handler) return handler(owner, t, c, type);
  std::fprintf(stderr, "[%s] %s\n", c.c_str(), t.c_str());
  return DefaultAnswer(type);
}

HINSTANCE ShellExecuteA(HWND, LPCSTR operation, LPCSTR file, LPCSTR parameters, LPCSTR, int) {
  // Results at or below 32 are errors on the original: 2 = file not found.
  auto result = [](long v) { return reinterpret_cast<HINSTANCE>(static_cast<intptr_t>(v)); };
  if (!file || !*file) return result(2);
  Platform::ShellOpenHandler handler;
  {
    std::lock_guard<std::mutex> lock(gSeamLock);
    handler = OpenHandler();
  }
  if (handler) return handler(operation ? operation : "open", file, parameters ? parameters : "") ? result(42) : result(2);
  // The desktop's handler, as an argument vector: the file is never read by a shell.
  char prog[] = "xdg-open";
  std::string f = file;
  char* argv[] = {prog, f.data(), nullptr};
  pid_t pid;
  if (posix_spawnp(&pid, prog, nullptr, nullptr, argv, environ) != 0) return result(2);
  // Some desktops keep xdg-open running until the viewer closes: reap it aside.
  std::thread([pid] {
    int status = 0;
    waitpid(pid, &status, 0);
  }).detach();
  return result(42);
}
