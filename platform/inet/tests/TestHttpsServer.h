// Starts the HTTPS test server (a Python script) with a certificate made
// for the test run, and the environment that makes the Internet layer trust
// it and reach it under the name "localhost".
#pragma once

#include <string>
#include <sys/types.h>

class TestHttpsServer {
 public:
  TestHttpsServer();
  ~TestHttpsServer();
  bool Start();
  void Stop();
  int port() const { return port_; }
  // A certificate authority of its own, so a certificate the client was not
  // told to trust is refused.
  const std::string& certificate() const { return cert_; }
  const std::string& otherCertificate() const { return otherCert_; }
  const std::string& directory() const { return dir_; }

  // Sets PAIRWELL_CA_BUNDLE to the server's certificate and routes
  // localhost:443 and elsewhere.test:443 (a second origin) to the server's port.
  void TrustAndRoute() const;

 private:
  std::string dir_;
  std::string cert_;
  std::string key_;
  std::string otherCert_;
  pid_t pid_ = -1;
  int port_ = 0;
};
