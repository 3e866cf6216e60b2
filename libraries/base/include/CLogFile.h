// The program's log: "Velmora/Pairwell/Logs" under the per-user
// application-data folder, daily files of at most 2 MiB, ten kept.
#pragma once

#include "CMeyersSingletonT.h"
#include "VmLogFileManaged2T.h"

class CLogFile : public Error::VmLogFileManaged2T<FreeThreadedModel, Error::VmLogFile2ErrorTraits>,
                 public Patterns::CMeyersSingletonT<CLogFile, FreeThreadedModel> {
 public:
  // Opens today's file and writes the start-of-run banner. Normally built
  // once by Patterns::CMeyersSingletonT<CLogFile>::Instance.
  CLogFile();
  ~CLogFile() override = default;

  // Dashes, "Velmora Pairwell <version> log file", dashes.
  std::string GetHeader() override;
  // "%y.%m.%d %H:%M:%S  <thread id> " in local time.
  std::string GetLinePrefix() override;
  void CreateManager() override;

  // The program version as "a.b.c.d"; "0.0.0.0" when it cannot be read.
  static std::string GetProgramVersion();
};
