/*
 * Runs the Python feed server in a temporary folder and steers it through files written there,
 * which can be replaced while it runs. Start comes first, as it launches the server and points the
 * add-in's environment at it; the destructor undoes both.
 */
#include "FeedServer.h"

#include "Environment.h"
#include "Exports.h"
#include "StringUtils.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>

namespace {
// The stream is closed by the inner block before the rename, so a reader sees either the old file
// or the complete new one.
void WriteFile(const std::string& path, const std::string& bytes) {
  std::string tmp = path + ".new";
  {
    std::ofstream out(tmp, std::ios::binary);
    out << bytes;
  }
  std::rename(tmp.c_str(), path.c_str());
}
}  // namespace

FeedServer::FeedServer() : dir_(kelvo_test::MakeTempHome("kelvo-feed")) {}

FeedServer::~FeedServer() {
  // The server is stopped before its folder is removed.
  process_.Stop();
  calendar_tidelink_addin::ResetKeyStore();
  Environment::ResetEnvironment();
  kelvo_test::RemoveTree(dir_);
}

bool FeedServer::Start() {
  // The order matters: the port is asked for only after the process has started.
  return !dir_.empty() && process_.Start({FEED_SERVER_SCRIPT, "serve", "--dir", dir_}) &&
         kelvo_test::UseTestServer(dir_, dir_ + "/cert.pem", process_.port(), "kelvo-feed");
}

void FeedServer::SetMode(const std::string& mode) const { WriteFile(dir_ + "/mode", mode + "\n"); }

void FeedServer::SetFeed(const std::string& xml) const { WriteFile(dir_ + "/feed.xml", xml); }

void FeedServer::SetSettings(const std::string& lines) const {
  // Replaces the whole settings file, so earlier lines are gone.
  WriteFile(ToUtf8(GetSettingsFile()), "[General]\n" + lines);
}

bool FeedServer::GenerateFeed(int entries, int exceptions) const {
  std::string command = std::string("/usr/bin/python3 '") + FEED_SERVER_SCRIPT + "' generate --out '" + dir_ +
                        "/feed.xml' --entries " + std::to_string(entries) + " --exceptions " +
                        std::to_string(exceptions);
  return std::system(command.c_str()) == 0;
}

std::string FeedServer::dataFolder() const { return ToUtf8(GetDataFilesDir()); }
