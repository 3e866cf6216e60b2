/*
 * Keeps a standing connection between two computers on which one hears that the other is alive.
 * The receiver's thread connects, registers, then waits for messages; it passes their hints to the
 * window's bridge and reports online or offline, connecting anew after each loss. On the answering
 * side a heartbeat sender owns one registered client's socket and writes a heartbeat after each
 * quiet period, and the service keeps one sender per client name. Both thread classes work alike:
 * Start takes a reference for the thread, Stop signals an event and waits for the finished event,
 * and Run sets that event as its last step.
 */
#include "EventChannel.h"

#include <vector>

#include "Notifs.h"
#include "SocketActivityTimer.h"
#include "SocketConnector.h"
#include "SocketEventSelect.h"
#include "SocketReader.h"
#include "SocketWriter.h"
#include "VmException.h"
#include "VmExceptionCommon.h"
#include "VmExceptionText.h"
#include "VmTerminateException.h"

namespace {

// Zero stands for "no socket" throughout, so after a close the variable is reset and a second call
// on another exit path does nothing.
void CloseSocket(SOCKET& s) {
  if (s != 0) {
    closesocket(s);
    s = 0;
  }
}

// Waits for a thread's finished event; on a time-out the thread is left to
// run out, never killed.
bool WaitThreadEnd(HANDLE finished, DWORD timeoutMs, Error::IVmLogFile* log, const char* function) {
  DWORD wait = WaitForSingleObject(finished, timeoutMs);
  if (wait == WAIT_OBJECT_0) return true;
  SyncLogError(log, FormatStr("%s - the thread did not end within %u ms; it is left to run out", function,
                              static_cast<unsigned>(timeoutMs)));
  return false;
}

// A null log is a valid result: the SyncLog helpers then write nothing.
Error::IVmLogFile* LogOf(const ISynchronizerContextPtr& context) { return context ? context->GetLog() : nullptr; }

// The answers to a registration: the handshake, or the refusal a computer
// sends to one that is not its partner.
typedef TL::CClassFactoryT<TL::CTypeListOf<Notifs::CNotifHandshake, Notifs::CNotifExceptionResponse>::Type,
                           Notifs::CNotif, long>
    CRegistrationAnswerFactory;

}  // namespace

// ---------------------------------------------------------------- receiver
CThreadEventsReceiver::CThreadEventsReceiver(const ISynchronizerContextPtr& context, const std::string& host, int port)
    : m_context(context), m_host(host), m_port(port) {
  InitializeCriticalSection(&m_cs);
  CreateEventHandle(m_stopEvent, true);
  m_finishedEvent = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  if (!m_finishedEvent) {
    CloseHandleAndClear(m_stopEvent);
    throw VmPlatformError(HRESULT_FROM_WIN32(GetLastError()));
  }
}

CThreadEventsReceiver::~CThreadEventsReceiver() {
  // A running thread holds a reference, so none runs here any more.
  Stop();
  CloseHandleAndClear(m_stopEvent);
  CloseHandleAndClear(m_finishedEvent);
  DeleteCriticalSection(&m_cs);
}

// The handle stays set until Stop closes it, so after a thread has ended on its own, or after
// RequestStop, Stop must be called before Start succeeds again.
bool CThreadEventsReceiver::Start() {
  VmCritSecLock lock(m_cs);
  if (m_thread) return false;
  // Clears what an earlier run left behind. An old stop request would end the new thread at once,
  // and an unconsumed finish signal would let the next Stop return before the thread has ended.
  ResetEvent(m_stopEvent);
  ResetEvent(m_finishedEvent);
  AddRef();  // the thread's own reference
  m_thread = CreateThread(nullptr, 0, &CThreadEventsReceiver::ThreadProc, this, 0, nullptr);
  if (!m_thread) {
    // ThreadProc will not run, so the reference taken for it is given back here.
    Release();
    return false;
  }
  return true;
}

