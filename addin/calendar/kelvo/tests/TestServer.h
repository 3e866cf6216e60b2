// What the backend's tests and the feed benchmark share to run a local test
// server: a Python script that prints "READY <port>" once it listens, and
// the environment that makes the Internet layer trust it and reach
// "www.kelvane.test" there, with the per-user folders in a home of the run.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

namespace kelvo_test {

// A fresh folder /tmp/<prefix>-XXXXXX; empty when none could be made.
std::string MakeTempHome(const std::string& prefix);
// Removes the folder and all in it.
void RemoveTree(const std::string& dir);
// A file's bytes (empty when it cannot be read).
std::string ReadWholeFile(const std::string& path);

class ServerProcess {
 public:
  ServerProcess() = default;
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;
  ~ServerProcess() { Stop(); }

  // Runs python3 with `args`, its error output into stderrLog when given.
  // False when the server does not say READY with its port.
  bool Start(const std::vector<std::string>& args, const std::string& stderrLog = {});
  void Stop();
  int port() const { return port_; }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

// Points the Internet layer at the server on `port` (trusting caBundle),
// moves the per-user folders into `home`, and sets up the add-in's
// environment there, its shared objects named apart with objectTag and the
// process id.
bool UseTestServer(const std::string& home, const std::string& caBundle, int port, const std::string& objectTag);

}  // namespace kelvo_test
