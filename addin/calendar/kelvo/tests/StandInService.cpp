/*
 * Runs the calendar service script as a child process on a temporary home and points the add-in's
 * environment at its port and certificate. Start may follow Stop on the same object, since the
 * data file lives until the destructor. The destructor stops the process before it removes the
 * directory.
 */
#include "StandInService.h"

#include "Environment.h"
#include "Exports.h"

#include <fstream>
#include <unistd.h>

StandInService::StandInService(const std::string& seedEntriesJson)
    : dir_(kelvo_test::MakeTempHome("kelvo-standin")), seed_(seedEntriesJson) {}

StandInService::~StandInService() {
  Stop();
  calendar_tidelink_addin::ResetKeyStore();
  Environment::ResetEnvironment();
  kelvo_test::RemoveTree(dir_);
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
  // The port is read only once the process has started, as && skips the second call on failure.
  return process_.Start({CALENDARSERVICE_SCRIPT, "--data", dataFile(), "--certdir", dir_ + "/certs"},
                        dir_ + "/service.log") &&
         kelvo_test::UseTestServer(dir_, dir_ + "/certs/ca.pem", process_.port(), "kelvo-test");
}

void StandInService::Stop() { process_.Stop(); }

std::string StandInService::ReadDataFile() const { return kelvo_test::ReadWholeFile(dataFile()); }
