// Runs the hosted calendar service stand-in as a real process for one test:
// its own data file, certificate authority and port, and the environment
// that makes the Internet layer trust it and reach "www.kelvane.test" there.
// Per-user folders (registry hive, key file, data folder) go to a fresh
// temporary home too.
#pragma once

#include "TestServer.h"

#include <string>

class StandInService {
 public:
  // Two accounts: ann@example.org / "correct horse battery" (calendar
  // "default", empty unless seed entries are given) and bob@example.org.
  explicit StandInService(const std::string& seedEntriesJson = "[]");
  ~StandInService();
  bool Start();
  void Stop();

  int port() const { return process_.port(); }
  const std::string& home() const { return dir_; }
  std::string dataFile() const { return dir_ + "/data.json"; }
  std::string ReadDataFile() const;
  // The base address the client is configured with.
  static std::u16string Server() { return u"https://www.kelvane.test"; }

 private:
  std::string dir_;
  std::string seed_;
  kelvo_test::ServerProcess process_;
};
