// The program's application object: the road every start takes (one copy per
// user and computer, the log, the network and MAPI libraries, the shared
// objects, the command line, the main window) and the way back at exit.
#pragma once

#include <QObject>
#include <memory>
#include <string>

#include "CommandLineInfoEx.h"
#include "IVmLogFile.h"

class CDlgPairwell;
class CMapiNotificationPump;
class CSingleInstance;
class QSocketNotifier;

class CVmPairwellApp : public QObject {
  Q_OBJECT
 public:
  static constexpr char kProductTitle[] = "Velmora Pairwell";
  static constexpr char kMakerName[] = "Velmora";

  CVmPairwellApp();
  ~CVmPairwellApp() override;

  // True keeps the message loop running; false ends the process (ExitInstance
  // still runs). Needs a QApplication.
  bool InitInstance(int argc, char** argv);
  // Undoes the start; returns the exit code.
  int ExitInstance();

  // Shows message boxes and opens files and addresses with Qt. On a headless
  // platform (offscreen, minimal) the system layer's default answers stay.
  static void InstallPlatformHandlers();
  // SIGTERM, SIGINT and SIGHUP end the program as the Exit command does.
  void InstallQuitSignals();

  CDlgPairwell* GetMainDialog() const { return m_dialog.get(); }
  const CCommandLineInfoEx& GetCommandLine() const { return m_cmdInfo; }
  CSingleInstance* GetSingleInstance() const { return m_instance.get(); }

 protected:
  // Builds the engine host (the settings, the context and the threads) and
  // the main dialog that shows it.
  virtual std::shared_ptr<CDlgPairwell> CreateMainDialog();
  // The log that start-up failures go to.
  virtual Error::IVmLogFile* GetLog();
  // Brings the main window to the front for a later start.
  void OnActivationRequested();

 private:
  void OnQuitSignal();

  CCommandLineInfoEx m_cmdInfo;
  std::unique_ptr<CSingleInstance> m_instance;
  std::unique_ptr<CMapiNotificationPump> m_mapiPump;
  std::shared_ptr<CDlgPairwell> m_dialog;
  QSocketNotifier* m_signalNotifier = nullptr;
  bool m_winsock = false;
};
