// Starting the installer program: the command line of a shell-open request
// becomes an argument vector, and the program is spawned without a shell.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace Installer {

// The program name a shell-open request names the installer by.
extern const char kInstallerCommand[];  // "msiexec.exe"

// Splits a command line the way the platform's programs read theirs: blanks
// and tabs separate arguments, double quotes group them, 2n backslashes
// before a quote give n backslashes, 2n+1 give n and a literal quote, other
// backslashes are taken as they are.
std::vector<std::string> SplitCommandLine(const std::string& text);
// The opposite: one argument quoted so that SplitCommandLine gives it back.
std::string QuoteArgument(const std::string& argument);

// $PAIRWELL_MSIEXEC when set (absolute); else "pairwell-msiexec" beside the
// running program.
std::string InstallerProgramPath();

// Spawns the installer program with the arguments (argv[0] is the program);
// returns the process id, -1 on failure. The caller decides whether to wait.
pid_t StartInstaller(const std::vector<std::string>& args);

// True for a file the installer handles when it is opened: an installer
// package (".msi", any case).
bool IsPackageFile(const std::string& file);

using InstallerStarter = std::function<bool(const std::vector<std::string>& args)>;

// A shell-open request the installer answers: the file "msiexec.exe" runs
// the installer with the split parameters; a package file runs it with
// "/i <package>". False (nothing started) for anything else.
bool ShellOpen(const std::string& operation, const std::string& file, const std::string& parameters,
               const InstallerStarter& start = {});

// Makes shell-open requests of this process reach the installer.
void InstallShellOpenHandler();

}  // namespace Installer
