// Installer packages and the installation they carry out.
//
// A package is a gzip-compressed tar archive. Its first entry is
// "manifest.txt", lines of "Key=Value":
//   ProductCode=<GUID>  UpgradeCode=<GUID>  ProductName=<text>
//   ProductVersion=<text>  Platform=x86|x64
//   File=<relative path>                one per installed file, found in
//                                       the archive as "files/<path>"
//   Component=<GUID> <relative path>    a component and its key file
//   Registry=<ROOT>\<key>|<name>|<value>
//                                       a registry value written once the
//                                       files are in place; ROOT is HKCU,
//                                       HKLM or HKCR; "#<n>" is a DWORD, any
//                                       other value a string in which
//                                       [INSTALLDIR] stands for the install
//                                       prefix with a closing slash
//   SelfReg=<relative path>             an installed library whose
//                                       DllRegisterServer is run, after the
//                                       registry values
// Files are installed under the install prefix; the product, its files and
// components are recorded in the product database.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace Installer {

// Exit codes of the installer program, as the platform's installer has them.
enum InstallResult : int {
  kInstallSuccess = 0,
  kInstallUnknownProduct = 1605,  // a repair of a product that is not installed
  kInstallFailure = 1603,
  kInstallBadPackage = 1619,
  kInstallBadCommandLine = 1639,
};

// A process status holds eight bits: the installer program exits with 0 on
// success, 1 failure, 2 bad command line, 3 bad package, 4 unknown product.
int ExitStatusOf(int result);

struct RegistryEntry {
  std::string root;  // HKCU, HKLM or HKCR
  std::string key;
  std::string name;
  std::string value;
};

struct PackageManifest {
  std::string productCode;
  std::string upgradeCode;
  std::string productName;
  std::string productVersion;
  std::string platform;
  std::vector<std::string> files;
  std::vector<std::pair<std::string, std::string>> components;  // id, key file
  std::vector<RegistryEntry> registry;
  std::vector<std::string> selfRegister;  // installed libraries, relative paths
};

struct InstallRequest {
  std::string packagePath;
  // REINSTALL=ALL: a repair of the installed product; REINSTALLMODE letters.
  std::string reinstall;
  std::string reinstallMode;
  std::string prefix;        // empty: InstallPrefix()
  std::string databasePath;  // empty: DatabasePath()
};

// $PAIRWELL_INSTALL_PREFIX when set (absolute); else ~/.local. Installation
// never needs more rights than the user has.
std::string InstallPrefix();

// A relative path that stays inside the folder it is joined to.
bool IsSafeRelativePath(const std::string& path);

// The registry line's value for this install prefix: [INSTALLDIR] becomes the
// prefix with a closing slash.
std::string FormatInstallValue(const std::string& value, const std::string& prefix);

bool ParseManifest(const std::string& text, PackageManifest& manifest, std::string* error);
// Reads just the manifest of a package file.
bool ReadPackageManifest(const std::string& packagePath, PackageManifest& manifest, std::string* error);

// The command line of the installer program: "/i <package>" followed by
// PROPERTY=VALUE items. kInstallSuccess, or kInstallBadCommandLine with the
// reason in error.
int ParseInstallerArguments(const std::vector<std::string>& args, InstallRequest& request, std::string* error);

// Installs (or repairs) the package. The files are written beside their
// targets and moved in place only when all of them arrived, so a damaged
// package leaves the installed product as it was. message receives the text
// for the user.
int InstallPackage(const InstallRequest& request, std::string* message);

}  // namespace Installer
