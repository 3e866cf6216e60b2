// The listening and reading thread templates serving real connections.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "ListeningThreadT.h"
#include "NetTestSupport.h"
#include "RecordingLog.h"
#include "ReadingThreadT.h"
#include "SocketReader.h"
#include "SocketWriter.h"

using namespace NetTest;

namespace {

// The log the listener is handed, and what the server's handlers saw.
struct CServerLog : Testing::CRecordingLog {
  std::mutex m;
  std::vector<std::string> handled;
  std::atomic<SOCKET> keptSocket{0};  // the socket a mode-1 handler took over
};

// Answers every message with a message of the same text in mode 0, and keeps
// the connection of a mode-1 message for itself.
class CTestReadingThread : public Net::CReadingThreadT<struct _ErrorTraits, CTestFactory> {
 public:
  CTestReadingThread(CServerLog& log, DWORD waitLimit) : m_log(log), m_waitLimit(waitLimit) {}

 protected:
  void ProcessNotification(CRefCountPtr<CTestNotif>& notif) override {
    {
      std::lock_guard<std::mutex> lock(m_log.m);
      m_log.handled.push_back(notif->m_text);
    }
    CTestNotif answer("re:" + notif->m_text, 0);
    Net::CSocketWriter(m_socket).WriteNotif(answer);
    if (notif->GetConnectionMode() == 0) {
      closesocket(m_socket);
      m_socket = 0;
    } else if (notif->GetConnectionMode() == 1) {
      m_log.keptSocket = m_socket;
    }
  }
  DWORD GetWaitLimit() override { return m_waitLimit; }

