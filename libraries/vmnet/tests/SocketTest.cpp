// The socket layer over real loopback connections.
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <thread>

#include "NetTestSupport.h"
#include "SocketReader.h"
#include "SocketWriter.h"
#include "VmExceptionCommon.h"
#include "VmExceptionText.h"

using namespace NetTest;

namespace {

// Writes raw bytes with the plain socket call (no framing).
void SendRaw(SOCKET s, const void* p, size_t n) {
  const char* c = static_cast<const char*>(p);
  while (n) {
    ssize_t r = send(s, c, n, MSG_NOSIGNAL);
    if (r < 0 && errno == EAGAIN) {
      pollfd f{s, POLLOUT, 0};
      poll(&f, 1, 1000);
      continue;
    }
    ASSERT_GT(r, 0);
    c += r;
    n -= static_cast<size_t>(r);
  }
}

std::vector<BYTE> Header(int32_t count, int32_t total) {
  std::vector<BYTE> h(8);
  std::memcpy(h.data(), &count, 4);
  std::memcpy(h.data() + 4, &total, 4);
  return h;
}

// One frame of `size` bytes in all, its header first, the rest `fill`.
std::vector<BYTE> Frame(DWORD size, BYTE fill) {
  std::vector<BYTE> frame(size, fill);
  auto h = Header(4, static_cast<int32_t>(size));
  std::memcpy(frame.data(), h.data(), 8);
  return frame;
}

std::string ReadError(SOCKET s, int idleLimit = 60) {
  try {
    CRefCountPtr<CTestNotif> n;
    Net::CSocketReader(s, true, nullptr, idleLimit).ReadNotif<CTestFactory>(n);
  } catch (Error::VmException& e) {
    return e.GetText();
  }
  return "no error";
}

class CObserver : public Net::ITransferObserver {
 public:
  std::function<void(unsigned)> onDone;
  std::vector<unsigned> done;
  unsigned total = 0;
  HANDLE abortEvent = nullptr;
  void SetTotal(unsigned t) override { total = t; }
  void SetDone(unsigned d) override {
    done.push_back(d);
    if (onDone) onDone(d);
  }
  HANDLE GetAbortEvent() override { return abortEvent; }
};

}  // namespace

TEST(SocketFrame, MessageRoundTripsWithItsHeaderAndLength) {
  CLoopback link;
  CRefCountPtr<CTestNotif> sent = new CTestNotif("hello", 2);
  DWORD written = 0;
  Net::CSocketWriter(link.client.Get()).WriteNotif(*sent, &written);

  // Peek at the header: int item total, int item type id.
  BYTE head[16];
  pollfd f{link.server.Get(), POLLIN, 0};
  ASSERT_EQ(1, poll(&f, 1, 5000));
  ASSERT_EQ(16, recv(link.server.Get(), head, 16, MSG_PEEK | MSG_WAITALL));
  int32_t v[4];
  std::memcpy(v, head, 16);
  EXPECT_EQ(4, v[0]);
  EXPECT_EQ(static_cast<int32_t>(written), v[1]);
  EXPECT_EQ(4, v[2]);
  EXPECT_EQ(7, v[3]);

  CRefCountPtr<CTestNotif> got;
  DWORD read = 0;
  Net::CSocketReader(link.server.Get(), true).ReadNotif<CTestFactory>(got, &read);
  ASSERT_TRUE(got);
  EXPECT_EQ("hello", got->m_text);
  EXPECT_EQ(2, got->GetConnectionMode());
  EXPECT_EQ(written, read);
}

// The 4-byte empty reply reads as no message, and neither it nor a frame
// takes bytes of the frame behind it.
TEST(SocketFrame, EmptyReplyAndBackToBackFramesKeepTheirBoundaries) {
  CLoopback link;
  VmMemoryArchive all;
  int32_t zero = 0;
  all.WriteRaw(&zero, 4);
  for (const char* text : {"first", "second"}) {
    VmMemoryArchive frame;
    frame.WriteInt(0);
    frame.WriteObject(7, CTestNotif(text, 0));
    DWORD total = frame.GetSize();
    frame.Rewind();
    frame.WriteInt(static_cast<int32_t>(total));
    all.WriteRaw(frame.GetData(), total);
  }
  SendRaw(link.client.Get(), all.GetData(), all.GetSize());

  CRefCountPtr<CTestNotif> n;
  Net::CSocketReader(link.server.Get(), true).ReadNotif<CTestFactory>(n);
  EXPECT_FALSE(n);
  for (const char* text : {"first", "second"}) {
    Net::CSocketReader(link.server.Get(), true).ReadNotif<CTestFactory>(n);
    ASSERT_TRUE(n);
    EXPECT_EQ(text, n->m_text);
  }
}

