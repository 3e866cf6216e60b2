// pairwell_syncbench: one simulated computer of the synchronisation
// benchmark (scripts/bench-sync). It runs with the HOME, XDG folders and
// COMPUTERNAME that its caller gives it and works on the real message store
// over the MAPI layer, the way the program does: the synchronisation runs on
// a worker thread while the main thread delivers MAPI notifications to the
// change sinks of the paired folder (auto-sync on).
//
//   pairwell_syncbench generate PROFILE COUNT BIG FILESDIR [ATTACH_MB]
//       fills the Inbox with COUNT items of about 4 KB of text and BIG items
//       that also carry an attachment of ATTACH_MB (default 1) MB; the same
//       bytes go to FILESDIR as files (one text file per item, one file per
//       attachment)
//   pairwell_syncbench inbox PROFILE
//       prints the Inbox's entry id
//   pairwell_syncbench touch PROFILE
//       changes the text of one item of the Inbox
//   pairwell_syncbench count PROFILE
//       prints the number of items of the Inbox
//   pairwell_syncbench notify PROFILE CHANGES
//       the cost of one change for an advised contents table of the Inbox
//       (the change sinks' columns): CHANGES items are changed one at a
//       time, each followed by a delivery; prints "NOTIFY_US <mean
//       microseconds per delivery>"
//   pairwell_syncbench localcopy PROFILE DESTPROFILE
//       reads every item image of the Inbox and writes it into a new, empty
//       folder of DESTPROFILE's store; prints "SECONDS <s>"
//   pairwell_syncbench mapicopy PROFILE DESTPROFILE
//       the plain copy through the MAPI layer: every item of the Inbox
//       copied (CopyTo, attachments included) into a new, empty folder of
//       DESTPROFILE's store, no item image; prints "SECONDS <s>"
//   pairwell_syncbench digest PROFILE
//       one line per item of the Inbox, sorted: its subject and a digest of
//       its subject, text and attachments (names and bytes), then
//       "ITEMS <n>"; two stores hold the same items when the lines match
//   pairwell_syncbench serve PROFILE
//       listens on a free port, prints "PORT <n>", serves until stdin closes
//   pairwell_syncbench sync PROFILE HOST PORT REMOTEPROFILE LOCALID=REMOTEID
//       runs one synchronisation (the pair makes the partnership the first
//       time); prints "SECONDS <s>"; exit 0 when nothing was logged as an error
//   pairwell_syncbench session PROFILE HOST PORT REMOTEPROFILE LOCALID=REMOTEID
//       the same as one running program: reads commands from stdin, "sync"
//       (prints "SECONDS <s>") and "touch" (changes one item, prints
//       "TOUCHED"), until stdin closes
//
// Every mode prints "PEAK_RSS_KB <n>" last. PAIRWELL_BENCH_MAPI, when set,
// names the MAPI library to load instead of the one of this build.
#include <dlfcn.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "EngineTestSupport.h"
#include "FolderKind.h"
#include "MapiEventSinks.h"
#include "MapiTesting.h"
#include "MessageStore.h"
#include "NotificationSenders.h"
#include "Synchronizer.h"
#include "SynchronizerContext.h"
#include "SynchronizerThreads.h"
#include "VmIMessage.h"
#include "VmMAPIDllProxy.h"
#include "VmMAPIModule.h"
#include "mapitest.h"
#include "winsys.h"

namespace {

double Since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

class CStderrLog : public Error::IVmLogFile {
 public:
  bool LogInfo(UINT) override { return true; }
  // PAIRWELL_BENCH_LOG=1 shows the info lines with the milliseconds since
  // start, to see where a run spends its time.
  bool LogInfo(const std::string& text) override {
    static const bool show = std::getenv("PAIRWELL_BENCH_LOG") != nullptr;
    if (!show) return true;
    std::lock_guard<std::mutex> lock(m_lock);
    std::fprintf(stderr, "%8.1f %s\n", 1000 * Since(m_start), text.c_str());
    return true;
  }
  bool LogError(UINT) override { return true; }
  bool LogError(const std::string& text) override {
    std::lock_guard<std::mutex> lock(m_lock);
    std::fprintf(stderr, "ERROR %s\n", text.c_str());
    ++m_errors;
    return true;
  }
  int Errors() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_errors;
  }

