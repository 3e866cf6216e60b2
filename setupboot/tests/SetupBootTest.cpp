/*
 * Runs the application object in-process against a throwaway machine: a product database and a
 * temporary folder named through environment variables. Handlers stand in for message boxes and
 * shell-open requests, so no dialog appears and no installer starts; they record what was asked. A
 * test registers components or products, calls Run, then compares the recorded boxes and requests,
 * the package file, the report lines and the outcome. Some tests feed a recorded request to the
 * real ShellOpen to see which arguments the installer would get.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <optional>
#include <sstream>

#include "CPairwellSetupBootENApp.h"
#include "InstallerDatabase.h"
#include "InstallerLauncher.h"
#include "InstallerPackage.h"
#include "PackageCodes.h"
#include "ResourceModule.h"
#include "msi.h"

namespace fs = std::filesystem;

namespace {

// Registered in a usable state, this component alone selects the 64-bit package, whatever 32-bit
// ones stand beside it.
const char kOutlook64[] = "{ECCC8A38-7855-46CA-88FB-3BAA7CD95E56}";
// Any one of these is enough for the 32-bit package; the detection test tries each by itself.
const char* const kOutlook32[] = {
    "{CC29EA4B-7BC2-11D1-A921-00A0C91E2AA2}", "{3CE26368-6322-4ABF-B11B-458F5C450D0F}",
    "{0638C49D-BB8B-4CD1-B191-055E8F325736}", "{DE6A97CD-93BF-455C-A45F-7694344B686F}",
    "{CFF13DD8-6EF2-49EB-B265-E3BFC6501C1D}",
};
// Must equal string 131 after its escapes are decoded, the blank line included.
const char kNotDetected[] =
    "Microsoft Outlook not detected. This application requires Microsoft Outlook 2000, XP, 2003, 2007 or 2010 for "
    "proper operation.\n\nInstall Microsoft Outlook and retry.";
const char kOtherEdition[] =
    "There is already Kelmish version of Velmora Pairwell installed on this system. Please use Kelmish version of a "
    "setup program to update the product.";

// A file that is missing or can't be opened reads as an empty string.
std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Goes through the same find, load and size calls as a caller of the module would, giving the
// embedded bytes to compare with the written package.
std::string Resource(UINT id) {
  Setup::HRSRC r = Setup::FindResourceA(nullptr, MAKEINTRESOURCEA(id), "MSI");
  if (!r) return {};
  const char* p = static_cast<const char*>(Setup::LockResource(Setup::LoadResource(nullptr, r)));
  return std::string(p, Setup::SizeofResource(nullptr, r));
}

struct Box {
  std::string text, caption;
  UINT type;
};
struct Open {
  std::string operation, file, parameters;
};

// One machine: its product database, its temporary folder, and the seams
// that record message boxes and shell-open requests.
class SetupBootTest : public ::testing::Test {
 protected:
  // The environment must point at this folder before the program runs, or it would look at the
  // real machine's database and temporary folder.
  void SetUp() override {
    // mkdtemp replaces the X's in place, so the template has to be a writable array.
    char tmpl[] = "/tmp/pw-setup-XXXXXX";
    root_ = mkdtemp(tmpl);
    db_ = root_ / "products.txt";
    // The blanks make every test that passes the package path also a test of its quoting.
    temp_ = root_ / "temp folder with blanks";
    fs::create_directories(temp_);
    outlookFile_ = root_ / "outlook.bin";
    std::ofstream(outlookFile_) << "mail client";
    setenv("PAIRWELL_INSTALLER_DB", db_.c_str(), 1);
    setenv("TMPDIR", temp_.c_str(), 1);
    Platform::SetMessageBoxHandler([this](HWND, const std::string& text, const std::string& caption, UINT type) {
      boxes_.push_back({text, caption, type});
      return IDOK;
    });
    // The returned flag is what the program takes as the installer's result, so a test can play a
    // failed installation without starting a process.
    Platform::SetShellOpenHandler([this](const std::string& op, const std::string& file, const std::string& params) {
      opens_.push_back({op, file, params});
      return installerSucceeds_;
    });
  }
  void TearDown() override {
    // Both handlers hold this fixture's address and must be gone before it is destroyed.
    Platform::SetMessageBoxHandler({});
    Platform::SetShellOpenHandler({});
    unsetenv("PAIRWELL_INSTALLER_DB");
    unsetenv("TMPDIR");
    fs::remove_all(root_);
  }

  // The key file given here exists from SetUp on; the state alone doesn't make a component count,
  // as KeyFileGoneMeansAbsent shows.
  void Register(const char* id, int state = INSTALLSTATE_LOCAL) {
    ASSERT_TRUE(Installer::RegisterComponent(db_, {id, state, outlookFile_, ""}));
  }
  // Adds to the products already there. The product code decides between install and repair, the
  // upgrade code tells the editions apart.
  void InstallProduct(const std::string& code, const std::string& upgrade) {
    ASSERT_TRUE(Installer::ChangeDatabase(db_, [&](Installer::Database& d) {
      d.products.push_back({code, upgrade, "Velmora Pairwell", "1.0.0", "/opt/p"});
      return true;
    }));
  }
  // Runs the road; its report lines and outcome are kept.
  CPairwellSetupBootENApp::Outcome Run() {
    // A new object for each run, so no outcome is carried over from the previous one.
    CPairwellSetupBootENApp app;
    testing::internal::CaptureStdout();
    EXPECT_FALSE(app.InitInstance());
    report_ = testing::internal::GetCapturedStdout();
    return app.GetOutcome();
  }
  fs::path Package() const { return temp_ / "PairwellSetup.msi"; }
  // The next case of a table: nothing registered, no package written,
  // nothing shown or opened yet.
  void StartOver() {
    fs::remove(db_);
    // remove_all rather than remove, because a case may have put a folder with content at the
    // package path.
    fs::remove_all(Package());
    boxes_.clear();
    opens_.clear();
  }

  fs::path root_, db_, temp_, outlookFile_;
  std::vector<Box> boxes_;
  std::vector<Open> opens_;
  // Read when the request arrives, so it has to be set before Run.
  bool installerSucceeds_ = true;
  std::string report_;
};

TEST_F(SetupBootTest, CarriesTwoPackagesOfItsOwnCodes) {
  // Checks each embedded package against the codes compiled into the program: with different
  // codes, an installed product would not be recognised on the next run.
  for (auto [id, code, upgrade, platform] :
       {std::tuple{IDR_MSI_OUTLOOK32, PAIRWELL_PRODUCT_CODE_32, PAIRWELL_UPGRADE_CODE_32, "x86"},
        std::tuple{IDR_MSI_OUTLOOK64, PAIRWELL_PRODUCT_CODE_64, PAIRWELL_UPGRADE_CODE_64, "x64"}}) {
    // The manifest reader takes a path, so the embedded bytes are first written to a file, p131 or
    // p132.
    fs::path file = root_ / ("p" + std::to_string(id));
    std::ofstream(file, std::ios::binary) << Resource(id);
    Installer::PackageManifest m;
    std::string error;
    ASSERT_TRUE(Installer::ReadPackageManifest(file, m, &error)) << error;
    EXPECT_EQ(code, m.productCode);
    EXPECT_EQ(upgrade, m.upgradeCode);
    EXPECT_EQ(platform, m.platform);
    EXPECT_FALSE(m.files.empty());
  }
  // If the two editions shared an upgrade code, the product's own installation would look like the
  // other edition.
  EXPECT_STRNE(PAIRWELL_UPGRADE_CODE_32, PAIRWELL_OTHER_EDITION_UPGRADE_CODE_32);
  EXPECT_STRNE(PAIRWELL_UPGRADE_CODE_64, PAIRWELL_OTHER_EDITION_UPGRADE_CODE_64);
  // 133 is the id after the two packages and must find nothing.
  EXPECT_EQ(nullptr, Setup::FindResourceA(nullptr, MAKEINTRESOURCEA(133), "MSI"));
  EXPECT_EQ(kNotDetected, Setup::LoadResString(IDS_OUTLOOK_NOT_DETECTED));
}

// The 64-bit component wins in any state but absent, even a broken one; only then do the 32-bit
// ones decide. For example, 64-bit absent with the fifth 32-bit id present gives package 131.
TEST_F(SetupBootTest, DetectionPicksThePackage) {
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, int>> components;
    std::optional<UINT> package;  // none: no Outlook
  } cases[] = {
      {"nothing registered", {}, std::nullopt},
      {"64-bit and 32-bit: 64 wins", {{kOutlook32[0], 3}, {kOutlook64, 3}}, IDR_MSI_OUTLOOK64},
      {"64-bit in an error state counts", {{kOutlook64, INSTALLSTATE_BADCONFIG}}, IDR_MSI_OUTLOOK64},
      {"64-bit broken counts", {{kOutlook64, INSTALLSTATE_BROKEN}}, IDR_MSI_OUTLOOK64},
      {"64-bit absent, 32-bit present", {{kOutlook64, INSTALLSTATE_ABSENT}, {kOutlook32[4], 3}}, IDR_MSI_OUTLOOK32},
      {"only absent components", {{kOutlook64, INSTALLSTATE_ABSENT}, {kOutlook32[1], INSTALLSTATE_ABSENT}},
       std::nullopt},
      {"an unrelated component", {{"{00000000-1111-2222-3333-444444444444}", 3}}, std::nullopt},
  };
  std::vector<Case> all(std::begin(cases), std::end(cases));
  // One more case for each 32-bit id, named by the id itself, so a failure tells which one was not
  // looked for.
  for (const char* id : kOutlook32) all.push_back({id, {{id, 3}}, IDR_MSI_OUTLOOK32});

  for (const Case& c : all) {
    SCOPED_TRACE(c.name);
    StartOver();
    for (auto [id, state] : c.components) Register(id, state);
    Run();
    if (!c.package) {
      ASSERT_EQ(1u, boxes_.size());
      EXPECT_EQ(kNotDetected, boxes_[0].text);
      // The mask 0xF0 keeps only the icon bits, leaving the buttons and other flags out of the
      // comparison.
      EXPECT_EQ(static_cast<UINT>(MB_ICONWARNING), boxes_[0].type & 0xF0);
      EXPECT_FALSE(fs::exists(Package()));
      EXPECT_TRUE(opens_.empty());
    } else {
      EXPECT_TRUE(boxes_.empty());
      // Comparing all bytes shows both that the right package was chosen and that it was written
      // whole.
      EXPECT_EQ(Resource(*c.package), ReadAll(Package()));
      EXPECT_EQ(1u, opens_.size());
    }
  }
}

// The registration still says installed locally, but its key file is deleted before the run, so
// detection must end as if nothing were registered.
TEST_F(SetupBootTest, KeyFileGoneMeansAbsent) {
  Register(kOutlook64);
  fs::remove(outlookFile_);
  Run();
  ASSERT_EQ(1u, boxes_.size());
  EXPECT_EQ(kNotDetected, boxes_[0].text);
}

TEST_F(SetupBootTest, OtherLanguageEditionOfTheSameBitnessStopsSetup) {
  Register(kOutlook32[2]);
  // The product code is made up: the other edition is recognised by its upgrade code, whatever its
  // product code.
  InstallProduct("{5A5A5A5A-0000-4000-8000-000000000001}", PAIRWELL_OTHER_EDITION_UPGRADE_CODE_32);
  Run();
  ASSERT_EQ(1u, boxes_.size());
  EXPECT_EQ(kOtherEdition, boxes_[0].text);
  // The whole type is compared, so this box has an OK button and no icon, unlike the warning for a
  // missing Outlook.
  EXPECT_EQ(static_cast<UINT>(MB_OK), boxes_[0].type);
  EXPECT_FALSE(fs::exists(Package()));
  EXPECT_TRUE(opens_.empty());

  // The other bitness's edition does not matter.
  boxes_.clear();
  // Starts from an empty database, otherwise the 32-bit edition registered above would stop this
  // run too.
  fs::remove(db_);
  Register(kOutlook32[2]);
  InstallProduct("{5A5A5A5A-0000-4000-8000-000000000002}", PAIRWELL_OTHER_EDITION_UPGRADE_CODE_64);
  Run();
  EXPECT_TRUE(boxes_.empty());
  EXPECT_EQ(1u, opens_.size());
}

TEST_F(SetupBootTest, FreshInstallOpensThePackageWithTheInstaller) {
  Register(kOutlook64);
  Run();
  ASSERT_EQ(1u, opens_.size());
  EXPECT_EQ("open", opens_[0].operation);
  EXPECT_EQ(Package().string(), opens_[0].file);
  // With no parameters the package itself is what gets opened; the repair case opens msiexec.exe
  // and passes the package as a parameter.
  EXPECT_EQ("", opens_[0].parameters);
  EXPECT_EQ(Resource(IDR_MSI_OUTLOOK64), ReadAll(Package()));

  // Opened with its handler, the package reaches the installer as "/i <package>".
  std::vector<std::string> args;
  // Replays the recorded request through the real ShellOpen, with a launcher that keeps the
  // arguments instead of starting a process.
  EXPECT_TRUE(Installer::ShellOpen(opens_[0].operation, opens_[0].file, opens_[0].parameters,
                                   [&](const std::vector<std::string>& a) {
                                     args = a;
                                     return true;
                                   }));
  EXPECT_EQ((std::vector<std::string>{"/i", Package().string()}), args);
}

TEST_F(SetupBootTest, InstalledProductGetsTheRepairCommandLine) {
  Register(kOutlook32[0]);
  InstallProduct(PAIRWELL_PRODUCT_CODE_32, PAIRWELL_UPGRADE_CODE_32);
  Run();
  ASSERT_EQ(1u, opens_.size());
  EXPECT_EQ("open", opens_[0].operation);
  EXPECT_EQ("msiexec.exe", opens_[0].file);
  // The path is quoted because the parameters are one string that gets split at blanks, and the
  // temporary folder's name has three.
  EXPECT_EQ("/i \"" + Package().string() + "\" REINSTALL=ALL REINSTALLMODE=vomus", opens_[0].parameters);
  EXPECT_EQ(Resource(IDR_MSI_OUTLOOK32), ReadAll(Package()));

  std::vector<std::string> args;
  EXPECT_TRUE(Installer::ShellOpen(opens_[0].operation, opens_[0].file, opens_[0].parameters,
                                   [&](const std::vector<std::string>& a) {
                                     args = a;
                                     return true;
                                   }));
  // After splitting, the quotes are gone and the path is a single argument, giving four in all.
  EXPECT_EQ((std::vector<std::string>{"/i", Package().string(), "REINSTALL=ALL", "REINSTALLMODE=vomus"}), args);

  // The other bitness's product is not this one: a first installation.
  opens_.clear();
  // The 32-bit product must leave the database, or this run would be a repair again.
  fs::remove(db_);
  Register(kOutlook32[0]);
  InstallProduct(PAIRWELL_PRODUCT_CODE_64, PAIRWELL_UPGRADE_CODE_64);
  Run();
  ASSERT_EQ(1u, opens_.size());
  // The package as the opened file, not msiexec.exe, marks a first installation.
  EXPECT_EQ(Package().string(), opens_[0].file);
}

// What the program did is on its standard output, and its exit code is 0
// only when the product was installed.
TEST_F(SetupBootTest, ReportsWhatItDidAndFailsWhenNothingWasInstalled) {
  using App = CPairwellSetupBootENApp;
  // The lines are the complete expected report in order, so an extra, missing or swapped line
  // fails the case.
  struct Case {
    const char* name;
    std::function<void()> machine;
    bool installerSucceeds;
    App::Outcome outcome;
    std::vector<std::string> lines;
  } const cases[] = {
      {"installed", [&] { Register(kOutlook64); }, true, App::Installed,
       {"Microsoft Outlook (64-bit) detected.", "Installer package written to " + Package().string() + ".",
        "Starting the installer.", "Velmora Pairwell was installed."}},
      {"repaired",
       [&] {
         Register(kOutlook32[0]);
         InstallProduct(PAIRWELL_PRODUCT_CODE_32, PAIRWELL_UPGRADE_CODE_32);
       },
       true, App::Installed,
       {"Microsoft Outlook (32-bit) detected.", "Installer package written to " + Package().string() + ".",
        "Velmora Pairwell is installed already: starting the installer to repair it.",
        "Velmora Pairwell was repaired."}},
      {"the installer failed", [&] { Register(kOutlook64); }, false, App::InstallFailed,
       {"Microsoft Outlook (64-bit) detected.", "Installer package written to " + Package().string() + ".",
        "Starting the installer.",
        "Nothing was installed: the installer could not be started or ended with an error (see above)."}},
      {"no mail client", [] {}, true, App::NothingDetected,
       {"Nothing was installed: Microsoft Outlook was not detected on this system."}},
      {"the other edition",
       [&] {
         Register(kOutlook64);
         InstallProduct("{5A5A5A5A-0000-4000-8000-000000000003}", PAIRWELL_OTHER_EDITION_UPGRADE_CODE_64);
       },
       true, App::OtherEditionPresent,
       {"Microsoft Outlook (64-bit) detected.",
        "Nothing was installed: another-language edition of Velmora Pairwell is installed (product "
        "{5A5A5A5A-0000-4000-8000-000000000003})."}},
      {"the package cannot be written",
       [&] {
         Register(kOutlook64);
         // The subfolder keeps the package path from being an empty folder, which a plain rmdir
         // could clear away. The reason in brackets in the expected line is the system's text for
         // EEXIST.
         fs::create_directories(Package() / "in the way");  // a folder where the package goes
       },
       true, App::InstallFailed,
       {"Microsoft Outlook (64-bit) detected.",
        "Nothing was installed: the installer package could not be written to " + Package().string() +
            " (File exists)."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StartOver();
    c.machine();
    installerSucceeds_ = c.installerSucceeds;
    // Run also fills report_, so the lines can be split only after this call.
    EXPECT_EQ(c.outcome, Run());
    std::vector<std::string> lines;
    std::istringstream in(report_);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    EXPECT_EQ(c.lines, lines);
  }
}

TEST_F(SetupBootTest, PackagePathInTheTemporaryFolder) {
  struct Case {
    // Exactly one separator ends up before the file name: a trailing slash or backslash is kept,
    // otherwise a slash is added. An empty folder gets none, leaving a relative name.
    std::string folder, path;
  } cases[] = {
      {"/tmp/a", "/tmp/a/PairwellSetup.msi"},
      {"/tmp/a/", "/tmp/a/PairwellSetup.msi"},
      {"C:\\Temp\\", "C:\\Temp\\PairwellSetup.msi"},
      {"/tmp/with blanks", "/tmp/with blanks/PairwellSetup.msi"},
      {"", "PairwellSetup.msi"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.path, CPairwellSetupBootENApp::PackagePathIn(c.folder)) << c.folder;

  // TMPDIR with and without its trailing slash gives the same package path.
  Register(kOutlook64);
  // The package of the first pass is still there in the second, so this also covers writing over
  // an earlier package.
  for (std::string tmp : {temp_.string(), temp_.string() + "/"}) {
    opens_.clear();
    setenv("TMPDIR", tmp.c_str(), 1);
    Run();
    ASSERT_EQ(1u, opens_.size()) << tmp;
    EXPECT_EQ(Package().string(), opens_[0].file) << tmp;
  }
}

TEST_F(SetupBootTest, WhateverLiesAtThePackagePathIsReplacedNeverFollowed) {
  Register(kOutlook64);
  fs::path victim = root_ / "victim.txt";
  std::ofstream(victim) << "keep me";
  // The link sits where the package goes: writing through it would overwrite the victim file and
  // leave the link in place. The checks after the run want the victim's text unchanged and a
  // regular package file instead of the link.
  fs::create_symlink(victim, Package());
  Run();
  EXPECT_EQ("keep me", ReadAll(victim));
  EXPECT_FALSE(fs::is_symlink(Package()));
  EXPECT_EQ(Resource(IDR_MSI_OUTLOOK64), ReadAll(Package()));

  // A package path that cannot be written starts nothing.
  opens_.clear();
  fs::remove(Package());
  fs::create_directory(Package());
  // A folder with content can't be removed by a plain unlink or rmdir, so the package can't take
  // its place, and the installer must not be asked to open what lies there.
  std::ofstream(Package() / "x") << "x";
  Run();
  EXPECT_TRUE(opens_.empty());
}

}  // namespace