// A header that arrives in pieces is collected before the length is read.
TEST(SocketFrame, HeaderSplitOverSeveralReceivesIsNotLost) {
  CLoopback link;
  VmMemoryArchive frame;
  frame.WriteInt(0);
  frame.WriteObject(7, CTestNotif("split", 0));
  DWORD total = frame.GetSize();
  frame.Rewind();
  frame.WriteInt(static_cast<int32_t>(total));
  std::thread writer([&] {
    for (DWORD cut : {3u, 6u}) {
      SendRaw(link.client.Get(), frame.GetData() + (cut == 3 ? 0 : 3), 3);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    SendRaw(link.client.Get(), frame.GetData() + 6, total - 6);
  });
  CRefCountPtr<CTestNotif> n;
  Net::CSocketReader(link.server.Get(), true).ReadNotif<CTestFactory>(n);
  writer.join();
  ASSERT_TRUE(n);
  EXPECT_EQ("split", n->m_text);
}

TEST(SocketFrame, BadHeadersAndUnknownTypesAreRefused) {
  struct Case {
    std::vector<BYTE> bytes;
    std::string error;
  } cases[] = {
      {Header(4, 5), "SocketReader: invalid frame length 5."},
      {Header(4, static_cast<int32_t>(0x80000000u)), "SocketReader: invalid frame length -2147483648."},
      {Header(9, 16), "SocketReader: invalid frame header."},
      {[] {
         auto h = Header(4, 16);
         auto t = Header(4, 99);
         h.insert(h.end(), t.begin(), t.end());
         return h;
       }(),
       "Failed to instantiate object from socket stream. Stream size: '16'"},
  };
  for (auto& c : cases) {
    CLoopback link;
    SendRaw(link.client.Get(), c.bytes.data(), c.bytes.size());
    EXPECT_EQ(c.error, ReadError(link.server.Get()));
  }
}

TEST(SocketFrame, PeerClosingMidFrameAndSilentPeerFail) {
  {
    CLoopback link;
    auto h = Header(4, 100);
    SendRaw(link.client.Get(), h.data(), h.size());
    link.client.Close();
    EXPECT_EQ("SocketReader: transmission interrupted by the peer.", ReadError(link.server.Get()));
  }
  {
    CLoopback link;
    auto h = Header(4, 100);
    SendRaw(link.client.Get(), h.data(), 3);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ("SocketReader: dead connection detected.", ReadError(link.server.Get(), 1));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));
  }
}

// Frames above 0x500000 bytes go through a temporary "vm" file in the
// per-user spill folder that is gone afterwards; a frame of exactly 0x500000
// bytes stays in memory.
TEST(SocketFrame, LargeFramesSpillToATemporaryFile) {
  CTempDir temp;
  for (DWORD size : {Net::CSocketReader::kSpillLimit, Net::CSocketReader::kSpillLimit + 1}) {
    CLoopback link;
    std::vector<BYTE> frame = Frame(size, 0xAB);
    std::thread writer([&] { Net::CSocketWriter(link.client.Get()).Send(frame.data(), size); });
    CObserver observer;
    bool sawFile = false;
    observer.onDone = [&](unsigned) {
      for (auto& f : temp.Files()) sawFile |= f.rfind("vm", 0) == 0;
    };
    VmMemoryArchive ar;
    Net::CSocketReader(link.server.Get(), true, &observer).ReadArchive(ar);
    writer.join();
    EXPECT_EQ(size > Net::CSocketReader::kSpillLimit, sawFile) << size;
    ASSERT_EQ(size, ar.GetSize());
    EXPECT_EQ(0, std::memcmp(frame.data(), ar.GetData(), size));
    EXPECT_TRUE(temp.Files().empty());
  }
}

