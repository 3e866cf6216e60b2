/*
 * Sets up the surroundings of the wizard tests and plays the other computer. The environment's
 * SetUp runs once before the tests and fills the shared home path and message store, which
 * MakeSettings and MakeContext then rely on. The fake partner serves one connection at a time on
 * its own thread and looks at its mode to decide whether to answer, stay silent or hold the
 * connection open. The recorder and the modal answerer stand in for the user, so a message box or
 * dialog doesn't stop a test.
 */
#include "WizardFixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QTimer>
#include <cstdlib>

#include "DlgOfflineModeWarning.h"
#include "MapiTesting.h"
#include "NotificationSenders.h"
#include "PairwellWizardBase.h"
#include "Notifs.h"
#include "SocketReader.h"
#include "SocketWriter.h"
#include "TestHome.h"
#include "VmMAPIDllProxy.h"
#include "VmMAPIModule.h"
#include "winsys.h"

namespace {
std::string g_home;
CMessageStorePtr g_store;
QApplication* g_app = nullptr;

// Replies that carry another computer's name.
template <class Base>
class CNamed : public Base {
 public:
  explicit CNamed(const std::string& name) { this->m_computerName = name; }
  // Passes the remaining arguments to the reply's own constructor. The name is set in the body
  // because m_computerName belongs to the base class and can't be initialised in this class's
  // list.
  template <class... A>
  CNamed(const std::string& name, A&&... a) : Base(std::forward<A>(a)...) {
    this->m_computerName = name;
  }
};
}  // namespace

void WizardEnvironment::SetUp() {
  // Comes first because the paths of both stores below, and later those of the settings files, are
  // built from it.
  g_home = Testing::MakeTestHome("vmwizard-test");
  ASSERT_FALSE(g_home.empty());
  // The own-machine checks depend on this name: a partner that calls itself "this-pc" or "This-PC"
  // is taken for this computer.
  setenv("COMPUTERNAME", "THIS-PC", 1);
  // A platform that is already set in the environment is kept, so the tests can also be run on a
  // visible display.
  if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  // QApplication keeps references to argc and argv for as long as it lives, so they are static and
  // not locals of SetUp.
  static int argc = 1;
  static char name[] = "vmwizard_pages_tests";
  static char* argv[] = {name, nullptr};
  g_app = new QApplication(argc, argv);
  Testing::RegisterMapiLibrary(PWMAPI_LIBRARY);
  ASSERT_EQ(S_OK, VmMAPIModule::Instance().MAPIInitialize(nullptr));
  Testing::AddProfileWithStores("Work", {{g_home + "/work.db", "Personal Folders"}});
  Testing::AddProfileWithStores("Home", {{g_home + "/home.db", "Personal Folders"}});
  Testing::SetDefaultProfile("Work");
  g_store = CMessageStorePtr(new CMessageStore());
}

void WizardEnvironment::TearDown() {
  // The store is let go first, then the application; the folder with the database files is removed
  // last.
  g_store = nullptr;
  delete g_app;
  g_app = nullptr;
  Testing::RemoveTestHome(g_home);
}

std::string WizardEnvironment::Home() { return g_home; }
CMessageStorePtr WizardEnvironment::Store() { return g_store; }

CFolderDescNodePtr PartnerTree() {
  // The root has to be a CFolderDescTree and not a plain node, because Serve casts the partner's
  // tree to that type when it replies.
  CFolderDescNodePtr root(new CFolderDescTree());
  auto add = [](const CFolderDescNodePtr& parent, const std::string& id, const std::string& name, int32_t kind) {
    CFolderDescNodePtr node(new CFolderDescNode(CFolderDescPtr(new CFolderDesc(id, name, false, kind))));
    parent->AddChild(node);
    return node;
  };
  add(root, "R01", "Posteingang", 0x10101);
  add(root, "R02", "Sent Items", 0x10401);
  add(root, "R03", "Drafts", 0x11001);
  CFolderDescNodePtr cal = add(root, "R04", "Calendar", 0x10010);
  add(cal, "R05", "Team", 0x10);
  add(root, "R06", "Contacts", 0x10008);
  add(root, "R07", "Tasks", 0x10002);
  add(root, "R08", "Journal", 0x10004);
  add(root, "R09", "Notes", 0x10020);
  add(root, "R10", "Recipes", 0x1);
  return root;
}

CFakePartner::CFakePartner() : tree(PartnerTree()) {
  m_listen = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system pick a free port; getsockname below reads back which one it was.
  a.sin_port = 0;
  bind(m_listen, reinterpret_cast<sockaddr*>(&a), sizeof a);
  listen(m_listen, 8);
  socklen_t len = sizeof a;
  getsockname(m_listen, reinterpret_cast<sockaddr*>(&a), &len);
  m_port = ntohs(a.sin_port);
  // Started last, when the socket is listening and the port is known, since Serve uses the socket
  // at once.
  m_thread = std::thread([this] { Serve(); });
}

CFakePartner::~CFakePartner() {
  // The thread is stopped and joined before a socket is closed, because Serve works on m_listen
  // and m_held without a lock.
  m_stop = true;
  m_thread.join();
  for (int s : m_held) close(s);
  close(m_listen);
}

std::vector<long> CFakePartner::Requests() {
  // The serving thread appends to this list, so the copy is made under the lock.
  std::lock_guard<std::mutex> l(m_lock);
  return m_requests;
}

