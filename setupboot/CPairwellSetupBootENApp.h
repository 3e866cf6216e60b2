// The setup program: finds out whether and in which bitness Outlook is
// installed, writes the fitting installer package to the temporary folder
// and hands it to the installer. It has no window: InitInstance runs the
// whole road and the program ends. Each step it took is reported on the
// standard output, and the exit code says whether anything was installed.
#pragma once

#include <string>

#include "winsys.h"

// Package resources (type "MSI") and strings of the program.
#define IDR_MSI_OUTLOOK32 131
#define IDR_MSI_OUTLOOK64 132
#define IDS_OUTLOOK_NOT_DETECTED 131

class CPairwellSetupBootENApp {
 public:
  // Results of the Outlook detection.
  enum OutlookPlatform { Outlook32 = 0, Outlook64 = 1, NoOutlook = 2 };
  // How the road ended: the program's exit code. Anything but Installed
  // means nothing was installed.
  enum Outcome { Installed = 0, InstallFailed = 1, NothingDetected = 2, OtherEditionPresent = 3 };

  CPairwellSetupBootENApp();
  virtual ~CPairwellSetupBootENApp();

  // Runs the road; always FALSE, so no main window or message loop follows.
  virtual BOOL InitInstance();

  int DetectOutlookPlatform();
  // The outcome of the last InitInstance (the program's exit code).
  Outcome GetOutcome() const { return m_outcome; }
  // The package's path in the temporary folder.
  static std::string PackagePathIn(const std::string& tempFolder);

 protected:
  void InstallForPlatform(UINT packageId, const char* productCode, const char* otherEditionUpgradeCode);
  void InstallPackage(UINT packageId, const char* productCode);
  static BOOL IsProductInstalled(const char* productCode);
  // Writes the package resource to the path; false when it is not all there.
  static BOOL ExtractPackage(UINT packageId, const std::string& path);
  // One line on the standard output.
  virtual void Report(const std::string& line);
  // Ends the road with nothing installed, saying why.
  void Fail(Outcome outcome, const std::string& why);

  Outcome m_outcome = InstallFailed;
};

extern CPairwellSetupBootENApp theApp;
