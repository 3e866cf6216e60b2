// VmPairwell: the program's entry point.
#include <QApplication>

#include "VmFreedMemory.h"
#include "VmPairwellApp.h"

int main(int argc, char** argv) {
  VmFreedMemory::SetThresholds();
  QApplication app(argc, argv);
  // The window closes into the tray; only Exit ends the program.
  QApplication::setQuitOnLastWindowClosed(false);
  CVmPairwellApp::InstallPlatformHandlers();
  int code = 0;
  {
    CVmPairwellApp theApp;
    theApp.InstallQuitSignals();
    if (theApp.InitInstance(argc, argv)) code = app.exec();
    int exitCode = theApp.ExitInstance();
    if (code == 0) code = exitCode;
  }
  return code;
}
