// pairwell-msiexec: the installer program. "/i <package> [PROPERTY=VALUE]..."
// installs or repairs a package; the exit status is ExitStatusOf(result).
#include <cstdio>
#include <string>
#include <vector>

#include "InstallerMessageBox.h"
#include "InstallerPackage.h"
#include "winsys.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  auto ui = Installer::InstallMessageBoxHandler(argc, argv);
  Installer::InstallRequest request;
  std::string message;
  int result = Installer::ParseInstallerArguments(args, request, &message);
  if (result == Installer::kInstallSuccess) result = Installer::InstallPackage(request, &message);
  if (result == Installer::kInstallSuccess) {
    std::printf("%s\n", message.c_str());
  } else {
    MessageBoxA(nullptr, message.c_str(), "Pairwell Installer", MB_OK | MB_ICONERROR);
  }
  return Installer::ExitStatusOf(result);
}