 private:
  std::mutex m_lock;
  int m_errors = 0;
  std::chrono::steady_clock::time_point m_start = std::chrono::steady_clock::now();
};

long PeakRssKb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.compare(0, 6, "VmHWM:") == 0) return std::stol(line.substr(6));
  return 0;
}


VmIMAPIFolder OpenFolder(const VmIMsgStore& store, const std::string& entryId) {
  VmSBinary id;
  id.FromHexString(entryId.c_str());
  VmIMAPIFolder folder;
  if (FAILED(store.OpenEntry(id, folder, MAPI_BEST_ACCESS))) folder.Release();
  return folder;
}

// The entry ids of a folder's items, in table order.
std::vector<VmSBinary> ItemIds(const VmIMAPIFolder& folder) {
  std::vector<VmSBinary> ids;
  CComPtr<IMAPITable> table;
  if (FAILED(folder.p->GetContentsTable(0, &table)) || !table) return ids;
  SizedSPropTagArray(1, columns) = {1, {PR_ENTRYID}};
  LPSRowSet rows = nullptr;
  if (FAILED(VmMAPIModule::Instance().HrQueryAllRows(table, reinterpret_cast<LPSPropTagArray>(&columns), nullptr,
                                                     nullptr, 0, &rows)))
    return ids;
  for (ULONG r = 0; r < rows->cRows; ++r) {
    const SPropValue& v = rows->aRow[r].lpProps[0];
    if (v.ulPropTag != PR_ENTRYID) continue;
    ids.emplace_back(v.Value.bin.cb, v.Value.bin.lpb);
  }
  VmMAPIModule::Instance().FreeProws(rows);
  return ids;
}

// About 4 KB of plain text, different for every item.
std::string BodyText(int n) {
  static const char* words[] = {"meeting", "report", "budget", "schedule", "review", "project", "update", "draft",
                                "figures", "summary", "agenda", "minutes", "travel", "invoice", "order", "notes"};
  std::string body;
  uint32_t x = 2463534242u + static_cast<uint32_t>(n) * 2654435761u;
  while (body.size() < 4000) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    body += words[x % 16];
    body += (x >> 8) % 12 == 0 ? ".\n" : " ";
  }
  return body;
}

std::string AttachmentBytes(int n, size_t megabytes) {
  std::string data(megabytes * 1024 * 1024, '\0');
  uint32_t x = 88172645u + static_cast<uint32_t>(n);
  for (char& c : data) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return data;
}

bool WriteFile(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  return static_cast<bool>(out);
}

int Generate(const VmIMsgStore& store, const std::string& inboxId, int count, int big, const std::string& filesDir,
             size_t megabytes) {
  VmIMAPIFolder inbox = OpenFolder(store, inboxId);
  if (inbox.IsEmpty()) return 2;
  for (int n = 0; n < count + big; ++n) {
    char subject[64];
    std::snprintf(subject, sizeof(subject), "Item %05d", n);
    std::string body = BodyText(n);
    VmIMessage message;
    if (FAILED(inbox.p->CreateMessage(nullptr, 0, &message.p)) || message.IsEmpty()) return 2;
    if (FAILED(message.SetProp(PR_SUBJECT_A, subject)) || FAILED(message.SetProp(PR_BODY_A, body))) return 2;
    std::string text = std::string(subject) + "\n" + body;
    if (!WriteFile(filesDir + "/" + subject + ".txt", text)) return 2;
    if (n >= count) {
      std::string data = AttachmentBytes(n, megabytes);
      CComPtr<IAttach> attach;
      ULONG num = 0;
      if (FAILED(message.p->CreateAttach(nullptr, 0, &num, &attach)) || !attach) return 2;
      std::string name = std::string(subject) + ".bin";
      SPropValue props[3];
      std::memset(props, 0, sizeof(props));
      props[0].ulPropTag = PR_ATTACH_METHOD;
      props[0].Value.l = ATTACH_BY_VALUE;
      props[1].ulPropTag = PR_ATTACH_LONG_FILENAME_A;
      props[1].Value.lpszA = const_cast<LPSTR>(name.c_str());
      props[2].ulPropTag = PR_ATTACH_DATA_BIN;
      props[2].Value.bin.cb = static_cast<ULONG>(data.size());
      props[2].Value.bin.lpb = reinterpret_cast<LPBYTE>(data.data());
      if (FAILED(attach->SetProps(3, props, nullptr)) || FAILED(attach->SaveChanges(0))) return 2;
      if (!WriteFile(filesDir + "/" + name, data)) return 2;
    }
    if (FAILED(message.p->SaveChanges(0))) return 2;
  }
  return 0;
}