// False means that the thread was still busy at the time-out. Its handle is closed all the same;
// the thread's own reference keeps the object alive until it runs out. The lock is held during the
// wait, so Start and IsRunning block meanwhile; Run itself does not take it.
bool CThreadEventsReceiver::Stop(DWORD timeoutMs) {
  VmCritSecLock lock(m_cs);
  if (!m_thread) return true;
  SetEvent(m_stopEvent);
  bool ended = WaitThreadEnd(m_finishedEvent, timeoutMs, LogOf(m_context), "CThreadEventsReceiver::Stop");
  CloseHandleAndClear(m_thread);
  return ended;
}

// Takes no lock and does not wait, so it returns at once even while another thread sits in Stop.
// The thread handle is left for Stop to close.
void CThreadEventsReceiver::RequestStop() { SetEvent(m_stopEvent); }

// Looks at the thread handle and not at the finished event, because that event is auto-reset and a
// wait here would take the signal that Stop needs. After a Stop that timed out this gives false,
// although the old thread may still be running out.
bool CThreadEventsReceiver::IsRunning() {
  VmCritSecLock lock(m_cs);
  return m_thread && WaitForSingleObject(m_thread, 0) != WAIT_OBJECT_0;
}

DWORD CThreadEventsReceiver::ThreadProc(LPVOID self) {
  CThreadEventsReceiver* receiver = static_cast<CThreadEventsReceiver*>(self);
  receiver->Run();
  // Must come last: this may be the final reference, and the object is then gone.
  receiver->Release();
  return 0;
}

// Waiting on the stop event makes the pause end early on a stop. The exception carries the stop
// out of the nested loops to the outer handler in Run.
void CThreadEventsReceiver::PauseOrLeave() {
  if (WaitForSingleObject(m_stopEvent, m_pauseMs) == WAIT_OBJECT_0) throw Error::VmTerminateException();
}

void CThreadEventsReceiver::Run() {
  Net::CSocketActivityTimer::Instance().Stamp();
  ISynchronizerUIPtr ui = m_context ? m_context->GetUI() : ISynchronizerUIPtr();
  Error::IVmLogFile* log = LogOf(m_context);
  SOCKET s = 0;
  try {
    for (;;) {
      s = ConnectToServer();
      while (s == 0) {
        PauseOrLeave();
        s = ConnectToServer();
      }
      // Reached only with a socket whose registration was answered by a handshake; a partner that
      // refuses is never reported online here.
      if (ui) ui->SetOnline(true);
      try {
        ReceiveIncomingEvents(s);
      } catch (Error::VmException& e) {
        SyncLogError(log, FormatStr("Error in '%s': '%s'", "CThreadEventsReceiver::Run", e.GetText().c_str()));
      } catch (Error::VmTerminateException&) {
        // Rethrown ahead of the catch-all below, which would otherwise swallow the stop as one
        // more lost connection. A stop thus also skips the offline report and goes straight to the
        // clean-up after the loop.
        throw;
      } catch (...) {
      }
      if (ui) ui->SetOnline(false);
      CloseSocket(s);
      // Pausing after a lost connection too keeps a partner that closes at once from being called
      // in a tight loop.
      PauseOrLeave();
    }
  } catch (Error::VmTerminateException&) {
  }
  // A stop during receiving arrives here with the socket still open; after a stop during a pause
  // it is 0 and nothing happens.
  CloseSocket(s);
  // Set while the thread still holds its reference. If ThreadProc then drops the last one, the
  // destructor runs on this very thread, and its Stop finds the event already signalled instead of
  // waiting for itself.
  SetEvent(m_finishedEvent);
}

