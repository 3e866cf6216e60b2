// The program's transport on top of the network library: the server side
// every running copy offers on its listening port (a listening thread and
// one reading thread per connection, which checks the protocol version,
// hands each request to the notifications executor and writes the answer),
// and the two client-side senders: one request per connection, or one
// connection for the whole request sequence of a synchronisation.
#pragma once

#include <deque>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "CRefCountPtr.h"
#include "CRefCountedT.h"
#include "ListeningThreadT.h"
#include "NotificationsExecutor.h"
#include "Notifs.h"
#include "ReadingThreadT.h"
#include "SocketScope.h"
#include "SynchronizerContext.h"

struct _ErrorTraits {};

class CListeningThread : public Net::CListeningThreadT<struct _ErrorTraits>, public CRefCountedT<FreeThreadedModel> {
 public:
  CListeningThread(int port, const ISynchronizerContextPtr& context);
  ~CListeningThread() override;

  int GetPort() override { return m_port; }

  // Runs the listener on a thread of its own, which holds a reference to it.
  bool StartThread();
  // Asks the listener to end and waits; on a time-out it is left to run out.
  bool StopThread(DWORD timeoutMs);

 protected:
  void OnAccept(SOCKET s, const std::string& peerAddress) override;
  // A port that could not be bound is told to the window.
  void OnStop() override;
  // The partner's addresses keep their room when others flood the port.
  bool IsPreferredPeer(const std::string& peerAddress) override;

 private:
  static DWORD ListenProc(LPVOID self);
  static constexpr ULONGLONG kPartnerAddressesMaxAgeMs = 10000;

  int m_port;
  ISynchronizerContextPtr m_context;
  // The partner's addresses as last resolved for admission, and when.
  std::vector<std::string> m_partnerAddresses;
  ULONGLONG m_partnerResolvedAt = 0;
};

typedef CRefCountPtr<CListeningThread> CListeningThreadPtr;

// The frame limits of this process from the registry options "MaxFrameSize"
// (bytes) and "SpillFolderLimitMB"; a missing value keeps the default.
void ApplyFrameLimitOptions();

// The engine's log of refused requests: with a refusal's text it is written
// once while the sender's requests keep being refused (then counted);
// without one (null) the sender was served, and a run of refusals is summed
// up.
void LogRefusal(const ISynchronizerContextPtr& context, const std::string& address, const std::string* refusal);

class CReadingThread : public Net::CReadingThreadT<struct _ErrorTraits, Notifs::CNotifFactory> {
 public:
  explicit CReadingThread(const ISynchronizerContextPtr& context) : m_context(context) {}
  ~CReadingThread() override = default;

  void ProcessNotification(CRefCountPtr<Notifs::CNotif>& notif) override;

  // Frames of a computer that is not the partner stay below the spill size:
  // what it may ask needs no more, and it never takes spill space or the
  // large-frame gate.
  static constexpr DWORD kStrangerMaxFrameSize = 0x400000;

 protected:
  int GetIdleLimit() override { return 60; }
  // Asked before each message: a connection becomes the partner's when a
  // set-up on it made its computer the partner.
  DWORD GetMaxFrameSize() override;
  // A connection that ends without closing its run still gets the folder
  // caches' unsaved changes written.
  void OnStop() override;
  // Every failure of this side reaches the log; one that this computer's
  // user must act on (its disk is full) also reaches the window.
  void Trace(const std::string& text) override;
  void OnReadFailure(const Error::VmException* e, const std::string& line) override;

 private:
  // Keeps the fault for the window and tells it.
  void ReportServingFault(const std::string& text, SServingFault::Kind kind);
  // The answer, the failure's text, or the empty reply when both are empty.
  void WriteAnswer(const Notifs::CNotifPtr& answer, const std::string& error);
  // Commits the received items whose answers wait and sends those answers
  // in order; an item whose commit failed is answered with the failure.
  void FlushHeldAnswers();
  bool MoreInput() const;

 private:
  ISynchronizerContextPtr m_context;
  CPeerConnectionState m_connection;
  // Received items are committed a few at a time: while the next request of
  // the sequence is already here, an item's answer waits (the sender keeps
  // several in flight on the connection), and it is sent only once its
  // commit is done.
  struct SHeldAnswer {
    Notifs::CNotifPtr answer;
    std::string error;
  };
  std::vector<SHeldAnswer> m_held;
  static constexpr size_t kMaxHeldAnswers = 16;
};

