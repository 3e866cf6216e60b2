// A second process for the system layer's tests: named objects and
// concurrent registry writers.
#include "winsys.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

// The first argument picks the role and the second names the object, or is the tag for reg-writer.
// Tests read the exit code: 0 means the role succeeded, 2 a bad call, and other values a failed
// step.
int main(int argc, char** argv) {
  if (argc < 3) return 2;
  std::string cmd = argv[1];
  const char* name = argv[2];
  if (cmd == "set-event") {
    HANDLE e = OpenEventA(EVENT_MODIFY_STATE, FALSE, name);
    if (!e) return 3;
    return SetEvent(e) ? 0 : 4;
  }
  if (cmd == "wait-event") {
    // Creating opens the event if the test already made it under this name.
    HANDLE e = CreateEventA(nullptr, FALSE, FALSE, name);
    DWORD ms = argc > 3 ? static_cast<DWORD>(std::atoi(argv[3])) : 5000;
    std::printf("ready\n");
    // Output to a pipe is buffered, so without the flush the test would wait in ReadLine for a
    // line still held here.
    std::fflush(stdout);
    return WaitForSingleObject(e, ms) == WAIT_OBJECT_0 ? 0 : 1;
  }
  if (cmd == "hold-mutex" || cmd == "hold-mutex-and-die") {
    HANDLE m = CreateMutexA(nullptr, FALSE, name);
    if (!m || WaitForSingleObject(m, 5000) != WAIT_OBJECT_0) return 3;
    std::printf("held\n");
    std::fflush(stdout);
    if (cmd == "hold-mutex-and-die") _exit(0);  // dies owning it
    Sleep(argc > 3 ? static_cast<DWORD>(std::atoi(argv[3])) : 200);
    ReleaseMutex(m);
    CloseHandle(m);
    return 0;
  }
  if (cmd == "reg-writer") {
    // name = tag; argv[3] = iterations
    int n = argc > 3 ? std::atoi(argv[3]) : 50;
    HKEY key;
    if (RegCreateKeyExA(HKEY_CURRENT_USER, "Software\\Velmora\\Race", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                        nullptr) != ERROR_SUCCESS)
      return 3;
    for (int i = 0; i < n; ++i) {
      // The tag keeps two writers apart: "a" gives a0, a1 and so on, "b" gives b0, b1.
      std::string v = std::string(name) + std::to_string(i);
      DWORD d = static_cast<DWORD>(i);
      if (RegSetValueExA(key, v.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&d), 4) != ERROR_SUCCESS)
        return 4;
    }
    RegCloseKey(key);
    return 0;
  }
  return 2;
}