int Touch(const VmIMsgStore& store, const std::string& inboxId) {
  VmIMAPIFolder inbox = OpenFolder(store, inboxId);
  std::vector<VmSBinary> ids = ItemIds(inbox);
  if (ids.empty()) return 2;
  VmIMessage message;
  if (FAILED(inbox.OpenEntry(ids[ids.size() / 2], message, MAPI_BEST_ACCESS)) || message.IsEmpty()) return 2;
  // Item times are whole seconds: the change lands in a later second than
  // the last run's look at the folder, or it would not count as one.
  for (time_t now = time(nullptr); time(nullptr) == now;) usleep(10000);
  std::string body = BodyText(static_cast<int>(time(nullptr))) + "\nchanged";
  if (FAILED(message.SetProp(PR_BODY_A, body)) || FAILED(message.p->SaveChanges(0))) return 2;
  return 0;
}

// Counts the rows that the notifications name.
LONG CountRows(LPVOID context, ULONG count, LPNOTIFICATION) {
  *static_cast<size_t*>(context) += count;
  return 0;
}

int NotifyCost(const VmIMsgStore& store, const std::string& inboxId, int changes) {
  VmIMAPIFolder inbox = OpenFolder(store, inboxId);
  std::vector<VmSBinary> ids = ItemIds(inbox);
  if (ids.empty() || changes <= 0) return 2;
  CComPtr<IMAPITable> table;
  if (FAILED(inbox.p->GetContentsTable(0, &table)) || !table) return 2;
  SizedSPropTagArray(3, columns) = {3, {PR_INSTANCE_KEY, PR_ENTRYID, PR_LONGTERM_ENTRYID_FROM_TABLE}};
  table->SetColumns(reinterpret_cast<LPSPropTagArray>(&columns), 0);
  size_t told = 0;
  CComPtr<IMAPIAdviseSink> sink;
  ULONG_PTR connection = 0;
  if (FAILED(VmMAPIModule::Instance().HrAllocAdviseSink(&CountRows, &told, &sink)) ||
      FAILED(table->Advise(fnevTableModified, sink, &connection)))
    return 2;
  double spent = 0;
  for (int n = 0; n < changes; ++n) {
    VmIMessage message;
    if (FAILED(inbox.OpenEntry(ids[(ids.size() * n) / changes], message, MAPI_BEST_ACCESS)) || message.IsEmpty())
      return 2;
    if (FAILED(message.SetProp(PR_SUBJECT_A, "Changed " + std::to_string(n))) || FAILED(message.p->SaveChanges(0)))
      return 2;
    auto start = std::chrono::steady_clock::now();
    VmMAPIModule::Instance().HrDispatchNotifications(0);
    spent += Since(start);
  }
  table->Unadvise(connection);
  std::printf("ROWS_TOLD %zu\nNOTIFY_US %.1f\n", told, 1e6 * spent / changes);
  return told == static_cast<size_t>(changes) ? 0 : 3;
}

