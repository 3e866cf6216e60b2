/*
 * Runs a Python script as a child process, learns its port from the first line it prints, and
 * prepares the process environment for a run against it. Start comes first, since UseTestServer
 * needs the port it read; the process is ended by Stop, which the destructor also calls. The
 * folder and file helpers are independent of the server object.
 */
#include "TestServer.h"

#include "Environment.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <signal.h>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

namespace kelvo_test {

std::string MakeTempHome(const std::string& prefix) {
  std::string tmpl = "/tmp/" + prefix + "-XXXXXX";
  // mkdtemp fills in the X characters in place, so it needs the writable buffer and tmpl then
  // holds the real path.
  return mkdtemp(tmpl.data()) ? tmpl : std::string();
}

void RemoveTree(const std::string& dir) {
  if (!dir.empty()) std::system(("rm -rf '" + dir + "'").c_str());
}

std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

bool ServerProcess::Start(const std::vector<std::string>& args, const std::string& stderrLog) {
  int fds[2];
  if (pipe(fds) != 0) return false;
  pid_ = fork();
  if (pid_ == 0) {
    dup2(fds[1], 1);
    close(fds[0]);
    close(fds[1]);
    if (!stderrLog.empty() && !freopen(stderrLog.c_str(), "w", stderr)) _exit(126);
    std::vector<char*> argv{const_cast<char*>("python3")};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv("/usr/bin/python3", argv.data());
    _exit(127);
  }
  // The parent must drop its copy of the write end: otherwise fgets below would wait forever when
  // the child dies without printing, because the pipe would never reach its end.
  close(fds[1]);
  if (pid_ < 0) {
    close(fds[0]);
    return false;
  }
  FILE* out = fdopen(fds[0], "r");
  if (!out) {
    close(fds[0]);
    return false;
  }
  char line[128] = {};
  // "READY 8443" sets port_ to 8443. On false the child may still run, and pid_ is kept so that
  // Stop can end it.
  bool ok = fgets(line, sizeof line, out) && std::sscanf(line, "READY %d", &port_) == 1;
  fclose(out);
  return ok;
}

void ServerProcess::Stop() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  // Makes a second Stop, such as the destructor's, do nothing.
  pid_ = -1;
}

bool UseTestServer(const std::string& home, const std::string& caBundle, int port, const std::string& objectTag) {
  setenv("PAIRWELL_CA_BUNDLE", caBundle.c_str(), 1);
  setenv("PAIRWELL_INET_CONNECT_TO", ("www.kelvane.test:443:127.0.0.1:" + std::to_string(port)).c_str(), 1);
  setenv("HOME", home.c_str(), 1);
  setenv("XDG_CONFIG_HOME", (home + "/config").c_str(), 1);
  setenv("XDG_DATA_HOME", (home + "/data").c_str(), 1);
  setenv("XDG_CACHE_HOME", (home + "/cache").c_str(), 1);
  // The add-in's environment in the fresh home: string table, folders and
  // the process-wide key store; shared objects named apart from other runs.
  Environment::SetObjectNameSuffix("-" + objectTag + "-" + std::to_string(getpid()));
  return InitEnvironment(nullptr);
}

}  // namespace kelvo_test
