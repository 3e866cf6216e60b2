// vmsync_peer: one simulated computer for the two-process tests. It runs with
// the HOME, XDG folders and COMPUTERNAME that its caller gives it, opens the
// real message store over the MAPI layer and either serves its partner or
// runs one synchronisation against it.
//
//   vmsync_peer serve PROFILE
//       listens on a free port, prints "PORT <n>", serves until stdin closes
//   vmsync_peer folders PROFILE
//       prints "<kind> <entry id>" for Calendar, Contacts and Notes
//   vmsync_peer sync PROFILE HOST PORT REMOTEPROFILE LOCALID=REMOTEID...
//       runs one synchronisation; the pairs make the partnership the first
//       time, later runs use the saved one. Exit 0 when nothing was logged as
//       an error.
//
// The window stand-in accepts every partnership the way the main window does.
#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>
#include <vector>

#include "EngineTestSupport.h"
#include "FolderKind.h"
#include "MessageStore.h"
#include "NotificationSenders.h"
#include "Synchronizer.h"
#include "SynchronizerContext.h"
#include "VmMAPIDllProxy.h"
#include "VmMAPIModule.h"
#include "winsys.h"

namespace {

class CStderrLog : public Error::IVmLogFile {
 public:
  bool LogInfo(UINT) override { return true; }
  bool LogInfo(const std::string& text) override {
    std::lock_guard<std::mutex> lock(m_lock);
    std::fprintf(stderr, "[%s] %s\n", m_name.c_str(), text.c_str());
    return true;
  }
  bool LogError(UINT) override { return true; }
  bool LogError(const std::string& text) override {
    std::lock_guard<std::mutex> lock(m_lock);
    std::fprintf(stderr, "[%s] ERROR %s\n", m_name.c_str(), text.c_str());
    ++m_errors;
    return true;
  }
  int Errors() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_errors;
  }
  std::string m_name;

 private:
  std::mutex m_lock;
  int m_errors = 0;
};

bool RegisterMapiLibrary() {
  HKEY key = nullptr;
  if (RegCreateKeyExA(HKEY_CURRENT_USER, kVmMAPILibraryKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr) !=
      ERROR_SUCCESS)
    return false;
  std::string path = PWMAPI_LIBRARY;
  LONG rc = RegSetValueExA(key, kVmMAPILibraryValue, 0, REG_SZ, reinterpret_cast<const BYTE*>(path.c_str()),
                           static_cast<DWORD>(path.size() + 1));
  RegCloseKey(key);
  return rc == ERROR_SUCCESS;
}

int Usage() {
  std::fprintf(stderr,
               "usage: vmsync_peer serve PROFILE | folders PROFILE |\n"
               "       sync PROFILE HOST PORT REMOTEPROFILE LOCALID=REMOTEID...\n");
  return 1;
}

int Run(const std::vector<std::string>& args, CStderrLog& log) {
  const std::string& mode = args[0];
  const std::string& profile = args[1];
  CMessageStorePtr store(new CMessageStore());
  CSettingsPtr settings(new CSettings());
  settings->Load();
  CTestWindow window(settings);
  Sync::CSynchronizerContextPtr context(
      new Sync::CSynchronizerContext(&window, settings, IMessageStorePtr(store.Get())));
  context->SetLog(&log);

  if (mode == "folders") {
    const std::pair<const char*, uint32_t> kinds[] = {
        {"Calendar", FolderKindCalendar}, {"Contacts", FolderKindContacts}, {"Notes", FolderKindNotes}};
    for (const auto& kind : kinds)
      std::printf("%s %s\n", kind.first, store->GetDefaultFolderEntryId(profile, kind.second).c_str());
    return 0;
  }

  if (mode == "serve") {
    // The partner logs on before it answers, as the running program does.
    store->GetFoldersTree(profile);
    CListeningThreadPtr listener(new CListeningThread(0, ISynchronizerContextPtr(context.Get())));
    if (!listener->StartThread()) return 2;
    for (int i = 0; i < 500 && listener->GetBoundPort() == 0; ++i) Sleep(20);
    if (listener->GetBoundPort() == 0) return 2;
    std::printf("PORT %d\n", listener->GetBoundPort());
    std::fflush(stdout);
    std::string line;
    while (std::getline(std::cin, line) && line != "stop") {
    }
    listener->StopThread(10000);
    context->StopServices();
    return log.Errors() == 0 ? 0 : 3;
  }

  if (mode == "sync" && args.size() >= 5) {
    CSynchroGroupPtr group = settings->GetActiveSynchroGroup();
    if (!group) {
      std::vector<std::pair<std::string, std::string>> pairs;
      for (size_t i = 5; i < args.size(); ++i) {
        size_t eq = args[i].find('=');
        if (eq == std::string::npos) return Usage();
        pairs.emplace_back(args[i].substr(0, eq), args[i].substr(eq + 1));
      }
      group = MakeGroup(args[2], profile, args[4], pairs, FirstSyncKeepBoth);
      settings->SetActiveSynchroGroup(group);
      if (!settings->Save()) return 2;
    }
    CSynchronizer(ISynchronizerContextPtr(context.Get()), group, std::stoi(args[3])).Proceed();
    settings->Save();
    return log.Errors() == 0 ? 0 : 3;
  }
  return Usage();
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() < 2) return Usage();
  CStderrLog log;
  char name[256] = {};
  DWORD size = sizeof name;
  GetComputerNameA(name, &size);
  log.m_name = name;
  if (!RegisterMapiLibrary()) return 2;
  if (FAILED(VmMAPIModule::Instance().MAPIInitialize(nullptr))) return 2;
  int rc;
  try {
    rc = Run(args, log);
  } catch (...) {
    std::fprintf(stderr, "[%s] unhandled exception\n", name);
    rc = 2;
  }
  VmMAPIModule::Instance().MAPIUninitialize();
  return rc;
}
