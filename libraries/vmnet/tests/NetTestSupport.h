// Loopback connections and a small message class for the network tests.
#pragma once

#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "CRefCountedT.h"
#include "ClassFactoryT.h"
#include "FrameLimits.h"
#include "INotif.h"
#include "SocketConnector.h"
#include "SocketScope.h"
#include "winsock.h"

namespace NetTest {

// A message with a text payload and a chosen connection mode.
class CTestNotif : public Net::INotif, public CRefCountedT<FreeThreadedModel> {
 public:
  static constexpr long TypeId = 7;
  CTestNotif() = default;
  CTestNotif(const std::string& text, int mode) : m_text(text), m_mode(mode) {}
  long GetType() const override { return TypeId; }
  void Serialize(VmMemoryArchive& ar) const override {
    ar.WriteInt(m_mode);
    ar.WriteStringA(m_text);
  }
  void Deserialize(VmMemoryArchive& ar) override {
    ar.ReadInt(m_mode);
    ar.ReadStringA(m_text);
  }
  int GetConnectionMode() const override { return m_mode; }
  std::string m_text;
  int32_t m_mode = 0;
};

typedef TL::CClassFactoryT<TL::CTypeListOf<CTestNotif>::Type, CTestNotif, long> CTestFactory;

// A listening socket on a free loopback port.
inline SOCKET ListenLoopback(int& port, int backlog = 16) {
  SOCKET s = WSASocketA(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(0, bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)));
  EXPECT_EQ(0, listen(s, backlog));
  socklen_t len = sizeof(a);
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return s;
}

// A connected pair: the client made by the connector, the server accepted.
struct CLoopback {
  Net::CSocketScope listener, client, server;
  int port = 0;
  CLoopback() {
    listener.Attach(ListenLoopback(port));
    client.Attach(Net::CSocketConnector(5000).Proceed("127.0.0.1", port));
    server.Attach(WSAAccept(listener.Get(), nullptr, nullptr));
  }
};

// A private temporary folder for the test, set as TMPDIR.
// A per-user state folder of its own, so the spill folder starts empty.
struct CTempDir {
  std::string root, path;
  CTempDir() {
    char name[] = "/tmp/vmnet-test-XXXXXX";
    root = mkdtemp(name);
    setenv("XDG_STATE_HOME", root.c_str(), 1);
    path = Net::GetSpillFolder();
    path.pop_back();
  }
  ~CTempDir() {
    for (auto& f : Files()) unlink((path + "/" + f).c_str());
    unlink((path + "/.lock").c_str());
    for (const char* sub : {"/Velmora/Pairwell/Spill", "/Velmora/Pairwell", "/Velmora", ""})
      rmdir((root + sub).c_str());
  }
  std::vector<std::string> Files() const {
    std::vector<std::string> out;
    if (DIR* d = opendir(path.c_str())) {
      while (dirent* e = readdir(d))
        if (e->d_name[0] != '.') out.push_back(e->d_name);
      closedir(d);
    }
    return out;
  }
};

}  // namespace NetTest