// A spill file that cannot be loaded back fails the read; it is not taken
// for an empty reply.
TEST(SocketFrame, LostSpillFileIsAnError) {
  CTempDir temp;
  CLoopback link;
  DWORD size = Net::CSocketReader::kSpillLimit + 0x1000;
  std::vector<BYTE> frame = Frame(size, 1);
  std::thread writer([&] { Net::CSocketWriter(link.client.Get()).Send(frame.data(), size); });
  CObserver observer;
  observer.onDone = [&](unsigned done) {
    if (done == size)
      for (auto& f : temp.Files()) unlink((temp.path + "/" + f).c_str());
  };
  VmMemoryArchive ar;
  try {
    Net::CSocketReader(link.server.Get(), true, &observer).ReadArchive(ar);
    ADD_FAILURE() << "read succeeded";
  } catch (Error::VmExceptionCommon& e) {
    EXPECT_NE(std::string::npos, e.GetText().find("Failed to load socket data file"));
  }
  writer.join();
  EXPECT_EQ(0u, ar.GetSize());
}

// The frame limits of the process for the life of a test.
struct CLimitsScope {
  Net::SFrameLimits saved = Net::GetFrameLimits();
  explicit CLimitsScope(const std::function<void(Net::SFrameLimits&)>& change) {
    Net::SFrameLimits limits = saved;
    change(limits);
    Net::SetFrameLimits(limits);
  }
  ~CLimitsScope() { Net::SetFrameLimits(saved); }
};

// A declared total over the cap, or one the spill budget has no room for, is
// refused on its header: no frame-sized memory, no spill file, no reserved
// space is left behind. Total sizes just under and over the caps.
TEST(SocketFrame, OversizedDeclaredFramesAreRefusedOnTheirHeader) {
  CTempDir temp;
  CLimitsScope limits([](Net::SFrameLimits& l) {
    l.maxFrameSize = 0x700000;
    l.spillBudget = 0x600000;
  });
  struct {
    int32_t total;
    const char* error;
  } cases[] = {
      {0x7fffffff, "SocketReader: frame of 2147483647 bytes refused; the limit is 7340032 bytes."},
      {0x700001, "SocketReader: frame of 7340033 bytes refused; the limit is 7340032 bytes."},
      {0x600001, "SocketReader: no room to collect a frame of 6291457 bytes; spill files are capped at 6291456 bytes."},
  };
  for (const auto& c : cases) {
    CLoopback link;
    auto h = Header(4, c.total);
    std::vector<BYTE> start(h.begin(), h.end());
    start.resize(0x30000, 0xCD);  // more than one receive of the body
    SendRaw(link.client.Get(), start.data(), start.size());
    VmMemoryArchive ar;
    std::string error = "no error";
    try {
      Net::CSocketReader(link.server.Get(), true).ReadArchive(ar);
    } catch (Error::VmException& e) {
      error = e.GetText();
    }
    EXPECT_EQ(c.error, error);
    EXPECT_EQ(0u, ar.GetSize());
    EXPECT_LE(ar.GetCapacity(), Net::CSocketReader::kReceiveSize);
    EXPECT_TRUE(temp.Files().empty());
    EXPECT_EQ(0u, Net::GetReservedSpillBytes());
  }
}

// A sender that trickles its header is cut off after the header time; one
// whose header is in may take its time over the body (the idle limit guards
// that).
TEST(SocketFrame, HeaderMustArriveWithinTheHeaderTime) {
  CLimitsScope limits([](Net::SFrameLimits& l) { l.headerTimeoutMs = 1500; });
  CLoopback link;
  auto h = Header(4, 64);
  std::atomic<bool> stop{false};
  std::thread trickle([&] {
    for (size_t i = 0; i < 6 && !stop; ++i) {
      SendRaw(link.client.Get(), h.data() + i, 1);
      std::this_thread::sleep_for(std::chrono::milliseconds(700));
    }
  });
  auto start = std::chrono::steady_clock::now();
  std::string error = ReadError(link.server.Get(), 60);
  stop = true;
  trickle.join();
  EXPECT_EQ("SocketReader: frame header not received within 1500 ms.", error);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
}