 private:
  CServerLog& m_log;
  DWORD m_waitLimit;
};

class CTestListener : public Net::CListeningThreadT<struct _ErrorTraits> {
 public:
  CTestListener(CServerLog& log, int port = 0, int maxThreads = 64, DWORD waitLimit = 60000)
      : m_log(log), m_port(port), m_max(maxThreads), m_waitLimit(waitLimit) {
    SetLog(&log);
  }
  // Room per address, room kept for the preferred peer and who that is.
  void SetAdmission(int perAddress, int reserved, const std::string& preferred) {
    m_perAddress = perAddress;
    m_reserved = reserved;
    m_preferred = preferred;
  }
  ~CTestListener() override {
    SetEvent(GetStopEvent());
    if (m_started) WaitForSingleObject(GetFinishedEvent(), 10000);
  }
  bool HasEnded() const { return m_ended; }
  void Start() {
    m_started = true;
    SetThreadHandle(CreateThread(nullptr, 0, &ThreadProc, static_cast<CListeningThreadT*>(this), 0, nullptr));
    for (int i = 0; i < 500 && !IsListening() && !m_ended; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

 protected:
  void OnAccept(SOCKET s, const std::string& peer) override {
    auto* reader = new CTestReadingThread(m_log, m_waitLimit);
    reader->SetSocket(s, peer);
    HANDLE h = CreateThread(nullptr, 0, &CTestReadingThread::ThreadProc,
                            static_cast<Net::CReadingThreadT<struct _ErrorTraits, CTestFactory>*>(reader), 0,
                            nullptr);
    CloseHandle(h);
  }
  void OnStop() override { m_ended = true; }
  int GetPort() override { return m_port; }
  int GetMaxReadingThreads() override { return m_max; }
  int GetMaxConnectionsPerAddress() override { return m_perAddress; }
  int GetReservedForPreferred() override { return m_reserved; }
  bool IsPreferredPeer(const std::string& peer) override { return peer == m_preferred; }

 private:
  CServerLog& m_log;
  int m_port, m_max;
  DWORD m_waitLimit;
  int m_perAddress = 64, m_reserved = 0;
  std::string m_preferred;
  bool m_started = false;
  std::atomic<bool> m_ended{false};
};

std::string Ask(SOCKET s, const std::string& text, int mode) {
  Net::CSocketWriter(s).WriteNotif(CTestNotif(text, mode));
  CRefCountPtr<CTestNotif> answer;
  Net::CSocketReader(s, true, nullptr, 5).ReadNotif<CTestFactory>(answer);
  return answer ? answer->m_text : "(none)";
}

// True when the server has closed its end of the connection.
bool ClosedByServer(SOCKET s) {
  try {
    VmMemoryArchive ar;
    Net::CSocketReader(s, true, nullptr, 3).ReadArchive(ar);
  } catch (Error::VmException& e) {
    return e.GetText() == "SocketReader: transmission interrupted by the peer.";
  }
  return false;
}

bool WaitForNoReadingThreads() {
  for (int i = 0; i < 500; ++i) {
    if (Net::ReadingThreadCount() == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

}  // namespace

// Mode 2 keeps the connection for the next message, mode 0 ends it after the
// answer.
TEST(ReadingThread, RequestSequenceThenCloseOnOneConnection) {
  CServerLog log;
  CTestListener listener(log);
  listener.Start();
  Net::CSocketScope c(Net::CSocketConnector().Proceed("127.0.0.1", listener.GetBoundPort()));
  for (const char* t : {"a", "b", "c"}) EXPECT_EQ(std::string("re:") + t, Ask(c.Get(), t, 2));
  EXPECT_EQ("re:d", Ask(c.Get(), "d", 0));
  EXPECT_TRUE(ClosedByServer(c.Get()));
  EXPECT_TRUE(WaitForNoReadingThreads());
  EXPECT_EQ((std::vector<std::string>{"a", "b", "c", "d"}), log.handled);

  // A sender that writes its requests ahead of the answers: each is found
  // waiting and served in order, and the last still ends the connection.
  Net::CSocketScope ahead(Net::CSocketConnector().Proceed("127.0.0.1", listener.GetBoundPort()));
  for (const char* t : {"e", "f", "g"}) Net::CSocketWriter(ahead.Get()).WriteNotif(CTestNotif(t, 2));
  Net::CSocketWriter(ahead.Get()).WriteNotif(CTestNotif("h", 0));
  for (const char* t : {"e", "f", "g", "h"}) {
    CRefCountPtr<CTestNotif> answer;
    Net::CSocketReader(ahead.Get(), true, nullptr, 5).ReadNotif<CTestFactory>(answer);
    EXPECT_EQ(std::string("re:") + t, answer ? answer->m_text : "(none)");
  }
  EXPECT_TRUE(ClosedByServer(ahead.Get()));
  EXPECT_TRUE(WaitForNoReadingThreads());
  EXPECT_EQ((std::vector<std::string>{"a", "b", "c", "d", "e", "f", "g", "h"}), log.handled);
}

// Mode 1: the thread ends after the answer and the connection stays open for
// whoever took it.
TEST(ReadingThread, EventChannelModeLeavesTheConnectionOpen) {
  CServerLog log;
  CTestListener listener(log);
  listener.Start();
  Net::CSocketScope c(Net::CSocketConnector().Proceed("127.0.0.1", listener.GetBoundPort()));
  EXPECT_EQ("re:register", Ask(c.Get(), "register", 1));
  EXPECT_TRUE(WaitForNoReadingThreads());
  SOCKET kept = log.keptSocket;
  ASSERT_NE(0, kept);
  Net::CSocketWriter(kept).WriteNotif(CTestNotif("beat", 0));
  CRefCountPtr<CTestNotif> beat;
  Net::CSocketReader(c.Get(), true, nullptr, 5).ReadNotif<CTestFactory>(beat);
  ASSERT_TRUE(beat);
  EXPECT_EQ("beat", beat->m_text);
  closesocket(kept);
}

TEST(ReadingThread, UnknownTypeClosesWithoutAnswerAndSilenceTimesOut) {
  CServerLog log;
  CTestListener listener(log, 0, 64, 300);
  listener.Start();
  {
    Net::CSocketScope c(Net::CSocketConnector().Proceed("127.0.0.1", listener.GetBoundPort()));
    int32_t frame[4] = {4, 16, 4, 18};
    Net::CSocketWriter(c.Get()).Send(frame, sizeof(frame));
    EXPECT_TRUE(ClosedByServer(c.Get()));
  }
  {
    // Connected, then nothing: the server gives up after its wait limit.
    Net::CSocketScope c(Net::CSocketConnector().Proceed("127.0.0.1", listener.GetBoundPort()));
    auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(ClosedByServer(c.Get()));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  }
  EXPECT_TRUE(log.handled.empty());
  EXPECT_TRUE(WaitForNoReadingThreads());
}

TEST(ListeningThread, ConnectionsBeyondTheCapAreClosedAtOnce) {
  CServerLog log;
  CTestListener listener(log, 0, 2);
  listener.Start();
  {
    Net::CSocketScope a(Net::CSocketConnector().Proceed("127.0.0.1", listener.GetBoundPort()));
    Net::CSocketScope b(Net::CSocketConnector().Proceed("127.0.0.1", listener.GetBoundPort()));
    for (int i = 0; i < 200 && Net::ReadingThreadCount() < 2; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    Net::CSocketScope third(Net::CSocketConnector().Proceed("127.0.0.1", listener.GetBoundPort()));
    EXPECT_TRUE(ClosedByServer(third.Get()));
    EXPECT_EQ("re:still", Ask(a.Get(), "still", 0));
    std::vector<std::string> errors = log.Errors();
    ASSERT_EQ(1u, errors.size());
    EXPECT_NE(std::string::npos, errors[0].find("Refused connection"));
  }
  // The reading threads end before the log they write to goes.
  EXPECT_TRUE(WaitForNoReadingThreads());
}

namespace {
bool WaitFor(const std::function<bool()>& condition, int ms) {
  for (int waited = 0; waited < ms; waited += 10) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return condition();
}

// A blocking connection to the port from the given loopback address.
SOCKET ConnectFrom(const char* source, int port) {
  SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  inet_pton(AF_INET, source, &a.sin_addr);
  EXPECT_EQ(0, bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)));
  a.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  EXPECT_EQ(0, connect(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)));
  return s;
}
}  // namespace

// Slow senders from other addresses take one address's share at most and
// never the room kept for the partner: the partner is served throughout.
TEST(ListeningThread, FloodsAndSlowSendersLeaveThePartnerServed) {
  CServerLog log;
  CTestListener listener(log, 0, 8);
  listener.SetAdmission(2, 4, "127.0.0.1");
  listener.Start();
  const int port = listener.GetBoundPort();
  std::vector<std::unique_ptr<Net::CSocketScope>> strangers;
  for (const char* from : {"127.0.0.2", "127.0.0.3", "127.0.0.4"})
    for (int i = 0; i < 5; ++i) {
      strangers.push_back(std::make_unique<Net::CSocketScope>(ConnectFrom(from, port)));
      // One byte of a header, then nothing: each holds a reading thread.
      send(strangers.back()->Get(), "\x04", 1, MSG_NOSIGNAL);
    }
  // 2 from .2, 2 from .3, then the room left is the partner's.
  ASSERT_TRUE(WaitFor(
      [&] { return Net::ReadingThreadCount() == 4 && log.Errors().size() == 11; },
      5000));
  EXPECT_EQ(2, Net::ReadingThreadCountFrom("127.0.0.2"));
  EXPECT_EQ(0, Net::ReadingThreadCountFrom("127.0.0.4"));
  for (int i = 0; i < 3; ++i) {
    Net::CSocketScope partner(ConnectFrom("127.0.0.1", port));
    EXPECT_EQ("re:sync", Ask(partner.Get(), "sync", 0));
  }
  std::vector<std::string> errors = log.Errors();
  EXPECT_NE(std::string::npos, errors[0].find("Refused connection from '127.0.0.2': it holds 2 connections"));
  EXPECT_NE(std::string::npos, errors.back().find("Refused connection from '127.0.0.4': 4 connections are open"));
  strangers.clear();
  EXPECT_TRUE(WaitForNoReadingThreads());
}

// Stopping ends the listener and frees its port; a listener that cannot bind
// says why.
TEST(ListeningThread, StopFreesThePortAndBindFailureIsLogged) {
  CServerLog log;
  int port = 0;
  {
    CTestListener first(log);
    first.Start();
    port = first.GetBoundPort();
    ASSERT_NE(0, port);
    CTestListener second(log, port);
    second.Start();
    EXPECT_TRUE(second.HasEnded());
    std::vector<std::string> errors = log.Errors();
    ASSERT_EQ(1u, errors.size());
    EXPECT_NE(std::string::npos, errors[0].find("Error binding listening socket. (port"));
    EXPECT_NE(std::string::npos, errors[0].find("Address already in use"));
  }
  CTestListener again(log, port);
  again.Start();
  EXPECT_TRUE(again.IsListening());
  Net::CSocketScope c(Net::CSocketConnector().Proceed("127.0.0.1", port));
  EXPECT_EQ("re:x", Ask(c.Get(), "x", 0));
}
