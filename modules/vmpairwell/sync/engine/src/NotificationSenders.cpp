#include "NotificationSenders.h"

#include <atomic>
#include <map>
#include <mutex>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include "FrameLimits.h"
#include "NotificationRoutes.h"
#include "NotificationsExecutor.h"
#include "OutlookFolder.h"
#include "SocketActivityTimer.h"
#include "SocketConnector.h"
#include "SocketReader.h"
#include "SocketWriter.h"
#include "VmExceptionText.h"
#include "VmRepeatedFailureLog.h"

namespace {

// A request or an answer goes out whole, in one write: nothing is gained by
// holding its last short segment back until the partner acknowledges the
// rest, and with several requests in flight that wait is what the partner
// would spend its time on.
void SendAtOnce(SOCKET s) {
  int yes = 1;
  setsockopt(static_cast<int>(s), IPPROTO_TCP, TCP_NODELAY, &yes, sizeof(yes));
}

}  // namespace

// ---------------------------------------------------------------- listener
CListeningThread::CListeningThread(int port, const ISynchronizerContextPtr& context)
    : m_port(port), m_context(context) {
  if (m_context) SetLog(m_context->GetLog());
}

CListeningThread::~CListeningThread() = default;

DWORD CListeningThread::ListenProc(LPVOID self) {
  CListeningThread* listener = static_cast<CListeningThread*>(self);
  listener->Run();
  listener->Release();
  return 0;
}

void ApplyFrameLimitOptions() {
  Net::SFrameLimits limits;
  CRegOptionsManager options;
  if (DWORD bytes = options.GetOption(CRegOptionsManager::kMaxFrameSize)) limits.maxFrameSize = bytes;
  if (DWORD megabytes = options.GetOption(CRegOptionsManager::kSpillFolderLimitMB))
    limits.spillBudget = static_cast<uint64_t>(megabytes) << 20;
  Net::SetFrameLimits(limits);
}

bool CListeningThread::StartThread() {
  if (GetThreadHandle()) return false;
  ApplyFrameLimitOptions();
  // Frames of an earlier run that was killed while receiving them.
  uint64_t bytes = 0;
  if (int count = Net::SweepSpillFolder(&bytes); count > 0 && m_context)
    SyncLogInfo(m_context->GetLog(), FormatStr("Removed %d spill files (%llu bytes) that an earlier run left in '%s'.",
                                               count, static_cast<unsigned long long>(bytes),
                                               Net::GetSpillFolder().c_str()));
  AddRef();
  HANDLE thread = CreateThread(nullptr, 0, &CListeningThread::ListenProc, this, 0, nullptr);
  if (!thread) {
    Release();
    return false;
  }
  SetThreadHandle(thread);
  return true;
}

void CListeningThread::OnStop() {
  if (GetBindError() == 0 || !m_context) return;
  if (ISynchronizerUIPtr ui = m_context->GetUI()) ui->ReportError(ISynchronizerUI::ErrorPortInUse);
}

bool CListeningThread::StopThread(DWORD timeoutMs) {
  if (!GetThreadHandle()) return true;
  SetEvent(GetStopEvent());
  bool ended = WaitForSingleObject(GetFinishedEvent(), timeoutMs) == WAIT_OBJECT_0;
  if (!ended && m_context)
    SyncLogError(m_context->GetLog(), "CListeningThread::StopThread - the listener did not end in time; it is left to run out");
  return ended;
}

bool CListeningThread::IsPreferredPeer(const std::string& peerAddress) {
  if (!m_context) return false;
  // Asked for every refused connection of a flood, on the thread that
  // accepts: a slow name service is asked at most once in a while.
  const ULONGLONG now = GetTickCount64();
  if (!m_partnerResolvedAt || now - m_partnerResolvedAt > kPartnerAddressesMaxAgeMs) {
    m_partnerAddresses = ResolvePartnerAddresses(m_context->GetSettings());
    m_partnerResolvedAt = now ? now : 1;
  }
  for (const std::string& a : m_partnerAddresses)
    if (a == peerAddress) return true;
  return false;
}

