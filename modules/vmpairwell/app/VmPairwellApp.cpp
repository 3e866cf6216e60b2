#include "VmPairwellApp.h"

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QApplication>
#include <QDesktopServices>
#include <QFileInfo>
#include <QMessageBox>
#include <QSocketNotifier>
#include <QThread>
#include <QUrl>

#include "CLogFile.h"
#include "DlgPairwell.h"
#include "GlobalObjects.h"
#include "MapiNotificationPump.h"
#include "SingleInstance.h"
#include "SyncEngineHost.h"
#include "TrayIcon.h"
#include "VmExceptionText.h"
#include "VmHelpers.h"
#include "VmMAPIModule.h"
#include "winsock.h"
#include "winsys.h"

namespace {

int g_signalPipe[2] = {-1, -1};

void OnSignal(int) {
  char c = 1;
  if (g_signalPipe[1] >= 0) {
    ssize_t n = ::write(g_signalPipe[1], &c, 1);
    (void)n;
  }
}

bool IsHeadless() {
  QString platform = QGuiApplication::platformName();
  return platform == "offscreen" || platform == "minimal";
}

// Runs fn on the UI thread and hands back its result; worker threads (a
// partner's proposal asks the user from a reading thread) wait for it.
template <class R>
R OnUiThread(const std::function<R()>& fn) {
  QCoreApplication* app = QCoreApplication::instance();
  if (!app || QThread::currentThread() == app->thread()) return fn();
  R result{};
  QMetaObject::invokeMethod(app, [&] { result = fn(); }, Qt::BlockingQueuedConnection);
  return result;
}

int ShowQtMessageBox(const std::string& text, const std::string& caption, UINT type) {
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
  if (type & (MB_TOPMOST | MB_SYSTEMMODAL)) box.setWindowFlags(box.windowFlags() | Qt::WindowStaysOnTopHint);
  switch (type & 0x0F) {
    case MB_OKCANCEL: box.setStandardButtons(QMessageBox::Ok | QMessageBox::Cancel); break;
    case MB_YESNO: box.setStandardButtons(QMessageBox::Yes | QMessageBox::No); break;
    case MB_YESNOCANCEL: box.setStandardButtons(QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel); break;
    case MB_RETRYCANCEL: box.setStandardButtons(QMessageBox::Retry | QMessageBox::Cancel); break;
    default: box.setStandardButtons(QMessageBox::Ok); break;
  }
  // The second button as the default: Enter answers No (or Cancel).
  if (type & MB_DEFBUTTON2) {
    const UINT kind = type & 0x0F;
    box.setDefaultButton(kind == MB_YESNO || kind == MB_YESNOCANCEL ? QMessageBox::No : QMessageBox::Cancel);
  }
  if (type & MB_SETFOREGROUND) {
    box.show();
    box.raise();
    box.activateWindow();
  }
  switch (box.exec()) {
    case QMessageBox::Ok: return IDOK;
    case QMessageBox::Cancel: return IDCANCEL;
    case QMessageBox::Yes: return IDYES;
    case QMessageBox::No: return IDNO;
    case QMessageBox::Retry: return IDRETRY;
    default: return (type & 0x0F) == MB_YESNO ? IDNO : IDCANCEL;
  }
}

}  // namespace

CVmPairwellApp::CVmPairwellApp() = default;

CVmPairwellApp::~CVmPairwellApp() {
  if (m_dialog) ExitInstance();
}

void CVmPairwellApp::InstallPlatformHandlers() {
  if (IsHeadless()) return;
  Platform::SetMessageBoxHandler([](HWND, const std::string& text, const std::string& caption, UINT type) {
    return OnUiThread<int>([&] { return ShowQtMessageBox(text, caption, type); });
  });
  Platform::SetShellOpenHandler([](const std::string& operation, const std::string& file, const std::string&) {
    if (!operation.empty() && operation != "open") return false;
    return OnUiThread<bool>([&] {
      QUrl url = QFileInfo(QString::fromStdString(file)).isAbsolute() ? QUrl::fromLocalFile(QString::fromStdString(file))
                                                                       : QUrl(QString::fromStdString(file));
      // Only files and web addresses are opened.
      if (!url.isLocalFile() && url.scheme() != "http" && url.scheme() != "https") return false;
      return QDesktopServices::openUrl(url);
    });
  });
}

void CVmPairwellApp::InstallQuitSignals() {
  if (m_signalNotifier) return;
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, g_signalPipe) != 0) return;
  m_signalNotifier = new QSocketNotifier(g_signalPipe[0], QSocketNotifier::Read, this);
  connect(m_signalNotifier, &QSocketNotifier::activated, this, &CVmPairwellApp::OnQuitSignal);
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGHUP, &sa, nullptr);
}

