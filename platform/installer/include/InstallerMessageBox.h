// The message boxes of the setup and installer programs: real dialogs when a
// display is there, the system layer's headless answer otherwise. Header
// only, so the installer library itself stays free of the toolkit; the
// programs that include it link Qt Widgets.
#pragma once

#include <QApplication>
#include <QMessageBox>
#include <QString>
#include <cstdlib>
#include <memory>

#include "winsys.h"

namespace Installer {

// Keep the returned application alive while boxes may be shown.
inline std::unique_ptr<QApplication> InstallMessageBoxHandler(int& argc, char** argv) {
  const char* x11 = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  if (!(x11 && *x11) && !(wayland && *wayland)) return nullptr;
  auto app = std::make_unique<QApplication>(argc, argv);
  Platform::SetMessageBoxHandler([](HWND, const std::string& text, const std::string& caption, UINT type) {
    QMessageBox box;
    box.setWindowTitle(QString::fromStdString(caption));
    box.setText(QString::fromStdString(text));
    switch (type & 0xF0) {
      case MB_ICONERROR: box.setIcon(QMessageBox::Critical); break;
      case MB_ICONWARNING: box.setIcon(QMessageBox::Warning); break;
      case MB_ICONINFORMATION: box.setIcon(QMessageBox::Information); break;
      case MB_ICONQUESTION: box.setIcon(QMessageBox::Question); break;
      default: break;
    }
    if (type & MB_TOPMOST) box.setWindowFlags(box.windowFlags() | Qt::WindowStaysOnTopHint);
    // These programs only ask with OK.
    box.setStandardButtons(QMessageBox::Ok);
    box.exec();
    return IDOK;
  });
  return app;
}

}  // namespace Installer