void CListeningThread::OnAccept(SOCKET s, const std::string& peerAddress) {
  SendAtOnce(s);
  CReadingThread* reader = new CReadingThread(m_context);
  reader->SetSocket(s, peerAddress);
  // Started only once it holds its handle: a reader whose connection ends
  // at once deletes itself, and must not be touched after it runs.
  HANDLE thread = CreateThread(nullptr, 0, &CReadingThread::ThreadProc, reader, CREATE_SUSPENDED, nullptr);
  if (!thread) {
    // The reader owns the socket and closes it as it goes.
    closesocket(s);
    reader->SetSocket(0, peerAddress);
    delete reader;
    return;
  }
  reader->SetThreadHandle(thread);
  ResumeThread(thread);
}

// ---------------------------------------------------------------- refusals
namespace {

// The refusals of each sender's requests, written when they begin or change
// and summed up when that sender is served again; one per engine, kept among
// its services. Bounded: past the cap a new sender's refusals are written
// as they come.
class CRefusalLog : public ISyncLibService {
 public:
  static constexpr size_t kMaxSenders = 256;
  static const VmGuid kServiceId;

  void StopAll() override {}

  void Refused(Error::IVmLogFile* log, const std::string& address, const std::string& text) {
    const std::string line = FormatStr("Error while handling incoming notification %s", text.c_str());
    std::lock_guard<std::mutex> lock(m_lock);
    auto it = m_senders.find(address);
    if (it == m_senders.end()) {
      if (m_senders.size() >= kMaxSenders) {
        SyncLogError(log, line);
        return;
      }
      it = m_senders.emplace(address, Error::VmRepeatedFailureLog()).first;
      m_count = m_senders.size();
    }
    it->second.Failure(log, line);
  }
  void Served(Error::IVmLogFile* log, const std::string& address) {
    if (m_count == 0) return;
    std::lock_guard<std::mutex> lock(m_lock);
    auto it = m_senders.find(address);
    if (it == m_senders.end()) return;
    it->second.Success(log);
    m_senders.erase(it);
    m_count = m_senders.size();
  }

 private:
  std::mutex m_lock;
  std::map<std::string, Error::VmRepeatedFailureLog> m_senders;
  std::atomic<size_t> m_count{0};
};

const VmGuid CRefusalLog::kServiceId = [] {
  VmGuid id(VmGuid::Null);
  id.FromString("{5B0C7E2A-9D41-4F63-A8E7-31C2D4B6F905}");
  return id;
}();

CRefCountPtr<CRefusalLog> RefusalLogOf(const ISynchronizerContextPtr& context) {
  CSyncServicesContainerPtr services = context ? context->GetServices() : CSyncServicesContainerPtr();
  if (!services) return CRefCountPtr<CRefusalLog>();
  VmCritSecLock lock(services->GetLock());
  ISyncLibServicePtr found = services->FindService(CRefusalLog::kServiceId);
  if (auto* existing = dynamic_cast<CRefusalLog*>(found.Get())) return CRefCountPtr<CRefusalLog>(existing);
  CRefCountPtr<CRefusalLog> created(new CRefusalLog());
  services->RegisterService(CRefusalLog::kServiceId, created.Get());
  return created;
}

}  // namespace

void LogRefusal(const ISynchronizerContextPtr& context, const std::string& address, const std::string* refusal) {
  Error::IVmLogFile* log = context ? context->GetLog() : nullptr;
  CRefCountPtr<CRefusalLog> refusals = RefusalLogOf(context);
  if (!refusals) {
    if (refusal) SyncLogError(log, FormatStr("Error while handling incoming notification %s", refusal->c_str()));
  } else if (refusal) {
    refusals->Refused(log, address, *refusal);
  } else {
    refusals->Served(log, address);
  }
}

// ---------------------------------------------------------------- reading thread
DWORD CReadingThread::GetMaxFrameSize() {
  const bool fromPartner = m_context && m_connection.IsPartnerAddress(m_context->GetSettings(), m_peerAddress);
  return fromPartner ? 0 : kStrangerMaxFrameSize;
}

void CReadingThread::OnStop() {
  FlushHeldAnswers();
  if (!m_context) return;
  if (IMessageStorePtr store = m_context->GetMessageStore()) store->SaveFolderCaches();
}

void CReadingThread::Trace(const std::string& text) {
  if (m_context) SyncLogInfo(m_context->GetLog(), text);
}