// One large frame in memory at a time: a second reader waits for the first
// to be done with its frame, or gives up after the wait.
TEST(SocketFrame, OneLargeFrameInMemoryAtATime) {
  Net::CLargeFrameTicket first, second;
  ASSERT_TRUE(first.Acquire(0));
  EXPECT_FALSE(second.Acquire(100));
  std::thread later([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    first.Release();
  });
  EXPECT_TRUE(second.Acquire(5000));
  later.join();
  EXPECT_FALSE(first.IsHeld());
  second.Release();

  // A reader keeps the gate for a spilled frame until it is destroyed.
  CTempDir temp;
  CLimitsScope limits([](Net::SFrameLimits& l) { l.largeFrameWaitMs = 200; });
  DWORD size = Net::CSocketReader::kSpillLimit + 1;
  std::vector<BYTE> frame = Frame(size, 1);
  CLoopback link;
  std::thread writer([&] {
    Net::CSocketWriter(link.client.Get()).Send(frame.data(), size);
    Net::CSocketWriter(link.client.Get()).Send(frame.data(), size);
  });
  {
    Net::CSocketReader holder(link.server.Get(), true);
    VmMemoryArchive ar;
    holder.ReadArchive(ar);
    EXPECT_FALSE(second.Acquire(50));
    VmMemoryArchive again;
    try {
      Net::CSocketReader(link.server.Get(), true).ReadArchive(again);
      ADD_FAILURE() << "a second large frame was loaded";
    } catch (Error::VmException& e) {
      EXPECT_EQ("SocketReader: another large frame is still in memory; this one was dropped.", e.GetText());
    }
  }
  writer.join();
  EXPECT_TRUE(second.Acquire(0));
  EXPECT_TRUE(temp.Files().empty());
}

// Once its header is in, a frame must come at the least rate: a sender that
// trickles a byte now and then (which keeps the idle count at zero) is
// dropped after the frame's time; a frame that keeps pace is read whole.
TEST(SocketFrame, FrameMustArriveWithinItsTime) {
  CLimitsScope limits([](Net::SFrameLimits& l) {
    l.frameTimeFloorMs = 1500;
    l.minFrameRate = 1000;  // a 64-byte frame gets the floor, 3000 bytes 3 s
  });
  EXPECT_EQ(1500u, Net::GetFrameTimeLimitMs(Net::GetFrameLimits(), 64));
  EXPECT_EQ(3000u, Net::GetFrameTimeLimitMs(Net::GetFrameLimits(), 3000));
  CLoopback link;
  auto h = Header(4, 64);
  SendRaw(link.client.Get(), h.data(), h.size());
  std::atomic<bool> stop{false};
  std::thread trickle([&] {
    for (int i = 0; i < 20 && !stop; ++i) {
      SendRaw(link.client.Get(), "x", 1);
      std::this_thread::sleep_for(std::chrono::milliseconds(400));
    }
  });
  auto start = std::chrono::steady_clock::now();
  std::string error = ReadError(link.server.Get(), 60);
  stop = true;
  trickle.join();
  EXPECT_NE(std::string::npos, error.find("SocketReader: frame of 64 bytes not received within 1500 ms")) << error;
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));

  // A slow but steady frame within its time is read.
  CLoopback steady;
  std::vector<BYTE> frame(3000, 0x5A);
  auto sh = Header(4, 3000);
  std::memcpy(frame.data(), sh.data(), 8);
  std::thread writer([&] {
    for (size_t at = 0; at < frame.size(); at += 500) {
      SendRaw(steady.client.Get(), frame.data() + at, 500);
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
  });
  VmMemoryArchive ar;
  EXPECT_NO_THROW(Net::CSocketReader(steady.server.Get(), true).ReadArchive(ar));
  writer.join();
  EXPECT_EQ(3000u, ar.GetSize());
}

