// Entry of the setup program: message boxes become dialogs when there is a
// display, the installer answers the program's shell-open requests, then the
// application object runs its road.
#include "CPairwellSetupBootENApp.h"
#include "InstallerLauncher.h"
#include "InstallerMessageBox.h"

int main(int argc, char** argv) {
  auto ui = Installer::InstallMessageBoxHandler(argc, argv);
  Installer::InstallShellOpenHandler();
  theApp.InitInstance();
  return 0;
}