// Gives a registered socket, which the caller then owns, or 0 after any failure. Errors inside the
// attempt are logged and not passed on, and the socket is closed on each failing path, so Run only
// has to pause and try again.
SOCKET CThreadEventsReceiver::ConnectToServer() {
  Error::IVmLogFile* log = LogOf(m_context);
  // A partner that stays away is tried every pause: the attempts and their
  // failure are logged when the state changes, not at every try.
  if (!m_connectFailures.IsFailing()) SyncLogInfo(log, "CThreadEventsReceiver::ConnectToServer");
  SOCKET s = 0;
  try {
    Net::CSocketConnector connector(kConnectTimeoutMs, nullptr);
    s = connector.Proceed(m_host, m_port);
    Net::CSocketActivityTimer::Instance().Stamp();
    Notifs::CNotifRegisterEventReceiver request;
    Net::CSocketWriter(s).WriteNotif(request);
    CRefCountPtr<Notifs::CNotif> answer;
    Net::CSocketReader(s, false, nullptr, 60).ReadNotif<CRegistrationAnswerFactory>(answer);
    // Asked to stop while connecting: this channel is no longer the
    // window's, so it tells it nothing.
    if (WaitForSingleObject(m_stopEvent, 0) == WAIT_OBJECT_0) answer = CRefCountPtr<Notifs::CNotif>();
    ISynchronizerUIPtr ui = m_context ? m_context->GetUI() : ISynchronizerUIPtr();
    if (auto* refusal = dynamic_cast<Notifs::CNotifExceptionResponse*>(answer.Get())) {
      // The partner is there but does not take this computer as its
      // partner (another partner, none, or not yet its user's yes). Told
      // at every try, logged once while it lasts.
      m_connectFailures.Failure(log, FormatStr("CThreadEventsReceiver::ConnectToServer - %s refused this computer as "
                                               "its partner: %s",
                                               m_host.c_str(), refusal->GetText().c_str()));
      CloseSocket(s);
      if (ui) ui->PartnerRefused(refusal->GetText());
      return 0;
    }
    if (answer) {
      m_connectFailures.Success(log);
      // The handshake may already carry hints; they take the same way to the window as those of
      // later messages.
      if (ui) ui->ProcessHints(answer->GetHints());
      return s;
    }
    // No answer is left, for instance because of the stop check above; this counts neither as a
    // success nor as a failure in the log.
    CloseSocket(s);
    return 0;
  } catch (Error::VmException& e) {
    m_connectFailures.Failure(log, FormatStr("%s %s", "CThreadEventsReceiver::ConnectToServer", e.GetText().c_str()));
  } catch (...) {
    m_connectFailures.Failure(log, FormatStr("Unknown error in '%s'", "CThreadEventsReceiver::ConnectToServer"));
  }
  CloseSocket(s);
  return 0;
}

