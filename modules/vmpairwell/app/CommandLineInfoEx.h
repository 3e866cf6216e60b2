// The program's command line: one switch, "silent", starts the program with
// its window hidden (the tray icon is then its only visible trace).
#pragma once

#include <string>
#include <vector>

class CCommandLineInfoEx {
 public:
  virtual ~CCommandLineInfoEx() = default;

  // Called once per parameter, with one leading "/" or "-" already taken off
  // (flag then true). Any other parameter is ignored.
  virtual void ParseParam(const char* param, bool flag, bool last);

  // Runs the parameter hook over the arguments (the program name excluded).
  void ParseCommandLine(const std::vector<std::string>& args);
  void ParseCommandLine(int argc, char** argv);

  bool m_silent = false;
};