// Every item of the Inbox copied into a new folder of another store, in one
// process. Through the item image (serialised and read back, as items
// travel), or the plain copy through the MAPI layer: what any program that
// copies every item of one store into another must do at least.
int CopyItems(const VmIMsgStore& source, const std::string& inboxId, VmIMsgStore dest, bool throughImage) {
  VmIMAPIFolder inbox = OpenFolder(source, inboxId);
  VmIMAPIFolder root(dest.OpenRootFolder());
  if (inbox.IsEmpty() || root.IsEmpty()) return 2;
  auto start = std::chrono::steady_clock::now();
  std::string name = "Copy " + std::to_string(getpid()) + "-" + std::to_string(time(nullptr));
  VmIMAPIFolder target;
  if (FAILED(root.p->CreateFolder(FOLDER_GENERIC, const_cast<LPTSTR>(name.c_str()), const_cast<LPTSTR>(""), nullptr,
                                  0, &target.p)) ||
      target.IsEmpty())
    return 2;
  size_t copied = 0, bytes = 0;
  for (const VmSBinary& id : ItemIds(inbox)) {
    VmIMessage message;
    if (FAILED(inbox.OpenEntry(id, message, MAPI_BEST_ACCESS)) || message.IsEmpty()) return 2;
    VmIMessage copy;
    if (FAILED(target.p->CreateMessage(nullptr, 0, &copy.p)) || copy.IsEmpty()) return 2;
    if (throughImage) {
      CRefCountPtr<VmMemoryBuffer> image = message.StoreInMemory();
      if (!image) return 2;
      bytes += image->GetSize();
      copy.LoadFromMemory(*image);
      if (FAILED(copy.p->SaveChanges(KEEP_OPEN_READWRITE))) return 2;
    } else if (FAILED(message.p->CopyTo(0, nullptr, nullptr, 0, nullptr, &IID_IMessage, copy.p, 0, nullptr)) ||
               FAILED(copy.p->SaveChanges(0))) {
      return 2;
    }
    ++copied;
  }
  if (throughImage)
    std::printf("ITEMS %zu\nIMAGE_BYTES %zu\nSECONDS %.3f\n", copied, bytes, Since(start));
  else
    std::printf("ITEMS %zu\nSECONDS %.3f\n", copied, Since(start));
  return 0;
}

// FNV-1a over what a person would miss: enough to tell two copies apart,
// not a protection against anyone.
struct CDigest {
  uint64_t value = 1469598103934665603ull;
  void Add(const void* data, size_t size) {
    const auto* p = static_cast<const unsigned char*>(data);
    for (size_t i = 0; i < size; ++i) value = (value ^ p[i]) * 1099511628211ull;
    // The length ends each part, so "ab"+"c" and "a"+"bc" differ.
    uint64_t n = size;
    for (int i = 0; i < 8; ++i) value = (value ^ ((n >> (8 * i)) & 0xff)) * 1099511628211ull;
  }
  void Add(const SPropValue& v) {
    switch (PROP_TYPE(v.ulPropTag)) {
      case PT_STRING8: Add(v.Value.lpszA, std::strlen(v.Value.lpszA)); break;
      case PT_BINARY: Add(v.Value.bin.lpb, v.Value.bin.cb); break;
      case PT_LONG: Add(&v.Value.l, sizeof(v.Value.l)); break;
      default: Add("-", 1); break;  // missing (PT_ERROR)
    }
  }
};

// "<subject>  <digest>" of one item: subject, class, text, and each
// attachment's method, name and bytes in attachment order.
bool ItemDigest(IMessage* message, std::string& line) {
  SizedSPropTagArray(3, tags) = {3, {PR_SUBJECT_A, PR_MESSAGE_CLASS_A, PR_BODY_A}};
  ULONG count = 0;
  LPSPropValue props = nullptr;
  if (FAILED(message->GetProps(reinterpret_cast<LPSPropTagArray>(&tags), 0, &count, &props)) || count != 3) return false;
  CDigest digest;
  for (ULONG i = 0; i < count; ++i) digest.Add(props[i]);
  std::string subject = PROP_TYPE(props[0].ulPropTag) == PT_STRING8 ? props[0].Value.lpszA : "";
  VmMAPIModule::Instance().MAPIFreeBuffer(props);
  CComPtr<IMAPITable> table;
  if (FAILED(message->GetAttachmentTable(0, &table)) || !table) return false;
  SizedSPropTagArray(1, numCol) = {1, {PR_ATTACH_NUM}};
  LPSRowSet rows = nullptr;
  if (FAILED(VmMAPIModule::Instance().HrQueryAllRows(table, reinterpret_cast<LPSPropTagArray>(&numCol), nullptr,
                                                     nullptr, 0, &rows)))
    return false;
  bool ok = true;
  for (ULONG r = 0; ok && r < rows->cRows; ++r) {
    const SPropValue& v = rows->aRow[r].lpProps[0];
    CComPtr<IAttach> attach;
    if (v.ulPropTag != PR_ATTACH_NUM || FAILED(message->OpenAttach(v.Value.l, nullptr, 0, &attach)) || !attach) {
      ok = false;
      break;
    }
    SizedSPropTagArray(3, attachTags) = {3, {PR_ATTACH_METHOD, PR_ATTACH_LONG_FILENAME_A, PR_ATTACH_DATA_BIN}};
    LPSPropValue attachProps = nullptr;
    if (FAILED(attach->GetProps(reinterpret_cast<LPSPropTagArray>(&attachTags), 0, &count, &attachProps)) ||
        count != 3) {
      ok = false;
      break;
    }
    for (ULONG i = 0; i < count; ++i) digest.Add(attachProps[i]);
    VmMAPIModule::Instance().MAPIFreeBuffer(attachProps);
  }
  VmMAPIModule::Instance().FreeProws(rows);
  char hex[17];
  std::snprintf(hex, sizeof(hex), "%016llx", static_cast<unsigned long long>(digest.value));
  line = subject + "  " + hex;
  return ok;
}