// Returns when the partner closes or stays quiet too long, and throws on a stop or a bad message;
// in each case Run closes the socket. The wait is cut into slices of m_pauseMs so that the quiet
// time is checked regularly.
void CThreadEventsReceiver::ReceiveIncomingEvents(SOCKET s) {
  const char* const function = "CThreadEventsReceiver::ReceiveIncomingEvents";
  const char* const failText = "Failed to subscribe on DataReady event in reading hSocket.";
  Error::IVmLogFile* log = LogOf(m_context);
  ISynchronizerUIPtr ui = m_context ? m_context->GetUI() : ISynchronizerUIPtr();
  for (;;) {
    long networkEvents = 0;
    {
      // The selection ends before a message is read: the reader selects
      // the socket on events of its own.
      Net::CSocketEventSelect select(s, FD_READ | FD_CLOSE, failText, "ThreadEventsReceiver", function, __LINE__);
      // The stop event comes first because the wait reports the lowest signalled index: a stop
      // wins over data that is ready at the same moment.
      HANDLE handles[2] = {m_stopEvent, select.Get()};
      DWORD wait = WaitForMultipleObjects(2, handles, FALSE, m_pauseMs);
      if (wait == WAIT_OBJECT_0) throw Error::VmTerminateException();
      if (wait == WAIT_TIMEOUT) {
        // The timer is one shared instance, not this socket's own. With a last stamp of 1000 and a
        // clock of 1045 the quiet time is 45; a limit of 45 would still keep the connection, 46
        // seconds would end it.
        int64_t quiet = SyncNow() - Net::CSocketActivityTimer::Instance().Read();
        if (quiet > kHeartbeatTimeoutSeconds) {
          SyncLogInfo(log, FormatStr("Heartbit timeout detected %d\n", static_cast<int>(quiet)));
          if (ui) ui->SetOnline(false);
          return;
        }
        continue;
      }
      if (wait != WAIT_OBJECT_0 + 1) continue;
      WSANETWORKEVENTS events{};
      // Fetching the events also clears the socket's record and resets the event object. The bits
      // are copied out so that they outlive the selection.
      if (WSAEnumNetworkEvents(s, select.Get(), &events) != 0)
        throw Error::VmExceptionCommon(WSAGetLastError(), failText, "ThreadEventsReceiver", function, __LINE__);
      networkEvents = events.lNetworkEvents;
    }
    // Reading comes before closing: when both bits are set, the message is still delivered. One
    // message is read per round.
    if (networkEvents & FD_READ) {
      CRefCountPtr<Notifs::CNotif> message;
      Net::CSocketReader(s, false, nullptr, 60).ReadNotif<Notifs::CEventNotifFactory>(message);
      if (!message)
        throw Error::VmExceptionText("Invalid heartbeat signal received. Closing connection.", "ThreadEventsReceiver",
                                     function, __LINE__);
      Net::CSocketActivityTimer::Instance().Stamp();
      if (ui) ui->ProcessHints(message->GetHints());
      continue;
    }
    if (networkEvents & FD_CLOSE) {
      SyncLogInfo(log, "Client reading thread received hSocket close signal.");
      return;
    }
  }
}

// ---------------------------------------------------------------- heartbeat sender
CThreadHeartbeatSender::CThreadHeartbeatSender(SOCKET s, const std::string& clientName,
                                               const ISynchronizerContextPtr& context, DWORD periodMs)
    : m_socket(s), m_clientName(clientName), m_context(context), m_periodMs(periodMs) {
  InitializeCriticalSection(&m_cs);
  m_closeEvent = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  m_finishedEvent = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  if (!m_closeEvent || !m_finishedEvent) {
    // Saved first, since closing the handles may change the last error. The destructor does not
    // run for a constructor that throws, so everything created so far is undone here.
    DWORD error = GetLastError();
    CloseHandleAndClear(m_closeEvent);
    CloseHandleAndClear(m_finishedEvent);
    DeleteCriticalSection(&m_cs);
    throw VmPlatformError(HRESULT_FROM_WIN32(error));
  }
}

CThreadHeartbeatSender::~CThreadHeartbeatSender() {
  Stop();
  // A sender that never ran still owns its socket.
  CloseSocket(m_socket);
  // Dropped only after Stop, which takes its log from the context.
  m_context = nullptr;
  CloseHandleAndClear(m_closeEvent);
  CloseHandleAndClear(m_finishedEvent);
  DeleteCriticalSection(&m_cs);
}

// A sender serves one run: at its end Run closes the socket and sets it to 0. For a client that
// registers again AddClient makes a new sender.
bool CThreadHeartbeatSender::Start() {
  VmCritSecLock lock(m_cs);
  if (m_thread) return false;
  AddRef();
  m_thread = CreateThread(nullptr, 0, &CThreadHeartbeatSender::ThreadProc, this, 0, nullptr);
  if (!m_thread) {
    Release();
    return false;
  }
  return true;
}

// When the thread has already ended by itself, the finished event is still signalled and the wait
// returns at once.
bool CThreadHeartbeatSender::Stop(DWORD timeoutMs) {
  VmCritSecLock lock(m_cs);
  if (!m_thread) return true;
  SetEvent(m_closeEvent);
  WaitThreadEnd(m_finishedEvent, timeoutMs, LogOf(m_context), "CThreadHeartbeatSender::Stop");
  CloseHandleAndClear(m_thread);
  return true;
}

bool CThreadHeartbeatSender::IsRunning() {
  VmCritSecLock lock(m_cs);
  return m_thread && WaitForSingleObject(m_thread, 0) != WAIT_OBJECT_0;
}