// One request on a connection of its own.
class CNotificationSender : public CRefCountedT<FreeThreadedModel> {
 public:
  static constexpr int kConnectTimeoutMs = 10000;

  ~CNotificationSender() override = default;
  // Connects, writes the message, reads and keeps the reply, closes. Every
  // failure reaches the caller; the connection is closed on every path.
  virtual void SendWithTimeout(Notifs::CNotif& message, const std::string& host, int port, int connectTimeoutMs);
  virtual void Send(Notifs::CNotif& message, const std::string& host, int port);
  Notifs::CNotifPtr GetResponse() const { return m_reply; }

 private:
  Notifs::CNotifPtr m_reply;
};

typedef CRefCountPtr<CNotificationSender> CNotificationSenderPtr;

// The connection of a request sequence; ends the sequence politely (a close
// message and its answer) before closing.
class CSocketScopeWithSeqClose : public Net::CSocketScope {
 public:
  CSocketScopeWithSeqClose() = default;
  ~CSocketScopeWithSeqClose() override;
};

class CNotificationSenderSerial : public CRefCountedT<FreeThreadedModel> {
 public:
  static constexpr int kConnectTimeoutMs = 10000;

  ~CNotificationSenderSerial() override = default;
  // Sends one request of the sequence (connection mode 2) and keeps its
  // reply (null for the empty reply). Connects on the first call; later
  // calls reuse the connection whatever host and port they name. A reply
  // that reports a failure of the partner raises "Server error: %s".
  virtual void Proceed(Notifs::CNotif& message, const std::string& host, int port);
  // Proceed's two halves, for a caller that keeps requests in flight on
  // several connections: Post writes the request, Collect reads its reply.
  // A connection that fails while a request is on it is closed (its later
  // bytes could answer the wrong request); the next Post connects again.
  void Post(Notifs::CNotif& message, const std::string& host, int port);
  void Collect();
  virtual Notifs::CNotifPtr GetReply() const { return m_reply; }
  bool IsConnected() const { return m_connection.IsConnected(); }

 private:
  Notifs::CNotifPtr m_reply;
  CSocketScopeWithSeqClose m_connection;
};

typedef CRefCountPtr<CNotificationSenderSerial> CNotificationSenderSerialPtr;

// Requests of a run kept in flight on a few connections to the partner at
// once (the partner serves each connection on a thread of its own), so this
// computer prepares the next request while the partner serves the last and
// neither side waits for the other. Each connection ("lane") carries one
// request at a time and answers are taken in the order the requests went
// out. The first lane is the run's own connection; the others are opened by
// the constructor, each tried with an empty hints message, and one that is
// not answered is not used (the partner may hold fewer connections of one
// address). A lane whose connection fails later is not used again. The
// extra lanes end their sequences when the object goes; what is still in
// flight then is given up, so the owner drains first.
class CRequestLanes {
 public:
  // Called with the lane once its request is the oldest in flight: reads the
  // answer (lane.Collect()) and handles it; its failures are its own.
  typedef std::function<void(CNotificationSenderSerial& lane)> Done;

  // depth: how many requests may wait for their answers on one connection.
  CRequestLanes(const CNotificationSenderSerialPtr& run, size_t lanes, const std::string& host, int port,
                size_t depth = 1);
  ~CRequestLanes();
  CRequestLanes(const CRequestLanes&) = delete;
  CRequestLanes& operator=(const CRequestLanes&) = delete;

  // Writes the request on the next free lane, first handing answers to their
  // Done until one is free. A request that is alone (a large frame, which
  // the partner takes in only one at a time) goes when nothing else is in
  // flight and is answered before the next one goes. A failed write throws
  // and the request is not in flight.
  void Post(Notifs::CNotif& request, Done done, bool alone = false);
  // Hands every answer still due to its Done.
  void Drain();
  size_t GetLaneCount() const { return m_lanes.size(); }

 private:
  void FinishOldest();

  struct SLane {
    CNotificationSenderSerialPtr sender;
    size_t inFlight = 0;
  };
  std::vector<SLane> m_lanes;
  std::deque<std::pair<size_t, Done>> m_inFlight;
  size_t m_next = 0;
  size_t m_depth;
  std::string m_host;
  int m_port;
};

// The sequence's last reply as the message the caller expects; null when the
// partner answered with another message or with the empty reply. The sender
// keeps the reply alive until its next request.
template <class T>
T* ReplyAs(const CNotificationSenderSerialPtr& sender) {
  Notifs::CNotifPtr reply = sender->GetReply();
  return dynamic_cast<T*>(reply.Get());
}
