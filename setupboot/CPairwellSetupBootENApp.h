// The setup program: finds out whether and in which bitness Outlook is
// installed, writes the fitting installer package to the temporary folder
// and hands it to the installer. It has no window: InitInstance runs the
// whole road and the program ends.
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

  CPairwellSetupBootENApp();
  virtual ~CPairwellSetupBootENApp();

  // Runs the road; always FALSE, so no main window or message loop follows.
  virtual BOOL InitInstance();

  int DetectOutlookPlatform();
  // The package's path in the temporary folder.
  static std::string PackagePathIn(const std::string& tempFolder);

 protected:
  void InstallForPlatform(UINT packageId, const char* productCode, const char* otherEditionUpgradeCode);
  void InstallPackage(UINT packageId, const char* productCode);
  static BOOL IsProductInstalled(const char* productCode);
  // Writes the package resource to the path; false when it is not all there.
  static BOOL ExtractPackage(UINT packageId, const std::string& path);
};

extern CPairwellSetupBootENApp theApp;