DWORD CThreadHeartbeatSender::ThreadProc(LPVOID self) {
  CThreadHeartbeatSender* sender = static_cast<CThreadHeartbeatSender*>(self);
  sender->Run();
  sender->Release();
  return 0;
}

// The active group name is read anew for each heartbeat, so a changed partnership reaches the
// client with the next one. Without a configuration manager the name is empty. Write errors are
// left to Run, which counts them.
void CThreadHeartbeatSender::SendHeartbeat() {
  Notifs::CNotifHeartbeat heartbeat;
  IConfigurationManagerPtr manager = m_context ? m_context->GetConfigurationManager() : IConfigurationManagerPtr();
  heartbeat.AddHint(Hints::CHintPtr(new Hints::CHintValidatePartnership(manager ? manager->GetActiveGroupName() : "")));
  Net::CSocketWriter(m_socket).WriteNotif(heartbeat);
}

void CThreadHeartbeatSender::Run() {
  const char* const function = "CThreadHeartbeatSender::Run";
  Error::IVmLogFile* log = LogOf(m_context);
  try {
    for (bool done = false; !done;) {
      DWORD wait;
      {
        // This selection ends with its block, before the switch below writes a heartbeat to the
        // same socket.
        Net::CSocketEventSelect select(m_socket, FD_CLOSE, "Failed to subscribe on close event.", "ThreadEventsReceiver",
                                       function, __LINE__);
        HANDLE handles[2] = {m_closeEvent, select.Get()};
        // The time-out is the heartbeat's clock: a period in which neither a stop nor a close
        // arrives leads to one heartbeat.
        wait = WaitForMultipleObjects(2, handles, FALSE, m_periodMs);
        if (wait == WAIT_OBJECT_0 + 1) {
          WSANETWORKEVENTS events{};
          WSAEnumNetworkEvents(m_socket, select.Get(), &events);
          // Bytes from a client count as nothing; only a close ends the sender.
          if (!(events.lNetworkEvents & FD_CLOSE)) continue;
        }
      }
      switch (wait) {
        case WAIT_OBJECT_0:
          done = true;
          break;
        case WAIT_OBJECT_0 + 1:
          SyncLogInfo(log, FormatStr("Received closing socket signal for client '%s' in '%s'.", m_clientName.c_str(),
                                     function));
          done = true;
          break;
        case WAIT_TIMEOUT:
          try {
            SendHeartbeat();
            // Only failures in a row count; one heartbeat that gets through starts the count
            // again.
            m_failures = 0;
          } catch (Error::VmException& e) {
            SyncLogError(log, FormatStr("Error during sending heartbit for client %s. %s", m_clientName.c_str(),
                                        e.GetText().c_str()));
            // The count is raised before the comparison, so kMaxFailures failures are tolerated:
            // with a limit of 3, the fourth in a row ends the sender.
            if (++m_failures > kMaxFailures) {
              SyncLogError(log, FormatStr("Error in sender thread for client '%s' in '%s'. The sender will shut down.",
                                          m_clientName.c_str(), function));
              done = true;
            }
          }
          break;
        default:
          break;
      }
    }
  } catch (...) {
    // Whatever is not a failed heartbeat, such as an error while subscribing to the close event,
    // ends the sender at once without being counted.
    SyncLogError(log, FormatStr("Error in sender thread for client %s in '%s'. The sender will shut down.",
                                m_clientName.c_str(), function));
  }
  // The socket is closed here, but the service's map is not told: a sender that ended by itself
  // stays listed until its client registers again or is removed, or StopAll runs.
  CloseSocket(m_socket);
  SetEvent(m_finishedEvent);
}

// ---------------------------------------------------------------- service
const VmGuid CServiceHeartbeatSenders::kServiceId = [] {
  VmGuid id(VmGuid::Null);
  id.FromString("{F727ECCD-3D5D-41DE-BE93-CA1E0E26D59A}");
  return id;
}();

