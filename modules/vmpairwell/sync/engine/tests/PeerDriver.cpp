// vmsync_peer: one simulated computer for the two-process tests. It runs with
// the HOME, XDG folders and COMPUTERNAME that its caller gives it, opens the
// real message store over the MAPI layer and either serves its partner or
// runs one synchronisation against it.
//
//   vmsync_peer serve PROFILE
//       listens on a free port, prints "PORT <n>", serves until stdin closes
//   vmsync_peer show PROFILE ENTRYID
//       prints the item's recipients ("recipient <address>") and attachments
//       ("attachment <file name> <bytes> <content>"), which the store
//       editor's dump does not show
//   vmsync_peer folders PROFILE
//       prints "<kind> <entry id>" for Calendar, Contacts and Notes
//   vmsync_peer sync PROFILE HOST PORT REMOTEPROFILE LOCALID=REMOTEID[+]...
//       runs one synchronisation; the pairs make the partnership the first
//       time (a "+" includes the subfolders), later runs use the saved one.
//       Exit 0 when nothing was logged as an error.
//   vmsync_peer make-folders PROFILE PARENTID COUNT
//       makes COUNT subfolders "Sub <n>" in the folder (a wide tree)
//
// The engine is the program's engine host; its view accepts every
// partnership the partner proposes, as a user at the main window would.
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

// One table's rows with the given columns, each printed by the callback.
template <class Print>
bool PrintRows(IMAPITable* table, std::initializer_list<ULONG> tags, Print print) {
  if (!table) return false;
  std::vector<ULONG> buffer{static_cast<ULONG>(tags.size())};
  buffer.insert(buffer.end(), tags.begin(), tags.end());
  LPSRowSet rows = nullptr;
  if (FAILED(VmMAPIModule::Instance().HrQueryAllRows(table, reinterpret_cast<LPSPropTagArray>(buffer.data()), nullptr,
                                                     nullptr, 0, &rows)))
    return false;
  for (ULONG r = 0; r < rows->cRows; ++r) print(rows->aRow[r].lpProps);
  VmMAPIModule::Instance().FreeProws(rows);
  return true;
}

int ShowItem(CMessageStore& store, const std::string& profile, const std::string& entryIdText) {
  VmIMsgStore mdb = store.GetSessionCache()->GetSession(profile).GetStore();
  VmSBinary entryId;
  entryId.FromHexString(entryIdText.c_str());
  ULONG type = 0;
  LPUNKNOWN unknown = nullptr;
  if (FAILED(mdb.p->OpenEntry(entryId.cb, reinterpret_cast<LPENTRYID>(entryId.lpb), nullptr, MAPI_BEST_ACCESS, &type,
                              &unknown)) ||
      !unknown)
    return 2;
  CComPtr<IMessage> message;
  HRESULT hr = unknown->QueryInterface(IID_IMessage, reinterpret_cast<void**>(&message));
  unknown->Release();
  if (FAILED(hr) || !message) return 2;
  CComPtr<IMAPITable> recipients, attachments;
  if (FAILED(message->GetRecipientTable(0, &recipients))) return 2;
  PrintRows(recipients, {PR_EMAIL_ADDRESS_A}, [](LPSPropValue v) {
    std::printf("recipient %s\n", v[0].ulPropTag == PR_EMAIL_ADDRESS_A ? v[0].Value.lpszA : "?");
  });
  if (FAILED(message->GetAttachmentTable(0, &attachments))) return 2;
  bool ok = PrintRows(attachments, {PR_ATTACH_NUM, PR_ATTACH_LONG_FILENAME_A, PR_ATTACH_FILENAME_A}, [&](LPSPropValue v) {
    std::string name = v[1].ulPropTag == PR_ATTACH_LONG_FILENAME_A ? v[1].Value.lpszA
                       : v[2].ulPropTag == PR_ATTACH_FILENAME_A    ? v[2].Value.lpszA
                                                                   : "?";
    std::string content;
    CComPtr<IAttach> attach;
    if (v[0].ulPropTag == PR_ATTACH_NUM && SUCCEEDED(message->OpenAttach(v[0].Value.l, nullptr, 0, &attach))) {
      LPSPropValue data = nullptr;
      if (SUCCEEDED(VmMAPIModule::Instance().HrGetOneProp(attach, PR_ATTACH_DATA_BIN, &data)) && data) {
        content.assign(reinterpret_cast<const char*>(data->Value.bin.lpb), data->Value.bin.cb);
        VmMAPIModule::Instance().MAPIFreeBuffer(data);
      }
    }
    for (char& c : content)
      if (c == '\n') c = '|';
    std::printf("attachment %s %zu %s\n", name.c_str(), content.size(), content.c_str());
  });
  return ok ? 0 : 2;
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
  CTestEngine engine(settings, IMessageStorePtr(store.Get()), &log);
  Sync::CSynchronizerContextPtr context = engine.Context();

  if (mode == "show" && args.size() == 3) return ShowItem(*store, profile, args[2]);

  if (mode == "folders") {
    const std::pair<const char*, uint32_t> kinds[] = {
        {"Calendar", FolderKindCalendar}, {"Contacts", FolderKindContacts}, {"Notes", FolderKindNotes}};
    for (const auto& kind : kinds)
      std::printf("%s %s\n", kind.first, store->GetDefaultFolderEntryId(profile, kind.second).c_str());
    return 0;
  }

  if (mode == "make-folders" && args.size() == 4) {
    IFolderPtr parent = store->FindFolder(profile, args[2]);
    if (!parent) return 2;
    int count = std::stoi(args[3]);
    for (int i = 0; i < count; ++i)
      if (parent->CreateSubfolder(CFolderDescPtr(new CFolderDesc("", "Sub " + std::to_string(i), false, 1))).empty())
        return 2;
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
      std::vector<bool> withSubfolders;
      for (size_t i = 5; i < args.size(); ++i) {
        std::string pair = args[i];
        withSubfolders.push_back(!pair.empty() && pair.back() == '+');
        if (withSubfolders.back()) pair.pop_back();
        size_t eq = pair.find('=');
        if (eq == std::string::npos) return Usage();
        pairs.emplace_back(pair.substr(0, eq), pair.substr(eq + 1));
      }
      group = MakeGroup(args[2], profile, args[4], pairs, FirstSyncKeepBoth);
      const CFolderAssocDescNode::NodeVector& nodes = group->GetFolderAssocTrees()->GetActive()->Children();
      for (size_t i = 0; i < nodes.size() && i < withSubfolders.size(); ++i)
        nodes[i]->GetValue().SetIncludeSubfolders(withSubfolders[i]);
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
