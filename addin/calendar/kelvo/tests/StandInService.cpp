#include "StandInService.h"

#include "Environment.h"
#include "Exports.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <signal.h>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

StandInService::StandInService(const std::string& seedEntriesJson) : seed_(seedEntriesJson) {
  char tmpl[] = "/tmp/kelvo-standin-XXXXXX";
  if (char* d = mkdtemp(tmpl)) dir_ = d;
}

StandInService::~StandInService() {
  Stop();
  calendar_tidelink_addin::ResetKeyStore();
  Environment::ResetEnvironment();
  if (!dir_.empty()) std::system(("rm -rf '" + dir_ + "'").c_str());
}

bool StandInService::Start() {
  if (dir_.empty()) return false;
  if (access(dataFile().c_str(), F_OK) != 0) {  // a restart keeps what the service holds
    std::ofstream data(dataFile());
    data << "{\"accounts\": [{\"email\": \"ann@example.org\", \"password\": \"correct horse battery\"},"
            " {\"email\": \"bob@example.org\", \"password\": \"b0b's secret\"}],"
            " \"calendars\": {\"ann@example.org\": "
         << seed_ << "}}";
  }
  int fds[2];
  if (pipe(fds) != 0) return false;
  pid_ = fork();
  if (pid_ == 0) {
    dup2(fds[1], 1);
    close(fds[0]);
    close(fds[1]);
    std::string log = dir_ + "/service.log";
    freopen(log.c_str(), "w", stderr);
    execl("/usr/bin/python3", "python3", CALENDARSERVICE_SCRIPT, "--data", dataFile().c_str(), "--certdir",
          (dir_ + "/certs").c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(fds[1]);
  FILE* out = fdopen(fds[0], "r");
  if (!out) return false;
  char line[128] = {0};
  bool ok = fgets(line, sizeof line, out) && std::sscanf(line, "READY %d", &port_) == 1;
  fclose(out);
  if (!ok) return false;
  setenv("PAIRWELL_CA_BUNDLE", (dir_ + "/certs/ca.pem").c_str(), 1);
  setenv("PAIRWELL_INET_CONNECT_TO", ("www.kelvane.test:443:127.0.0.1:" + std::to_string(port_)).c_str(), 1);
  setenv("HOME", dir_.c_str(), 1);
  setenv("XDG_CONFIG_HOME", (dir_ + "/config").c_str(), 1);
  setenv("XDG_DATA_HOME", (dir_ + "/data").c_str(), 1);
  setenv("XDG_CACHE_HOME", (dir_ + "/cache").c_str(), 1);
  // The add-in's environment in the fresh home: string table, folders and
  // the process-wide key store; shared objects named apart from other runs.
  Environment::SetObjectNameSuffix("-kelvo-test-" + std::to_string(getpid()));
  return InitEnvironment(nullptr);
}

void StandInService::Stop() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
}

std::string StandInService::ReadDataFile() const {
  std::ifstream in(dataFile());
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}
