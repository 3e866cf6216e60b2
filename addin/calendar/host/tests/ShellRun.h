// Runs a command line through the shell for the end-to-end tests and keeps
// its exit status and everything it printed.
#pragma once

#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <string>

struct ShellResult {
  int status = -1;
  std::string out;
};

inline ShellResult Shell(const std::string& command) {
  ShellResult r;
  FILE* p = popen((command + " 2>&1").c_str(), "r");
  if (!p) return r;
  std::array<char, 512> buffer;
  while (fgets(buffer.data(), buffer.size(), p)) r.out += buffer.data();
  int status = pclose(p);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}
