/*
 * Reduces the arguments to the m_silent switch, matched in any letter case and with or without its
 * prefix.
 */
#include "CommandLineInfoEx.h"

#include <strings.h>

void CCommandLineInfoEx::ParseParam(const char* param, bool /*flag*/, bool /*last*/) {
  if (param && strcasecmp(param, "silent") == 0) m_silent = true;
}

void CCommandLineInfoEx::ParseCommandLine(const std::vector<std::string>& args) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // Only one character comes off: "--silent" reaches ParseParam as "-silent" and is ignored.
    bool flag = !arg.empty() && (arg[0] == '/' || arg[0] == '-');
    ParseParam(flag ? arg.c_str() + 1 : arg.c_str(), flag, i + 1 == args.size());
  }
}

void CCommandLineInfoEx::ParseCommandLine(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i)
    if (argv[i]) args.emplace_back(argv[i]);
  ParseCommandLine(args);
}