CServiceHeartbeatSenders::CServiceHeartbeatSenders() { InitializeCriticalSection(&m_cs); }

CServiceHeartbeatSenders::~CServiceHeartbeatSenders() {
  // Needs both locks, so it runs before the critical section is deleted.
  StopAll();
  DeleteCriticalSection(&m_cs);
}

void CServiceHeartbeatSenders::AddClient(SOCKET s, const std::string& clientName,
                                         const ISynchronizerContextPtr& context) {
  // Registrations are serialised as a whole: two registrations of one client
  // at once must not both remove the old sender and then both insert, which
  // would leave a running sender outside the map that nothing ever stops.
  std::lock_guard<std::mutex> registration(m_registrationLock);
  // The variant without locking is needed, as a std::mutex must not be locked twice by one thread.
  // The old sender is stopped before the new one exists. Locks are taken in the order
  // m_registrationLock, then m_cs.
  RemoveClientLocked(clientName);
  CThreadHeartbeatSenderPtr sender(new CThreadHeartbeatSender(s, clientName, context, m_periodMs));
  {
    VmCritSecLock lock(m_cs);
    m_senders[clientName] = sender;
  }
  sender->Start();
}

void CServiceHeartbeatSenders::RemoveClient(const std::string& clientName) {
  std::lock_guard<std::mutex> registration(m_registrationLock);
  RemoveClientLocked(clientName);
}

void CServiceHeartbeatSenders::RemoveClientLocked(const std::string& clientName) {
  CThreadHeartbeatSenderPtr sender;
  {
    VmCritSecLock lock(m_cs);
    auto it = m_senders.find(clientName);
    if (it == m_senders.end()) return;
    // This reference keeps the sender alive once its map entry is erased.
    sender = it->second;
    m_senders.erase(it);
  }
  // Stopped outside the map's lock, so lookups are not held up meanwhile.
  sender->Stop();
}

void CServiceHeartbeatSenders::StopAll() {
  // Held until the last sender has been stopped, so no registration can slip in between. The
  // senders are stopped one after another, and their waits add up.
  std::lock_guard<std::mutex> registration(m_registrationLock);
  std::vector<CThreadHeartbeatSenderPtr> senders;
  {
    VmCritSecLock lock(m_cs);
    for (auto& entry : m_senders) senders.push_back(entry.second);
    m_senders.clear();
  }
  for (CThreadHeartbeatSenderPtr& sender : senders) sender->Stop();
}

// Counts the entries of the map, including senders whose thread has already ended.
size_t CServiceHeartbeatSenders::GetCount() {
  VmCritSecLock lock(m_cs);
  return m_senders.size();
}

CThreadHeartbeatSenderPtr CServiceHeartbeatSenders::Find(const std::string& clientName) {
  VmCritSecLock lock(m_cs);
  auto it = m_senders.find(clientName);
  return it == m_senders.end() ? CThreadHeartbeatSenderPtr() : it->second;
}

CServiceHeartbeatSendersPtr GetHeartbeatSendersService(const CSyncServicesContainerPtr& services) {
  if (!services) return CServiceHeartbeatSendersPtr();
  // Held over both the search and the registration, so two callers at once cannot each create a
  // service. FindService and RegisterService enter the same critical section again, which Windows
  // allows to the thread that owns it.
  VmCritSecLock lock(services->GetLock());
  ISyncLibServicePtr found = services->FindService(CServiceHeartbeatSenders::kServiceId);
  // The cast gives null both when nothing is registered and when the entry is of another type; in
  // the latter case the new service replaces it.
  if (CServiceHeartbeatSenders* existing = dynamic_cast<CServiceHeartbeatSenders*>(found.Get()))
    return CServiceHeartbeatSendersPtr(existing);
  CServiceHeartbeatSendersPtr created(new CServiceHeartbeatSenders());
  services->RegisterService(CServiceHeartbeatSenders::kServiceId, created.Get());
  return created;
}
