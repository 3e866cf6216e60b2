// Runs feed_server.py for one test: a home of its own for the add-in's
// environment (data folder, settings file, registry hive), and the
// environment that makes the Internet layer trust the server and reach
// "www.kelvane.test" there. What the server sends is chosen per request by
// the mode file (see feed_server.py).
#pragma once

#include "TestServer.h"

#include <string>

class FeedServer {
 public:
  FeedServer();
  ~FeedServer();
  bool Start();

  // "file", "trickle 16", "stall", "endless".
  void SetMode(const std::string& mode) const;
  // The feed the server hands out in the modes that send a file.
  void SetFeed(const std::string& xml) const;
  // Lines of section "General" of the add-in's settings file.
  void SetSettings(const std::string& lines) const;
  // A feed of single events and of one series' exception entries.
  bool GenerateFeed(int entries, int exceptions) const;

  const std::string& home() const { return dir_; }
  std::string dataFolder() const;
  static std::u16string Server() { return u"https://www.kelvane.test"; }

 private:
  std::string dir_;
  kelvo_test::ServerProcess process_;
};
