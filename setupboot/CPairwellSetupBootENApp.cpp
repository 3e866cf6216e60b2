/*
 * Installs the package that matches the Outlook found on the system. InitInstance detects the
 * platform and picks the package and its product codes; InstallForPlatform refuses if
 * another-language edition is present; InstallPackage writes the package from the program's
 * resources to the temporary folder and starts the installer on it. A step that cannot go on
 * reports through Fail and returns, so later steps do not run. The result is left in m_outcome.
 */
#include "CPairwellSetupBootENApp.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "InstallerLauncher.h"
#include "PackageCodes.h"
#include "ResourceModule.h"
#include "VmFsPathT.h"
#include "msi.h"

namespace {

const char kAppName[] = "PairwellSetupBootEN";
const char kPackageFileName[] = "PairwellSetup.msi";
const char kOtherEditionText[] =
    "There is already Kelmish version of Velmora Pairwell installed on this system. Please use Kelmish version "
    "of a setup program to update the product.";
// Appended directly to the quoted package path, hence the leading space. The v in the mode makes
// the installer work from the package just written instead of its cached copy.
const char kReinstallProperties[] = " REINSTALL=ALL REINSTALLMODE=vomus";

// Outlook's components: the 64-bit one first, then those of 32-bit editions.
const char kOutlook64Component[] = "{ECCC8A38-7855-46CA-88FB-3BAA7CD95E56}";
const char* const kOutlook32Components[] = {
    "{CC29EA4B-7BC2-11D1-A921-00A0C91E2AA2}", "{3CE26368-6322-4ABF-B11B-458F5C450D0F}",
    "{0638C49D-BB8B-4CD1-B191-055E8F325736}", "{DE6A97CD-93BF-455C-A45F-7694344B686F}",
    "{CFF13DD8-6EF2-49EB-B265-E3BFC6501C1D}",
};

// Length passed to the path calls; their buffers are one character larger, 1024, to leave room for
// the terminator.
constexpr DWORD kPathChars = 1023;

// Just the state matters, the path is dropped. A path too long for the buffer therefore still
// counts as found, because its state is neither unknown nor absent.
bool ComponentFound(const char* componentId) {
  std::vector<char> path(kPathChars + 1, '\0');
  DWORD length = kPathChars;
  INSTALLSTATE state = MsiLocateComponentA(componentId, path.data(), &length);
  // Anything but unknown and absent means the component is there, even a
  // state that reports trouble with it.
  return state != INSTALLSTATE_UNKNOWN && state != INSTALLSTATE_ABSENT;
}

}  // namespace

CPairwellSetupBootENApp theApp;

CPairwellSetupBootENApp::CPairwellSetupBootENApp() = default;
CPairwellSetupBootENApp::~CPairwellSetupBootENApp() = default;

BOOL CPairwellSetupBootENApp::InitInstance() {
  // Failure is the starting value, so a path that sets nothing else does not pass for success.
  m_outcome = InstallFailed;
  switch (DetectOutlookPlatform()) {
    case NoOutlook:
      MessageBoxA(nullptr, Setup::LoadResString(IDS_OUTLOOK_NOT_DETECTED).c_str(), kAppName,
                  MB_OK | MB_ICONWARNING);
      Fail(NothingDetected, "Microsoft Outlook was not detected on this system.");
      return FALSE;
    case Outlook32:
      Report("Microsoft Outlook (32-bit) detected.");
      // The package and both codes must be of the same bitness: the codes decide between repair
      // and first installation and whether another edition blocks it.
      InstallForPlatform(IDR_MSI_OUTLOOK32, PAIRWELL_PRODUCT_CODE_32, PAIRWELL_OTHER_EDITION_UPGRADE_CODE_32);
      break;
    case Outlook64:
      Report("Microsoft Outlook (64-bit) detected.");
      InstallForPlatform(IDR_MSI_OUTLOOK64, PAIRWELL_PRODUCT_CODE_64, PAIRWELL_OTHER_EDITION_UPGRADE_CODE_64);
      break;
  }
  // FALSE is returned after success as well, so the outcome has to be read from m_outcome.
  return FALSE;
}

