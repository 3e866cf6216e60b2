#include "FeedServer.h"

#include "Environment.h"
#include "Exports.h"
#include "StringUtils.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {
void WriteFile(const std::string& path, const std::string& bytes) {
  std::string tmp = path + ".new";
  {
    std::ofstream out(tmp, std::ios::binary);
    out << bytes;
  }
  std::rename(tmp.c_str(), path.c_str());
}
}  // namespace

FeedServer::FeedServer() {
  char tmpl[] = "/tmp/kelvo-feed-XXXXXX";
  if (char* d = mkdtemp(tmpl)) dir_ = d;
}

FeedServer::~FeedServer() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  calendar_tidelink_addin::ResetKeyStore();
  Environment::ResetEnvironment();
  if (!dir_.empty()) std::system(("rm -rf '" + dir_ + "'").c_str());
}

bool FeedServer::Start() {
  if (dir_.empty()) return false;
  int fds[2];
  if (pipe(fds) != 0) return false;
  pid_ = fork();
  if (pid_ == 0) {
    dup2(fds[1], 1);
    close(fds[0]);
    close(fds[1]);
    execl("/usr/bin/python3", "python3", FEED_SERVER_SCRIPT, "serve", "--dir", dir_.c_str(),
          static_cast<char*>(nullptr));
    _exit(127);
  }
  close(fds[1]);
  FILE* out = fdopen(fds[0], "r");
  if (!out) return false;
  char line[64] = {0};
  bool ok = fgets(line, sizeof line, out) && std::sscanf(line, "READY %d", &port_) == 1;
  fclose(out);
  if (!ok) return false;
  setenv("PAIRWELL_CA_BUNDLE", (dir_ + "/cert.pem").c_str(), 1);
  setenv("PAIRWELL_INET_CONNECT_TO", ("www.kelvane.test:443:127.0.0.1:" + std::to_string(port_)).c_str(), 1);
  setenv("HOME", dir_.c_str(), 1);
  setenv("XDG_CONFIG_HOME", (dir_ + "/config").c_str(), 1);
  setenv("XDG_DATA_HOME", (dir_ + "/data").c_str(), 1);
  setenv("XDG_CACHE_HOME", (dir_ + "/cache").c_str(), 1);
  Environment::SetObjectNameSuffix("-kelvo-feed-" + std::to_string(getpid()));
  return InitEnvironment(nullptr);
}

void FeedServer::SetMode(const std::string& mode) const { WriteFile(dir_ + "/mode", mode + "\n"); }

void FeedServer::SetFeed(const std::string& xml) const { WriteFile(dir_ + "/feed.xml", xml); }

void FeedServer::SetSettings(const std::string& lines) const {
  WriteFile(ToUtf8(GetSettingsFile()), "[General]\n" + lines);
}

bool FeedServer::GenerateFeed(int entries, int exceptions) const {
  std::string command = std::string("/usr/bin/python3 '") + FEED_SERVER_SCRIPT + "' generate --out '" + dir_ +
                        "/feed.xml' --entries " + std::to_string(entries) + " --exceptions " +
                        std::to_string(exceptions);
  return std::system(command.c_str()) == 0;
}

std::string FeedServer::dataFolder() const { return ToUtf8(GetDataFilesDir()); }
