/*
 * Turns shell "open" requests for msiexec.exe or an .msi file into a run of the separate installer
 * program. InstallShellOpenHandler registers ShellOpen with the platform layer; ShellOpen builds
 * an argument list, using SplitCommandLine on the parameter string, and hands it to a starter. The
 * default starter spawns the program and does not wait for its end, so true means started, not
 * installed. QuoteArgument writes an argument in the form that SplitCommandLine reads back.
 */
#include "InstallerLauncher.h"

#include <spawn.h>
#include <strings.h>
#include <sys/wait.h>

#include <cstdlib>
#include <thread>

#include "winsys.h"

extern char** environ;

namespace Installer {

const char kInstallerCommand[] = "msiexec.exe";

std::vector<std::string> SplitCommandLine(const std::string& text) {
  std::vector<std::string> args;
  std::string current;
  bool inArgument = false;
  bool quoted = false;
  size_t i = 0;
  while (i < text.size()) {
    char c = text[i];
    if (c == '\\') {
      size_t n = 0;
      while (i < text.size() && text[i] == '\\') {
        ++n;
        ++i;
      }
      // Backslashes count only before a quote: an even run is halved and the quote still opens or
      // closes, an odd run is halved and the quote is literal. Three backslashes and a quote give
      // one backslash and a quote; C:\dir is unchanged.
      if (i < text.size() && text[i] == '"') {
        current.append(n / 2, '\\');
        if (n % 2) {
          current.push_back('"');
          ++i;
        }
      } else {
        current.append(n, '\\');
      }
      inArgument = true;
      continue;
    }
    if (c == '"') {
      // Inside quotes, a doubled quote is a literal one.
      if (quoted && i + 1 < text.size() && text[i + 1] == '"') {
        current.push_back('"');
        i += 2;
        continue;
      }
      quoted = !quoted;
      // A pair of quotes with nothing between them still makes an argument, an empty one.
      inArgument = true;
      ++i;
      continue;
    }
    if ((c == ' ' || c == '\t') && !quoted) {
      if (inArgument) args.push_back(current);
      current.clear();
      inArgument = false;
      ++i;
      continue;
    }
    current.push_back(c);
    inArgument = true;
    ++i;
  }
  if (inArgument) args.push_back(current);
  return args;
}

std::string QuoteArgument(const std::string& argument) {
  std::string out = "\"";
  size_t backslashes = 0;
  for (char c : argument) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      out.append(backslashes * 2 + 1, '\\');
    } else {
      out.append(backslashes, '\\');
    }
    backslashes = 0;
    out.push_back(c);
  }
  out.append(backslashes * 2, '\\');
  out.push_back('"');
  return out;
}

std::string InstallerProgramPath() {
  const char* env = std::getenv("PAIRWELL_MSIEXEC");
  if (env && env[0] == '/') return env;
  std::string self = Platform::ModuleFileName();
  size_t slash = self.rfind('/');
  // Without a folder the bare name is taken from the current directory, as posix_spawn does not
  // search PATH.
  return (slash == std::string::npos ? std::string() : self.substr(0, slash + 1)) + "pairwell-msiexec";
}

pid_t StartInstaller(const std::vector<std::string>& args) {
  std::string program = InstallerProgramPath();
  std::vector<std::string> copy;
  copy.reserve(args.size() + 1);
  copy.push_back(program);
  copy.insert(copy.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // These pointers lead into the strings of copy, which must stay unchanged until the spawn
  // returns.
  for (std::string& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return -1;
  return pid;
}

bool IsPackageFile(const std::string& file) {
  return file.size() > 4 && strcasecmp(file.c_str() + file.size() - 4, ".msi") == 0;
}

bool ShellOpen(const std::string& operation, const std::string& file, const std::string& parameters,
               const InstallerStarter& start) {
  // An empty operation counts as "open"; another verb is declined with false.
  if (!operation.empty() && strcasecmp(operation.c_str(), "open") != 0) return false;
  InstallerStarter starter = start ? start : [](const std::vector<std::string>& args) {
    pid_t pid = StartInstaller(args);
    if (pid <= 0) return false;
    // Nobody waits for the installer; reap it aside so it leaves no zombie.
    std::thread([pid] {
      int status = 0;
      waitpid(pid, &status, 0);
    }).detach();
    return true;
  };
  if (strcasecmp(file.c_str(), kInstallerCommand) == 0) return starter(SplitCommandLine(parameters));
  if (IsPackageFile(file)) {
    std::vector<std::string> args = {"/i", file};
    for (std::string& extra : SplitCommandLine(parameters)) args.push_back(extra);
    return starter(args);
  }
  return false;
}

void InstallShellOpenHandler() {
  Platform::SetShellOpenHandler([](const std::string& operation, const std::string& file,
                                   const std::string& parameters) {
    return ShellOpen(operation, file, parameters);
  });
}

}  // namespace Installer