int Digest(const VmIMsgStore& store, const std::string& inboxId) {
  VmIMAPIFolder inbox = OpenFolder(store, inboxId);
  if (inbox.IsEmpty()) return 2;
  std::vector<std::string> lines;
  for (const VmSBinary& id : ItemIds(inbox)) {
    VmIMessage message;
    std::string line;
    if (FAILED(inbox.OpenEntry(id, message, MAPI_BEST_ACCESS)) || message.IsEmpty() || !ItemDigest(message.p, line))
      return 2;
    lines.push_back(std::move(line));
  }
  std::sort(lines.begin(), lines.end());
  for (const std::string& line : lines) std::printf("%s\n", line.c_str());
  std::printf("ITEMS %zu\n", lines.size());
  return 0;
}

// Notifications are delivered on the thread that initialised MAPI, as the
// program's window thread does when the layer wakes it.
class CNotificationPump {
 public:
  CNotificationPump() {
    if (HMODULE module = LocateMAPIModule())
      m_setter = reinterpret_cast<decltype(&::MAPISetNotifyWake)>(dlsym(module, "MAPISetNotifyWake"));
    if (m_setter) m_setter(&CNotificationPump::Wake, this);
  }
  ~CNotificationPump() {
    if (m_setter) m_setter(nullptr, nullptr);
  }
  // Delivers what is pending; waits up to ms for something to arrive.
  void Run(int ms) {
    for (int waited = 0; !m_pending.load() && waited < ms; waited += 2) usleep(2000);
    if (m_pending.exchange(false)) VmMAPIModule::Instance().HrDispatchNotifications(0);
  }

 private:
  static void Wake(void* self) { static_cast<CNotificationPump*>(self)->m_pending.store(true); }
  decltype(&::MAPISetNotifyWake) m_setter = nullptr;
  std::atomic<bool> m_pending{true};
};

int Usage() {
  std::fprintf(stderr,
               "usage: pairwell_syncbench generate PROFILE COUNT BIG FILESDIR | inbox PROFILE | touch PROFILE |\n"
               "       count PROFILE | notify PROFILE CHANGES | localcopy|mapicopy PROFILE DESTPROFILE |\n"
               "       digest PROFILE | serve PROFILE |\n"
               "       sync|session PROFILE HOST PORT REMOTEPROFILE LOCALID=REMOTEID\n");
  return 1;
}