void CReadingThread::OnReadFailure(const Error::VmException* e, const std::string& text) {
  if (!m_context) return;
  // One line: a system error's text and the program's are apart by a blank
  // line in the exception.
  std::string line;
  for (char c : text) {
    if (c != '\n')
      line += c;
    else if (!line.empty() && line.back() != ' ')
      line += ". ";
  }
  SyncLogError(m_context->GetLog(), line);
  // A frame that could not be kept here: the partner sends it again at its
  // next run, and fails again until this computer's user makes room.
  if (e && (dynamic_cast<const Net::CSpillFileError*>(e) || IsLocalStorageFailure(*e)))
    ReportServingFault(line, ClassifyLocalStorageFailure(*e));
}

void CReadingThread::ReportServingFault(const std::string& text, SServingFault::Kind kind) {
  if (!m_context) return;
  m_context->GetServingFaults()->Report(m_peerAddress, text, kind);
  if (ISynchronizerUIPtr ui = m_context->GetUI()) ui->ReportError(ISynchronizerUI::ErrorReceivingFailed);
}

void CReadingThread::ProcessNotification(CRefCountPtr<Notifs::CNotif>& notif) {
  if (!notif) return;
  Error::IVmLogFile* log = m_context ? m_context->GetLog() : nullptr;
  ISynchronizerUIPtr ui = m_context ? m_context->GetUI() : ISynchronizerUIPtr();
  Net::CSocketActivityTimer::Instance().Stamp();

  int32_t version = notif->GetProtocolVersion();
  if (version != 0 && version != Notifs::kProtocolVersion) {
    if (ui) ui->ReportError(ISynchronizerUI::ErrorIncompatibleProtocol);
    std::string text = FormatStr(
        "Ignored notification %d from %s because of wrong protocol version 0x%x. Current protocol version: 0x%x",
        static_cast<int>(notif->GetType()), m_peerAddress.c_str(), static_cast<unsigned>(version),
        static_cast<unsigned>(Notifs::kProtocolVersion));
    SyncLogError(log, text);
    throw Error::VmExceptionText(text, "ReadingThread", "CReadingThread::ProcessNotification", __LINE__);
  }
  // The notice of a failure to keep what the partner sent stays until
  // something it sends is kept again.
  CServingFaultsPtr faults = m_context ? m_context->GetServingFaults() : CServingFaultsPtr();
  if (ui && !(faults && faults->GetLast().time)) ui->ClearError();

  const int mode = notif->GetConnectionMode();
  // Only items of a sequence wait for their commit: the connection stays.
  const bool grouped = notif->GetType() == Notifs::CNotifUploadItem::TypeId && mode == Notifs::kModeSequence;
  // Whatever comes next is answered after the items before it.
  if (!grouped) FlushHeldAnswers();
  try {
    CNotificationsExecutor executor(m_socket, m_peerAddress, m_context, &m_connection);
    if (notif->GetType() != Notifs::CNotifUploadItem::TypeId) m_connection.ForgetFolder();
    const SNotifRoute* route = FindNotifRoute(notif->GetType());
    Notifs::CNotifPtr answer;
    std::string error;
    try {
      std::unique_ptr<CReceivedItemsGroup::CDeferral> deferral;
      if (grouped) deferral = std::make_unique<CReceivedItemsGroup::CDeferral>();
      if (m_context) answer = ServeNotification(executor, notif);
      if (m_context) LogRefusal(m_context, m_peerAddress, nullptr);
    } catch (CPeerRefusal& e) {
      // Not the partner: a computer that still takes this one for its
      // partner asks again every few seconds, so the log says it once.
      error = e.GetText();
      LogRefusal(m_context, m_peerAddress, &error);
    } catch (Error::VmException& e) {
      error = e.GetText();
      SyncLogError(log, FormatStr("Error while handling incoming notification %s", error.c_str()));
      // The partner's run fails here: this computer's window says so too.
      if (auto* context = dynamic_cast<Sync::CSynchronizerContext*>(m_context.Get()))
        if (Sync::CSynchroIndicatorPtr indicator = context->GetSynchroIndicator())
          indicator->RecordFailure(error, true);
      if (IsLocalStorageFailure(e))
        ReportServingFault(FormatStr("Error while handling incoming notification %s from '%s': %s",
                                     route ? route->name : std::to_string(notif->GetType()).c_str(),
                                     m_peerAddress.c_str(), error.c_str()),
                           ClassifyLocalStorageFailure(e));
    } catch (...) {
      error = "Unknown error processing notification.";
      SyncLogError(log, FormatStr("Error while handling incoming notification %s", error.c_str()));
    }
    if (grouped) {
      m_held.push_back(SHeldAnswer{answer, error});
      if (m_held.size() >= kMaxHeldAnswers || !MoreInput()) FlushHeldAnswers();
      return;
    }
    // A received item kept again: whatever filled the disk is over.
    if (answer && faults && notif->GetType() == Notifs::CNotifUploadItem::TypeId && faults->Clear() && ui)
      ui->ClearError();
    WriteAnswer(answer, error);
    if (route && route->handsOverConnection && answer) {
      // The heartbeat sender owns the connection now, whatever mode the
      // message named: this thread neither reads from it nor closes it.
      m_socket = 0;
    } else if (mode != Notifs::kModeSequence && m_socket != 0) {
      // Nobody took the connection over (an event-channel mode on another
      // message, or a refused registration): it ends here rather than stay
      // open with no owner.
      closesocket(m_socket);
      m_socket = 0;
    }
  } catch (...) {
    SyncLogError(log, "Unknown error in server reading thread.");
  }
}