// Flushed at once, so the line is visible before a message box or the installer holds up the
// program.
void CPairwellSetupBootENApp::Report(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

// Records and reports the failure but does not end the run; the caller has to return by itself.
void CPairwellSetupBootENApp::Fail(Outcome outcome, const std::string& why) {
  m_outcome = outcome;
  Report("Nothing was installed: " + why);
}

// The first match decides: where components of both kinds are registered, the 64-bit edition is
// chosen.
int CPairwellSetupBootENApp::DetectOutlookPlatform() {
  if (ComponentFound(kOutlook64Component)) return Outlook64;
  for (const char* id : kOutlook32Components)
    if (ComponentFound(id)) return Outlook32;
  return NoOutlook;
}

void CPairwellSetupBootENApp::InstallForPlatform(UINT packageId, const char* productCode,
                                                 const char* otherEditionUpgradeCode) {
  char related[64] = {};
  // Index 0 is enough, since a single related product already blocks the installation. The buffer
  // has room for a product code, 38 characters with its braces, and the terminator.
  if (MsiEnumRelatedProductsA(otherEditionUpgradeCode, 0, 0, related) == ERROR_SUCCESS && related[0] != '\0') {
    MessageBoxA(nullptr, kOtherEditionText, kAppName, MB_OK);
    Fail(OtherEditionPresent,
         std::string("another-language edition of Velmora Pairwell is installed (product ") + related + ").");
    return;
  }
  InstallPackage(packageId, productCode);
}

// Walks the installed products from index 0 until the enumeration stops succeeding. The comparison
// is exact, so productCode must have the braces and letter case that the enumeration returns.
BOOL CPairwellSetupBootENApp::IsProductInstalled(const char* productCode) {
  for (DWORD index = 0;; ++index) {
    char code[64] = {};
    if (MsiEnumProductsA(index, code) != ERROR_SUCCESS) return FALSE;
    if (std::strcmp(code, productCode) == 0) return TRUE;
  }
}

// The file name is fixed, so each run uses the same path in a given folder and ExtractPackage has
// to clear an earlier copy.
std::string CPairwellSetupBootENApp::PackagePathIn(const std::string& tempFolder) {
  return VmFsPath(tempFolder).Combine(kPackageFileName);
}

// On FALSE the reason is in errno, which InstallPackage puts into its message; a partly written
// file is removed.
BOOL CPairwellSetupBootENApp::ExtractPackage(UINT packageId, const std::string& path) {
  // The temporary folder may be shared with other users: whatever lies at
  // the path goes (a link is removed, never followed) and the file is
  // created anew, so the installer only ever gets the package we carry.
  ::unlink(path.c_str());
  Setup::HRSRC resource = Setup::FindResourceA(nullptr, MAKEINTRESOURCEA(packageId), "MSI");
  if (!resource) {
    // The resource lookup does not report through errno, so a value is set here for the caller's
    // message.
    errno = ENOENT;
    return FALSE;
  }
  const char* data = static_cast<const char*>(Setup::LockResource(Setup::LoadResource(nullptr, resource)));
  DWORD size = Setup::SizeofResource(nullptr, resource);
  // O_EXCL makes the call fail if something has appeared at the path since the unlink. O_CLOEXEC
  // keeps the descriptor out of programs started later.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return FALSE;
  DWORD done = 0;
  // A write may take less than asked: of 100 bytes the first call may write 60, and the next
  // starts at offset 60 with 40 left. An interrupted call is repeated.
  while (data && done < size) {
    ssize_t n = ::write(fd, data + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<DWORD>(n);
  }
  // Taken before close, which may change errno. EIO stands in where a short write left no code.
  const int writeError = done == size ? 0 : (errno ? errno : EIO);
  // A failing close counts as a failed write, because some file systems report a write error only
  // then.
  bool ok = ::close(fd) == 0 && data && done == size;
  if (!ok) {
    // The reason of the failure, not of the clean-up, is what the caller reports.
    const int reason = writeError ? writeError : (errno ? errno : EIO);
    ::unlink(path.c_str());
    errno = reason;
  }
  return ok;
}

void CPairwellSetupBootENApp::InstallPackage(UINT packageId, const char* productCode) {
  // Asked before the installer runs, because a successful installation would change the answer; it
  // also selects the closing message.
  BOOL installed = IsProductInstalled(productCode);

  std::vector<char> temp(kPathChars + 1, '\0');
  // If the buffer is too small, the call returns the size it needs instead of the length written,
  // which the test below catches.
  DWORD length = GetTempPathA(kPathChars, temp.data());
  // A folder that does not fit would leave the package in the working folder.
  if (length == 0 || length >= kPathChars) {
    Fail(InstallFailed, "no temporary folder to write the installer package to.");
    return;
  }
  std::string packagePath = PackagePathIn(temp.data());

  // Without the whole package nothing is started.
  if (!ExtractPackage(packageId, packagePath)) {
    Fail(InstallFailed, "the installer package could not be written to " + packagePath + " (" +
                            std::strerror(errno) + ").");
    return;
  }
  Report("Installer package written to " + packagePath + ".");

  HINSTANCE result;
  if (installed) {
    Report("Velmora Pairwell is installed already: starting the installer to repair it.");
    // Quoted because the temporary folder's path may contain spaces, which would split it into
    // several arguments.
    std::string parameters = "/i " + Installer::QuoteArgument(packagePath) + kReinstallProperties;
    result = ShellExecuteA(nullptr, "open", Installer::kInstallerCommand, parameters.c_str(), "", SW_SHOW);
  } else {
    Report("Starting the installer.");
    // A first installation needs no properties, so the package itself is opened; a repair has to
    // name the installer to pass its parameters.
    result = ShellExecuteA(nullptr, "open", packagePath.c_str(), "", "", SW_SHOW);
  }
  // Above 32: the installer ran and reported success.
  if (reinterpret_cast<intptr_t>(result) <= 32) {
    Fail(InstallFailed, "the installer could not be started or ended with an error (see above).");
    return;
  }
  // The one place that sets success, reached after the installer's result has been checked.
  m_outcome = Installed;
  Report(installed ? "Velmora Pairwell was repaired." : "Velmora Pairwell was installed.");
}