int Run(const std::vector<std::string>& args, CStderrLog& log) {
  const std::string& mode = args[0];
  const std::string& profile = args[1];
  CMessageStorePtr store(new CMessageStore());
  VmIMsgStore mdb = store->GetSessionCache()->GetSession(profile).GetStore();
  std::string inboxId = store->GetDefaultFolderEntryId(profile, FolderKindInbox);

  if (mode == "inbox") {
    std::printf("%s\n", inboxId.c_str());
    return 0;
  }
  if (mode == "count") {
    std::printf("%zu\n", ItemIds(OpenFolder(mdb, inboxId)).size());
    return 0;
  }
  if (mode == "generate" && (args.size() == 5 || args.size() == 6))
    return Generate(mdb, inboxId, std::stoi(args[2]), std::stoi(args[3]), args[4],
                    args.size() == 6 ? std::stoul(args[5]) : 1);
  if (mode == "touch") return Touch(mdb, inboxId);
  if (mode == "notify" && args.size() == 3) return NotifyCost(mdb, inboxId, std::stoi(args[2]));
  if (mode == "digest") return Digest(mdb, inboxId);
  if (mode == "mapicopy" && args.size() == 3)
    return CopyItems(mdb, inboxId, store->GetSessionCache()->GetSession(args[2]).GetStore(), false);
  if (mode == "localcopy" && args.size() == 3)
    return CopyItems(mdb, inboxId, store->GetSessionCache()->GetSession(args[2]).GetStore(), true);

  CSettingsPtr settings(new CSettings());
  settings->Load();
  settings->SetAutoSync(true);
  // The program's engine host; its threads are not started: the runs below
  // are driven one at a time, and the trigger stays quiet.
  CTestEngine engine(settings, IMessageStorePtr(store.Get()), &log);
  Sync::CSynchronizerContextPtr context = engine.Context();
  EventSinks::CMapiEventSinksContainerPtr sinks = engine.host.GetEventSinks();
  CNotificationPump pump;
  // The sinks follow the partnership, which the first run makes.
  auto reloadSinks = [&]() {
    if (sinks->GetContentsSinkCount() == 0 && settings->GetActiveSynchroGroup()) sinks->Reload();
  };
  reloadSinks();

  int rc = 1;
  if (mode == "serve") {
    store->GetFoldersTree(profile);
    CListeningThreadPtr listener(new CListeningThread(0, ISynchronizerContextPtr(context.Get())));
    if (!listener->StartThread()) return 2;
    for (int i = 0; i < 500 && listener->GetBoundPort() == 0; ++i) Sleep(20);
    if (listener->GetBoundPort() == 0) return 2;
    std::printf("PORT %d\n", listener->GetBoundPort());
    std::fflush(stdout);
    std::string line;
    for (;;) {
      pollfd in{0, POLLIN, 0};
      if (poll(&in, 1, 0) > 0) {
        char buffer[256];
        if (read(0, buffer, sizeof(buffer)) <= 0) break;
      }
      pump.Run(50);
      reloadSinks();
    }
    listener->StopThread(10000);
    context->StopServices();
    rc = log.Errors() == 0 ? 0 : 3;
  } else if ((mode == "sync" || mode == "session") && args.size() == 6) {
    CSynchroGroupPtr group = settings->GetActiveSynchroGroup();
    if (!group) {
      size_t eq = args[5].find('=');
      if (eq == std::string::npos) return Usage();
      group = MakeGroup(args[2], profile, args[4], {{args[5].substr(0, eq), args[5].substr(eq + 1)}},
                        FirstSyncKeepBoth);
      settings->SetActiveSynchroGroup(group);
      if (!settings->Save()) return 2;
      reloadSinks();
    }
    auto syncOnce = [&]() {
      std::atomic<bool> done{false};
      auto start = std::chrono::steady_clock::now();
      std::thread worker([&]() {
        CSynchronizer(ISynchronizerContextPtr(context.Get()), group, std::stoi(args[3])).Proceed();
        done = true;
      });
      while (!done) pump.Run(20);
      worker.join();
      double seconds = Since(start);
      settings->Save();
      std::printf("SECONDS %.3f\n", seconds);
      std::fflush(stdout);
    };
    if (mode == "sync") {
      syncOnce();
    } else {
      // One running program: "sync" runs a synchronisation, "touch" changes
      // an item as a user would; the sinks see it in between.
      std::string line;
      while (std::getline(std::cin, line)) {
        if (line == "sync") {
          syncOnce();
        } else if (line == "touch") {
          if (Touch(mdb, inboxId) != 0) return 2;
          for (int i = 0; i < 5; ++i) pump.Run(20);
          std::printf("TOUCHED\n");
          std::fflush(stdout);
        }
      }
    }
    rc = log.Errors() == 0 ? 0 : 3;
  } else {
    return Usage();
  }
  sinks->Clear();
  return rc;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() < 2) return Usage();
  CStderrLog log;
  // PAIRWELL_BENCH_MAPI names another build of the MAPI layer (to compare).
  const char* other = std::getenv("PAIRWELL_BENCH_MAPI");
  Testing::RegisterMapiLibrary(other && *other ? other : PWMAPI_LIBRARY);
  if (FAILED(VmMAPIModule::Instance().MAPIInitialize(nullptr))) return 2;
  int rc;
  try {
    rc = Run(args, log);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "unhandled exception: %s\n", e.what());
    rc = 2;
  } catch (...) {
    std::fprintf(stderr, "unhandled exception\n");
    rc = 2;
  }
  VmMAPIModule::Instance().MAPIUninitialize();
  std::printf("PEAK_RSS_KB %ld\n", PeakRssKb());
  return rc;
}