void CReadingThread::WriteAnswer(const Notifs::CNotifPtr& answer, const std::string& error) {
  try {
    Net::CSocketWriter writer(m_socket);
    if (answer) {
      writer.WriteNotif(*answer);
    } else if (!error.empty()) {
      writer.WriteNotif(Notifs::CNotifExceptionResponse(error));
    } else {
      const int32_t empty = 0;
      writer.Send(&empty, sizeof(empty));
    }
  } catch (...) {
    SyncLogError(m_context ? m_context->GetLog() : nullptr,
                 FormatStr("Unknown error sending response to %s.", m_peerAddress.c_str()));
  }
}

bool CReadingThread::MoreInput() const {
  return m_socket != 0 && Net::HasInput(m_socket);
}

void CReadingThread::FlushHeldAnswers() {
  if (m_held.empty()) return;
  std::vector<SHeldAnswer> held;
  held.swap(m_held);
  bool kept = false;
  try {
    kept = CReceivedItemsGroup::Commit();
  } catch (Error::VmException& e) {
    SyncLogError(m_context ? m_context->GetLog() : nullptr, e.GetText());
  } catch (...) {
  }
  bool stored = false;
  for (SHeldAnswer& h : held) {
    if (h.answer && !kept) {
      h.answer = Notifs::CNotifPtr();
      h.error = "Failed to commit the received item to the message store.";
      SyncLogError(m_context ? m_context->GetLog() : nullptr,
                   FormatStr("Error while handling incoming notification %s", h.error.c_str()));
      if (auto* context = dynamic_cast<Sync::CSynchronizerContext*>(m_context.Get()))
        if (Sync::CSynchroIndicatorPtr indicator = context->GetSynchroIndicator())
          indicator->RecordFailure(h.error, true);
    }
    stored = stored || h.answer;
  }
  // A received item kept again: whatever filled the disk is over.
  CServingFaultsPtr faults = m_context ? m_context->GetServingFaults() : CServingFaultsPtr();
  ISynchronizerUIPtr ui = m_context ? m_context->GetUI() : ISynchronizerUIPtr();
  if (stored && faults && faults->Clear() && ui) ui->ClearError();
  if (m_socket == 0) return;  // the connection is gone: the sender asks again
  for (SHeldAnswer& h : held) WriteAnswer(h.answer, h.error);
}

// ---------------------------------------------------------------- one-shot sender
void CNotificationSender::SendWithTimeout(Notifs::CNotif& message, const std::string& host, int port,
                                          int connectTimeoutMs) {
  m_reply = nullptr;
  Net::CSocketScope connection(Net::CSocketConnector(connectTimeoutMs, nullptr).Proceed(host, port));
  Net::CSocketWriter(connection.Get()).WriteNotif(message);
  Notifs::CNotifPtr reply;
  Net::CSocketReader(connection.Get(), true, nullptr, 60).ReadNotif<Notifs::CNotifFactory>(reply);
  m_reply = reply;
}

void CNotificationSender::Send(Notifs::CNotif& message, const std::string& host, int port) {
  SendWithTimeout(message, host, port, kConnectTimeoutMs);
}

