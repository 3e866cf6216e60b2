// Entry of the setup program: message boxes become dialogs when there is a
// display, the installer answers the program's shell-open requests, then the
// application object runs its road. The exit code is the road's outcome: 0
// only when the product was installed or repaired.
#include <sys/wait.h>

#include <cerrno>

#include "CPairwellSetupBootENApp.h"
#include "InstallerLauncher.h"
#include "InstallerMessageBox.h"

namespace {
// Runs the installer to its end: whether it installed anything is known
// only then, and the setup program reports it.
bool RunInstallerToItsEnd(const std::vector<std::string>& args) {
  pid_t pid = Installer::StartInstaller(args);
  if (pid <= 0) return false;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}
}  // namespace

int main(int argc, char** argv) {
  auto ui = Installer::InstallMessageBoxHandler(argc, argv);
  Platform::SetShellOpenHandler([](const std::string& operation, const std::string& file,
                                   const std::string& parameters) {
    return Installer::ShellOpen(operation, file, parameters, RunInstallerToItsEnd);
  });
  theApp.InitInstance();
  return theApp.GetOutcome();
}
