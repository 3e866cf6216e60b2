// Entry of the setup program: the installer answers the program's
// shell-open requests, then the application object runs its road.
#include "CPairwellSetupBootENApp.h"
#include "InstallerLauncher.h"

int main() {
  Installer::InstallShellOpenHandler();
  theApp.InitInstance();
  return 0;
}