// ---------------------------------------------------------------- request sequence
CSocketScopeWithSeqClose::~CSocketScopeWithSeqClose() {
  if (m_socket != 0) {
    try {
      Notifs::CNotifCloseSequence close;
      close.SetConnectionMode(Notifs::kModeSingleRequest);
      Net::CSocketWriter(m_socket).WriteNotif(close);
      Notifs::CNotifPtr answer;
      Net::CSocketReader(m_socket, true, nullptr, 60).ReadNotif<Notifs::CNotifFactory>(answer);
    } catch (...) {
    }
  }
  Close();
}

void CNotificationSenderSerial::Proceed(Notifs::CNotif& message, const std::string& host, int port) {
  Post(message, host, port);
  Collect();
}

void CNotificationSenderSerial::Post(Notifs::CNotif& message, const std::string& host, int port) {
  m_reply = nullptr;
  if (!m_connection.IsConnected()) {
    m_connection.Attach(Net::CSocketConnector(kConnectTimeoutMs, nullptr).Proceed(host, port));
    SendAtOnce(m_connection.Get());
  }
  message.SetConnectionMode(Notifs::kModeSequence);
  try {
    Net::CSocketWriter(m_connection.Get()).WriteNotif(message);
  } catch (...) {
    m_connection.Close();
    throw;
  }
}

void CNotificationSenderSerial::Collect() {
  m_reply = nullptr;
  // The connection failed with this request on it: its answer is lost.
  if (!m_connection.IsConnected())
    throw Error::VmExceptionText("The connection to the partner was lost before its answer came.",
                                 "NotificationSenders", "CNotificationSenderSerial::Collect", __LINE__);
  Notifs::CNotifPtr reply;
  try {
    Net::CSocketReader(m_connection.Get(), true, nullptr, 60).ReadNotif<Notifs::CNotifFactory>(reply);
  } catch (...) {
    m_connection.Close();
    throw;
  }
  m_reply = reply;
  if (auto* failure = dynamic_cast<Notifs::CNotifExceptionResponse*>(reply.Get()))
    throw Error::VmExceptionText(FormatStr("Server error: %s", failure->GetText().c_str()), "NotificationSenders",
                                 "CNotificationSenderSerial::Proceed", __LINE__);
}

// ---------------------------------------------------------------- request lanes
CRequestLanes::CRequestLanes(const CNotificationSenderSerialPtr& run, size_t lanes, const std::string& host, int port,
                             size_t depth)
    : m_depth(depth ? depth : 1), m_host(host), m_port(port) {
  m_lanes.push_back(SLane{run});
  for (size_t i = 1; i < lanes; ++i) {
    CNotificationSenderSerialPtr lane(new CNotificationSenderSerial());
    try {
      Notifs::CNotifHintsTransporter probe;
      lane->Proceed(probe, host, port);
      if (!ReplyAs<Notifs::CNotifHandshake>(lane)) break;
    } catch (...) {
      break;
    }
    m_lanes.push_back(SLane{lane});
  }
}

CRequestLanes::~CRequestLanes() {
  // The run's connection goes on after this object: an answer still due on
  // it is read and dropped, so the run's next request gets its own answer.
  for (const auto& request : m_inFlight)
    if (request.first == 0) try {
        m_lanes[0].sender->Collect();
      } catch (...) {
      }
}

void CRequestLanes::Post(Notifs::CNotif& request, Done done, bool alone) {
  if (alone) Drain();
  // The next lane in turn whose connection still stands; the run's own
  // connection is always there (it connects again when it must).
  size_t lane = m_next % m_lanes.size();
  while (lane != 0 && !m_lanes[lane].sender->IsConnected()) lane = (lane + 1) % m_lanes.size();
  // A connection that failed is connected again only once every request
  // it carried has been answered (as failed): an answer read from the new
  // connection must never be taken for one of the old.
  SLane& chosen = m_lanes[lane];
  while (chosen.inFlight >= m_depth || (chosen.inFlight > 0 && !chosen.sender->IsConnected())) FinishOldest();
  chosen.sender->Post(request, m_host, m_port);
  ++chosen.inFlight;
  m_inFlight.emplace_back(lane, std::move(done));
  m_next = lane + 1;
  if (alone) Drain();
}

void CRequestLanes::Drain() {
  while (!m_inFlight.empty()) FinishOldest();
}

void CRequestLanes::FinishOldest() {
  std::pair<size_t, Done> oldest = std::move(m_inFlight.front());
  m_inFlight.pop_front();
  --m_lanes[oldest.first].inFlight;
  oldest.second(*m_lanes[oldest.first].sender);
}
