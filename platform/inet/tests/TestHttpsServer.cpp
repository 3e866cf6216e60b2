/*
 * Runs a Python HTTPS server as a child process for tests, with self-signed certificates that
 * openssl writes to a temporary directory. The constructor makes the directory; Start creates the
 * certificates, spawns the script and waits for it to print its port. TrustAndRoute uses that
 * port, so it belongs after a successful Start. The destructor stops the child before it removes
 * the directory.
 */
#include "TestHttpsServer.h"

#include <cstdio>
#include <cstdlib>
#include <signal.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {
// Waits for the program to end, with its stderr discarded. Gives -1 if it could not be spawned or
// did not exit normally.
int Run(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", 0x1 /*O_WRONLY*/, 0);
  int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool MakeCertificate(const std::string& cert, const std::string& key) {
  return Run({"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
              "-nodes", "-keyout", key, "-out", cert, "-days", "2", "-subj", "/CN=localhost", "-addext",
              "subjectAltName=DNS:localhost,DNS:elsewhere.test"}) == 0;
}
}  // namespace

TestHttpsServer::TestHttpsServer() {
  char pattern[] = "/tmp/pw-https-XXXXXX";
  if (mkdtemp(pattern)) dir_ = pattern;
  cert_ = dir_ + "/cert.pem";
  key_ = dir_ + "/key.pem";
  otherCert_ = dir_ + "/other.pem";
}

TestHttpsServer::~TestHttpsServer() {
  Stop();
  if (!dir_.empty()) Run({"/bin/rm", "-rf", dir_});
}

bool TestHttpsServer::Start() {
  // The second certificate has its own key and is not handed to the server.
  if (dir_.empty() || !MakeCertificate(cert_, key_) || !MakeCertificate(otherCert_, dir_ + "/other-key.pem"))
    return false;
  int fds[2];
  if (pipe(fds) != 0) return false;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  std::string python = "/usr/bin/python3";
  std::string script = PAIRWELL_TEST_SERVER_SCRIPT;
  std::vector<char*> argv = {python.data(), script.data(), cert_.data(), key_.data(), nullptr};
  int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // With this copy of the write end open, fgets below would never see end of file if the child
  // died silently.
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    pid_ = -1;
    return false;
  }
  // Blocks until the script prints its first line, which carries the port.
  FILE* out = fdopen(fds[0], "r");
  char line[64] = {};
  if (!out || !fgets(line, sizeof line, out)) {
    if (out) fclose(out);
    Stop();
    return false;
  }
  fclose(out);
  // Text that is not a number gives 0 and so counts as a failed start.
  port_ = std::atoi(line);
  return port_ > 0;
}

void TestHttpsServer::Stop() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
    // Makes a second call do nothing, as when the destructor follows an explicit Stop.
    pid_ = -1;
  }
}

void TestHttpsServer::TrustAndRoute() const {
  setenv("PAIRWELL_CA_BUNDLE", cert_.c_str(), 1);
  std::string route = "localhost:443:127.0.0.1:" + std::to_string(port_) + ";elsewhere.test:443:127.0.0.1:" +
                      std::to_string(port_);
  setenv("PAIRWELL_INET_CONNECT_TO", route.c_str(), 1);
}