std::vector<std::string> CFakePartner::TreeProfiles() {
  std::lock_guard<std::mutex> l(m_lock);
  return m_treeProfiles;
}

void CFakePartner::Serve() {
  while (!m_stop) {
    // Held connections end once the partner is no longer hanging.
    if (mode != Hang && mode != HangAfterEcho) {
      for (int held : m_held) close(held);
      m_held.clear();
    }
    pollfd p{m_listen, POLLIN, 0};
    // The wait ends after 50 ms without a connection, so a stop or a change of mode is noticed
    // even when nobody connects.
    if (poll(&p, 1, 50) <= 0) continue;
    int s = accept(m_listen, nullptr, nullptr);
    if (s < 0) continue;
    if (mode == Hang) {
      // The request isn't read or recorded here; the client sees an open connection on which
      // nothing arrives.
      m_held.push_back(s);
      continue;
    }
    // A failed read or write ends this connection only. An exception leaving the thread function
    // would end the whole test program.
    try {
      Notifs::CNotifPtr request;
      Net::CSocketReader(s, true, nullptr, 5).ReadNotif<Notifs::CNotifFactory>(request);
      // Held before it is recorded, so a request kept waiting in this mode does not show up in
      // Requests().
      if (request && mode == HangAfterEcho && request->GetType() != Notifs::CNotifEcho::TypeId) {
        m_held.push_back(s);
        continue;
      }
      if (request) {
        {
          // Silent mode records the request too and just sends no reply. The lock is released
          // before the reply is written.
          std::lock_guard<std::mutex> l(m_lock);
          m_requests.push_back(request->GetType());
          if (auto* t = dynamic_cast<Notifs::CNotifGetFoldersTree*>(request.Get()))
            m_treeProfiles.push_back(t->GetProfile());
        }
        Notifs::CNotifPtr reply;
        // The profile list goes out whatever was asked, which makes it the wrong answer to an
        // echo.
        if (mode == WrongReply) {
          reply = new CNamed<Notifs::CNotifEnumProfilesResponse>(computerName, profiles, defaultProfile);
        } else if (mode == Normal || mode == HangAfterEcho) {
          switch (request->GetType()) {
            case Notifs::CNotifEcho::TypeId:
              reply = new CNamed<Notifs::CNotifHandshake>(computerName);
              break;
            case Notifs::CNotifEnumProfiles::TypeId:
              reply = new CNamed<Notifs::CNotifEnumProfilesResponse>(computerName, profiles, defaultProfile);
              break;
            case Notifs::CNotifGetFoldersTree::TypeId:
              reply = new CNamed<Notifs::CNotifGetFoldersTreeResponse>(
                  computerName, CRefCountPtr<CFolderDescTree>(static_cast<CFolderDescTree*>(tree.Get())));
              break;
            default:
              break;
          }
        }
        if (reply) Net::CSocketWriter(s).WriteNotif(*reply);
      }
    } catch (...) {
    }
    close(s);
  }
}

CMessageBoxRecorder::CMessageBoxRecorder() {
  Platform::SetMessageBoxHandler([this](HWND, const std::string& text, const std::string&, UINT type) {
    texts.push_back(text);
    types.push_back(type);
    return IDOK;
  });
}

CMessageBoxRecorder::~CMessageBoxRecorder() { Platform::SetMessageBoxHandler(Platform::MessageBoxHandler()); }

// The timer fires inside the dialog's own event loop, so this object has to exist before the call
// that opens the dialog; that call doesn't return until the dialog is answered.
CModalAnswerer::CModalAnswerer(bool accept) : m_accept(accept), m_timer(new QTimer()) {
  m_timer->setInterval(20);
  QObject::connect(m_timer, &QTimer::timeout, [this] {
    // The wizard under test is modal too; only the dialogs it opens are answered.
    auto* dlg = qobject_cast<QDialog*>(QApplication::activeModalWidget());
    if (dlg && !qobject_cast<CPairwellWizardBase*>(dlg)) {
      ++shown;
      lastClass = dlg->metaObject()->className();
      lastParent = dlg->parentWidget();
      if (auto* notice = qobject_cast<CDlgOfflineModeWarning*>(dlg)) lastText = notice->Text()->text().toStdString();
      if (m_accept) dlg->accept();
      else dlg->reject();
    }
  });
  m_timer->start();
}

CModalAnswerer::~CModalAnswerer() { delete m_timer; }

CSettingsPtr MakeSettings(int port) {
  // Gives each settings object its own file, settings-1.dat, settings-2.dat and so on, so that one
  // test doesn't load what another has saved.
  static int counter = 0;
  CSettingsPtr settings(new CSettings(g_home + "/settings-" + std::to_string(++counter) + ".dat"));
  settings->SetListeningPort(port);
  return settings;
}

Sync::CSynchronizerContextPtr MakeContext(const CSettingsPtr& settings) {
  Sync::CSynchronizerContextPtr context(new Sync::CSynchronizerContext(nullptr, settings, IMessageStorePtr(g_store.Get())));
  context->DisableLog();
  return context;
}

// The initialiser registers the environment before main runs; Google Test takes ownership of the
// object and deletes it.
const auto* const g_env = ::testing::AddGlobalTestEnvironment(new WizardEnvironment);
