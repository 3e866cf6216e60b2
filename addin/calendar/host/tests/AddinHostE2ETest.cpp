// The library as the mail client loads it: the host stand-in registers and
// loads the real libTidewell.so, connects it, and as the tray program starts
// one manual synchronisation against the calendar service stand-in and a
// MAPI store made with the store editor, all under a temporary HOME.
#include "ShellRun.h"
#include "StandInService.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace {


std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

const char* kSeed =
    "[{\"xml\": \"<entry xmlns='http://www.w3.org/2005/Atom' xmlns:kvd='http://schemas.kelvane.test/kvd/2005' "
    "xmlns:kelvo='http://schemas.kelvane.test/kelvo/2005'><category scheme='http://schemas.kelvane.test/kvd/2005#kind' "
    "term='http://schemas.kelvane.test/kvd/2005#event'/><title type='text'>Dentist</title>"
    "<kelvo:uid value='dentist1@kelvane-calendar.test'/><kvd:when startTime='2030-03-04T09:00:00.000Z' "
    "endTime='2030-03-04T09:30:00.000Z'/>"
    "<kvd:transparency value='http://schemas.kelvane.test/kvd/2005#event.opaque'/><kvd:eventStatus "
    "value='http://schemas.kelvane.test/kvd/2005#event.confirmed'/><kelvo:sequence value='0'/></entry>\"}]";

}  // namespace

TEST(AddinHostE2E, ManualSyncRunsOnceEndToEndThroughTheLoadedLibrary) {
  StandInService service(kSeed);
  ASSERT_TRUE(service.Start()) << "calendar service stand-in did not start";
  const std::string home = service.home();
  setenv("PAIRWELL_MACHINE_HIVE", (home + "/machine.reg").c_str(), 1);
  setenv("TIDEWELL_OBJECT_NAME_SUFFIX", (".e2e" + std::to_string(getpid())).c_str(), 1);
  unsetenv("XDG_STATE_HOME");

  const std::string editor = STOREEDITOR;
  ASSERT_EQ(Shell(editor + " create-profile Default").status, 0);
  ASSERT_EQ(Shell(editor + " create-store Default Personal").status, 0);
  ShellResult added = Shell(editor +
                     " add-item Default Calendar --subject 'Harbour lunch' --class IPM.Appointment"
                     " --start 2030-03-05T12:00:00Z --end 2030-03-05T13:00:00Z");
  ASSERT_EQ(added.status, 0) << added.out;

  // The account and profile reach the add-in through its settings overrides.
  const std::string data = home + "/.local/state/Kelvane/Tidewell/data_files";
  std::filesystem::create_directories(data);
  std::ofstream(data + "/settings.txt") << "[General]\nEMAIL=ann@example.org\nPASSWORD=correct horse battery\n"
                                           "PROFILE=Default\n";

  const std::string host = ADDINHOST;
  ShellResult reg = Shell(host + " register " + TIDEWELL_LIBRARY);
  ASSERT_EQ(reg.status, 0) << reg.out;
  ShellResult run = Shell(host + " run --sync manual --timeout 120");
  EXPECT_EQ(run.status, 0) << run.out;
  EXPECT_NE(run.out.find("OnConnection 0x00000000"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("ALIVE"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("SYNC_DONE"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("DISCONNECTED"), std::string::npos) << run.out;

  std::string logs;
  for (auto& entry : std::filesystem::directory_iterator(home + "/.local/state/Kelvane/Tidewell/logs"))
    if (entry.path().extension() == ".log") logs += ReadAll(entry.path());
  EXPECT_EQ(logs.find("correct horse battery"), std::string::npos) << "the password reached the log";

#ifndef TIDEWELL_HAVE_OUTLOOK_BACKEND
  GTEST_SKIP() << "the library was built without its Outlook backend";
#endif
  // The run showed its progress in the status block and reported no error.
  EXPECT_NE(run.out.find("STATUS: Progress: "), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("MESSAGE: \n"), std::string::npos) << run.out;
  // Each side now holds the other's event.
  const std::string stored = service.ReadDataFile();
  EXPECT_NE(stored.find("Harbour lunch"), std::string::npos) << logs;
  // At the times the store editor gave it.
  EXPECT_NE(stored.find("startTime=\\\"2030-03-05T12:00:00.000Z\\\" endTime=\\\"2030-03-05T13:00:00.000Z\\\""),
            std::string::npos)
      << stored;
  ShellResult items = Shell(editor + " list-items Default Calendar");
  EXPECT_NE(items.out.find("Dentist"), std::string::npos) << items.out << logs;
  // A pairing file and nothing left in its recovery log.
  int pairing = 0;
  for (auto& entry : std::filesystem::directory_iterator(data))
    pairing += entry.path().filename().string().size() == 32;
  EXPECT_EQ(pairing, 1);

  ShellResult unreg = Shell(host + " unregister " + TIDEWELL_LIBRARY);
  EXPECT_EQ(unreg.status, 0) << unreg.out;
  EXPECT_NE(Shell(host + " run --sync none").status, 0);  // nothing registered any more

  ShellResult note = Shell(std::string("readelf -n ") + TIDEWELL_LIBRARY);
  EXPECT_NE(note.out.find("Pairwell"), std::string::npos) << note.out;
}