// The spill folder holds spill files only; a sweep deletes those that no
// running reader holds (left by a killed run) and nothing else, whoever
// shares the folder. The budget counts what is on disk, not only this
// process's reservations.
TEST(SpillFolder, SweepTakesLeftoversAndTheBudgetCountsTheDisk) {
  CTempDir temp;
  CLimitsScope limits([](Net::SFrameLimits& l) { l.spillBudget = 0x100000; });
  auto make = [&](const std::string& name, size_t size) {
    std::string path = temp.path + "/" + name;
    FILE* f = fopen(path.c_str(), "wb");
    std::vector<char> bytes(size, 'z');
    fwrite(bytes.data(), 1, bytes.size(), f);
    fclose(f);
    return path;
  };
  // Left by a killed run: nobody holds them.
  make("vmAb12Cd.tmp", 0xC0000);
  make("vmQQQQQQ.tmp", 10);
  // Not spill files.
  make("notes.txt", 5);
  make("vmlonger-name.tmp", 5);
  // A spill file of another running program that shares the folder.
  std::string live = make("vmLive01.tmp", 0x80000);
  int holder = open(live.c_str(), O_RDONLY);
  ASSERT_EQ(0, flock(holder, LOCK_EX | LOCK_NB));

  EXPECT_EQ(0xC0000u + 10 + 0x80000, Net::GetSpillBytesOnDisk());
  // The other program's file and this reservation would pass the budget
  // once the leftovers are gone as well as before.
  EXPECT_FALSE(Net::ReserveSpillBytes(0x90000));
  std::vector<std::string> files = temp.Files();
  std::sort(files.begin(), files.end());
  EXPECT_EQ((std::vector<std::string>{"notes.txt", "vmLive01.tmp", "vmlonger-name.tmp"}), files);
  ASSERT_TRUE(Net::ReserveSpillBytes(0x70000));
  EXPECT_FALSE(Net::ReserveSpillBytes(0x10001));
  Net::ReleaseSpillBytes(0x70000);

  // Once the other program is gone, its file is a leftover too.
  close(holder);
  uint64_t bytes = 0;
  EXPECT_EQ(1, Net::SweepSpillFolder(&bytes));
  EXPECT_EQ(0x80000u, bytes);
  EXPECT_EQ(0, Net::SweepSpillFolder());
  unlink((temp.path + "/notes.txt").c_str());
  unlink((temp.path + "/vmlonger-name.tmp").c_str());
}

// A reader's own spill file survives a sweep while it reads into it.
TEST(SpillFolder, ASweepLeavesAFileThatIsBeingRead) {
  CTempDir temp;
  DWORD size = Net::CSocketReader::kSpillLimit + 0x1000;
  std::vector<BYTE> frame = Frame(size, 1);
  CLoopback link;
  std::thread writer([&] { Net::CSocketWriter(link.client.Get()).Send(frame.data(), size); });
  CObserver observer;
  int swept = -1;
  size_t seen = 0;
  observer.onDone = [&](unsigned done) {
    if (swept < 0 && done > Net::CSocketReader::kSpillLimit + 1) {
      seen = temp.Files().size();
      swept = Net::SweepSpillFolder();
    }
  };
  VmMemoryArchive ar;
  EXPECT_NO_THROW(Net::CSocketReader(link.server.Get(), true, &observer).ReadArchive(ar));
  writer.join();
  EXPECT_EQ(1u, seen);
  EXPECT_EQ(0, swept);
  EXPECT_EQ(size, ar.GetSize());
  EXPECT_TRUE(temp.Files().empty());
}

// A spill file that cannot be written (a full disk) fails the read with what
// happened, the file's name and how much of which frame came.
TEST(SpillFolder, AFullDiskFailsTheReadWithItsCause) {
  CTempDir temp;
  DWORD size = Net::CSocketReader::kSpillLimit + 0x40000;
  std::vector<BYTE> frame = Frame(size, 1);
  CLoopback link;
  Net::SetSpillWriteFault(ENOSPC, Net::CSocketReader::kSpillLimit);
  std::thread writer([&] {
    try {
      Net::CSocketWriter(link.client.Get()).Send(frame.data(), size);
    } catch (...) {
    }
  });
  std::string error = ReadError(link.server.Get(), 60);
  Net::SetSpillWriteFault(0);
  link.server.Close();
  writer.join();
  EXPECT_NE(std::string::npos, error.find("No space left on device")) << error;
  EXPECT_NE(std::string::npos, error.find("Failed to write socket data file")) << error;
  EXPECT_NE(std::string::npos, error.find(FormatStr("of a frame of %u bytes", static_cast<unsigned>(size)))) << error;
  EXPECT_TRUE(temp.Files().empty());
  EXPECT_EQ(0u, Net::GetReservedSpillBytes());
}