void CVmPairwellApp::OnQuitSignal() {
  char buf[16];
  ssize_t n = ::read(g_signalPipe[0], buf, sizeof(buf));
  (void)n;
  if (m_dialog)
    m_dialog->OnExit();
  else
    QCoreApplication::exit(0);
}

Error::IVmLogFile* CVmPairwellApp::GetLog() {
  try {
    return &Patterns::CMeyersSingletonT<CLogFile>::Instance();
  } catch (...) {
    return nullptr;
  }
}

std::shared_ptr<CDlgPairwell> CVmPairwellApp::CreateMainDialog() {
  // The engine over this computer's MAPI store with the settings file; the
  // window shares it and starts it when it is created.
  CSettingsPtr settings(new CSettings);
  settings->Load();
  return std::make_shared<CDlgPairwell>(std::make_shared<Sync::CSyncEngineHost>(settings, IMessageStorePtr()));
}

void CVmPairwellApp::OnActivationRequested() {
  if (!m_dialog || m_dialog->IsDestroyed()) return;
  m_dialog->show();
  m_dialog->raise();
  m_dialog->activateWindow();
  if (Error::IVmLogFile* log = GetLog()) log->LogInfo(std::string("CVmPairwellApp - another start brought the window to the front"));
}

bool CVmPairwellApp::InitInstance(int argc, char** argv) {
  // One copy per user and computer: a later start shows the running copy's
  // window and ends quietly, before anything is created or logged.
  m_instance = std::make_unique<CSingleInstance>();
  if (!m_instance->Acquire()) return false;
  connect(m_instance.get(), &CSingleInstance::activationRequested, this, &CVmPairwellApp::OnActivationRequested);

  std::string failure;
  try {
    Patterns::CMeyersSingletonT<CLogFile>::Instance().OpenManaged();
    QCoreApplication::setApplicationName(kProductTitle);
    QCoreApplication::setOrganizationName(kMakerName);

    WSADATA data;
    int rc = WSAStartup(MAKEWORD(2, 0), &data);
    if (rc != 0)
      throw Error::VmExceptionText(FormatStr("Failed to initialize winsock2 library. Error code: %x", rc), "VmPairwell",
                                   "CVmPairwellApp::InitInstance", __LINE__);
    m_winsock = true;

    // MAPI belongs to this (the UI) thread; its notifications are dispatched
    // here when the library wakes the pump.
    VmMAPIModule::Instance().MAPIInitialize(nullptr);
    m_mapiPump = std::make_unique<CMapiNotificationPump>();
    m_mapiPump->Install();

    CGlobalObjects& globals = CGlobalObjects::Instance();
    globals.GetToolbarRenderer()->Load();
    // The thread belongs to the process and may outlive this object: it
    // reports to the program's own log file.
    globals.GetNetworkEnumThread()->SetLog(CVmPairwellApp::GetLog());
    globals.GetNetworkEnumThread()->Start(0);
    globals.GetNetworkEnumThread()->Resume();

    m_cmdInfo.ParseCommandLine(argc, argv);

    m_dialog = CreateMainDialog();
    m_dialog->OnInitDialog();
    // A quit signal while the first-run wizard was open: the message loop
    // has been told to end already, so it must not start.
    if (m_dialog->IsExitRequested()) return false;
    if (!m_cmdInfo.m_silent) {
      m_dialog->show();
      m_dialog->raise();
      m_dialog->activateWindow();
    } else if (!IsHeadless() && !CTrayIcon::IsAvailable()) {
      // Started minimised on a desktop where no tray can hold it: the task
      // bar does. (Without a display there is nobody to show it to.)
      m_dialog->showMinimized();
    }
    return true;
  } catch (const Error::VmException& e) {
    e.ShowMessageBox(Error::VmException::kDefaultBoxFlags);
    failure = e.GetText();
  } catch (const std::exception& e) {
    MessageBoxA(nullptr, Platform::LoadResString(129).c_str(), kProductTitle, MB_ICONERROR | MB_OK);
    failure = Platform::LoadResString(129);
  } catch (...) {
    MessageBoxA(nullptr, Platform::LoadResString(129).c_str(), kProductTitle, MB_ICONERROR | MB_OK);
    failure = Platform::LoadResString(129);
  }
  if (Error::IVmLogFile* log = GetLog()) log->LogError(FormatStr("Failed to start application - %s", failure.c_str()));
  return false;
}

int CVmPairwellApp::ExitInstance() {
  if (m_dialog) {
    m_dialog->DestroyWindow();
    m_dialog.reset();
  }
  if (m_mapiPump) {
    m_mapiPump->Uninstall();
    m_mapiPump.reset();
  }
  if (m_winsock) {
    WSACleanup();
    m_winsock = false;
  }
  m_instance.reset();
  return 0;
}
