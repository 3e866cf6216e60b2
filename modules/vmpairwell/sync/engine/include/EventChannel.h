// The event channel: each running copy keeps a connection to its partner to
// know whether the partner is online and still regards the two computers as
// partners. CThreadEventsReceiver is the client (connects, registers, then
// only reads heartbeats); CServiceHeartbeatSenders is the serving side, one
// CThreadHeartbeatSender per registered client.
//
// Threads are never killed: Stop asks the thread to end and waits; on a
// time-out it logs and lets the thread run out, which holds its own
// reference to the object until it ends.
#pragma once

#include <map>
#include <mutex>
#include <string>

#include "CRefCountPtr.h"
#include "CRefCountedT.h"
#include "SynchronizerContext.h"
#include "VmGuid.h"
#include "VmRepeatedFailureLog.h"
#include "winsock.h"

class CThreadEventsReceiver : public CRefCountedT<FreeThreadedModel> {
 public:
  static constexpr DWORD kStopWaitMs = 20000;
  static constexpr DWORD kPauseMs = 2500;
  static constexpr int kConnectTimeoutMs = 10000;
  // More whole seconds than this without a sign of life: offline.
  static constexpr int64_t kHeartbeatTimeoutSeconds = 18;

  CThreadEventsReceiver(const ISynchronizerContextPtr& context, const std::string& host, int port);
  ~CThreadEventsReceiver() override;

  // Starts the thread; false when one runs already or none can be made.
  bool Start();
  // Asks the thread to end and waits up to the time-out. True when it ended;
  // on a time-out the thread is left to run out (logged).
  bool Stop(DWORD timeoutMs = kStopWaitMs);
  // Asks the thread to end without waiting for it. Once asked, it reports
  // nothing more to the window, even when a connection it was making
  // succeeds.
  void RequestStop();
  bool IsRunning();

  // The pause between the receiver's waits and reconnections (tests).
  void SetPauseMs(DWORD ms) { m_pauseMs = ms; }

  // The thread body.
  void Run();
  // Connects and registers; the connected socket, or 0.
  SOCKET ConnectToServer();
  // Reads heartbeats until a time-out or the partner closes; throws
  // Error::VmTerminateException when the stop event is set.
  void ReceiveIncomingEvents(SOCKET s);

 private:
  static DWORD ThreadProc(LPVOID self);
  // Waits on the stop event; throws Error::VmTerminateException when set.
  void PauseOrLeave();

  CRITICAL_SECTION m_cs;
  HANDLE m_thread = nullptr;
  HANDLE m_stopEvent = nullptr;
  HANDLE m_finishedEvent = nullptr;
  ISynchronizerContextPtr m_context;
  std::string m_host;
  int m_port;
  DWORD m_pauseMs = kPauseMs;
  // Failed connections in a row (the receiver's own thread only).
  Error::VmRepeatedFailureLog m_connectFailures;
};

typedef CRefCountPtr<CThreadEventsReceiver> CThreadEventsReceiverPtr;

class CThreadHeartbeatSender : public CRefCountedT<FreeThreadedModel> {
 public:
  static constexpr DWORD kPeriodMs = 5000;
  static constexpr DWORD kStopWaitMs = 20000;
  // Consecutive failed heartbeats after which the sender gives up.
  static constexpr int kMaxFailures = 5;

  // Takes ownership of the socket.
  CThreadHeartbeatSender(SOCKET s, const std::string& clientName, const ISynchronizerContextPtr& context,
                         DWORD periodMs = kPeriodMs);
  ~CThreadHeartbeatSender() override;

  bool Start();
  // Ends the thread (see the file comment); true.
  bool Stop(DWORD timeoutMs = kStopWaitMs);
  bool IsRunning();
  std::string GetClientName() const { return m_clientName; }

  void Run();

 private:
  static DWORD ThreadProc(LPVOID self);
  void SendHeartbeat();

  CRITICAL_SECTION m_cs;
  HANDLE m_closeEvent = nullptr;
  HANDLE m_finishedEvent = nullptr;
  HANDLE m_thread = nullptr;
  SOCKET m_socket;
  std::string m_clientName;
  int m_failures = 0;
  ISynchronizerContextPtr m_context;
  DWORD m_periodMs;
};

typedef CRefCountPtr<CThreadHeartbeatSender> CThreadHeartbeatSenderPtr;

class CServiceHeartbeatSenders : public ISyncLibService {
 public:
  // The identifier under which the service is kept in the context.
  static const VmGuid kServiceId;

  CServiceHeartbeatSenders();
  ~CServiceHeartbeatSenders() override;

  // Replaces the client's earlier sender with a new one on the socket.
  void AddClient(SOCKET s, const std::string& clientName, const ISynchronizerContextPtr& context);
  void RemoveClient(const std::string& clientName);
  void StopAll() override;

  size_t GetCount();
  CThreadHeartbeatSenderPtr Find(const std::string& clientName);
  // The heartbeat period of senders made from now on (tests).
  void SetPeriodMs(DWORD ms) { m_periodMs = ms; }

 private:
  void RemoveClientLocked(const std::string& clientName);

  // Held across a whole registration, removal or stop of all.
  std::mutex m_registrationLock;
  CRITICAL_SECTION m_cs;
  std::map<std::string, CThreadHeartbeatSenderPtr> m_senders;
  DWORD m_periodMs = CThreadHeartbeatSender::kPeriodMs;
};

typedef CRefCountPtr<CServiceHeartbeatSenders> CServiceHeartbeatSendersPtr;

// The context's heartbeat-senders service, made and registered when missing.
CServiceHeartbeatSendersPtr GetHeartbeatSendersService(const CSyncServicesContainerPtr& services);