TEST(SocketWriter, SendsInChunksOfAtMost0x80000) {
  CLoopback link;
  const DWORD size = 3 * 0x80000 + 123;
  std::vector<BYTE> data(size, 7);
  std::atomic<size_t> got{0};
  std::thread reader([&] {
    std::vector<BYTE> buf(0x10000);
    while (got < size) {
      pollfd f{link.server.Get(), POLLIN, 0};
      poll(&f, 1, 1000);
      ssize_t r = recv(link.server.Get(), buf.data(), buf.size(), MSG_DONTWAIT);
      if (r > 0) got += static_cast<size_t>(r);
      if (r == 0) break;
    }
  });
  CObserver observer;
  Net::CSocketWriter(link.client.Get(), &observer).Send(data.data(), size);
  reader.join();
  EXPECT_EQ(size, got.load());
  EXPECT_EQ(size, observer.total);
  ASSERT_FALSE(observer.done.empty());
  EXPECT_EQ(size, observer.done.back());
  unsigned previous = 0;
  for (unsigned d : observer.done) {
    EXPECT_LE(d - previous, Net::CSocketWriter::kChunkSize);
    previous = d;
  }
}

// Writing to a peer that has gone fails with an error; the process is not
// ended by a broken-pipe signal.
TEST(SocketWriter, ClosedPeerFailsTheWriteWithoutKillingTheProcess) {
  CLoopback link;
  link.server.Close();
  std::vector<BYTE> data(0x100000, 1);
  EXPECT_THROW(
      {
        for (int i = 0; i < 50; ++i) {
          Net::CSocketWriter(link.client.Get()).Send(data.data(), static_cast<DWORD>(data.size()));
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
      },
      Error::VmExceptionCommon);
}

TEST(SocketConnector, ClosedPortFailsWithTheConnectError) {
  int port = 0;
  SOCKET s = ListenLoopback(port);
  closesocket(s);  // nothing listens there now
  try {
    Net::CSocketConnector(5000).Proceed("127.0.0.1", port);
    ADD_FAILURE() << "connected";
  } catch (Error::VmExceptionCommon& e) {
    EXPECT_EQ(ECONNREFUSED, e.GetCode());
    EXPECT_EQ(FormatStr("TCP socket failed to connect to '127.0.0.1' using port %d.", port), e.GetMessageText());
  }
}

// A listener whose queue is full drops new connection attempts, so the
// connect runs into its time-out.
TEST(SocketConnector, TimeOutFailsCleanly) {
  int port = 0;
  Net::CSocketScope listener(ListenLoopback(port, 0));
  std::vector<SOCKET> fillers;
  std::string error;
  for (int i = 0; i < 8 && error.empty(); ++i) {
    try {
      fillers.push_back(Net::CSocketConnector(300).Proceed("127.0.0.1", port));
    } catch (Error::VmException& e) {
      error = e.GetText();
    }
  }
  for (SOCKET s : fillers) closesocket(s);
  EXPECT_EQ(FormatStr("TCP socket failed to connect to '127.0.0.1' using port %d. (Timeout wait for socket "
                      "connection.)",
                      port),
            error);
}

TEST(SocketConnector, NamesAreResolvedAndNeverFallBackToAnyAddress) {
  EXPECT_EQ(htonl(INADDR_LOOPBACK), Net::CSocketConnector::ResolveHost("127.0.0.1").s_addr);
  EXPECT_EQ(htonl(INADDR_LOOPBACK), Net::CSocketConnector::ResolveHost("localhost").s_addr);
  // Names that begin with a digit are names too.
  for (const char* bad : {"no-such-host.invalid", "1no-such-host.invalid"}) {
    try {
      Net::CSocketConnector(1000).Proceed(bad, 5998);
      ADD_FAILURE() << bad;
    } catch (Error::VmExceptionText& e) {
      EXPECT_EQ(0u, e.GetText().find(FormatStr("Failed to resolve host name '%s'.", bad))) << e.GetText();
    }
  }
  EXPECT_THROW(Net::CSocketConnector().Proceed("", 5998), Error::VmExceptionText);
}
