/*
 * Drives the installer against scratch folders and checks what it leaves behind. Fixture tests
 * point the database, the prefix and the registry hives at a fresh folder through environment
 * variables, so SetUp must run before the Msi calls, which take no database path. Packages are
 * built with tar, installed in-process through InstallPackage, and judged by the files, the
 * database and the Msi queries. The command-line and shell tests work on plain values, and the
 * last test spawns the installer program and looks at its exit status.
 */
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "InstallerDatabase.h"
#include "InstallerLauncher.h"
#include "InstallerPackage.h"
#include "msi.h"
#include "winsys.h"

namespace fs = std::filesystem;
using namespace Installer;

namespace {

// Both product codes are put in manifests with the same kUpgrade, which is what makes the second
// package an upgrade of the first rather than a separate product.
const char kProduct[] = "{6F0E4C1A-2B3D-4E5F-8091-A2B3C4D5E6F7}";
const char kProduct2[] = "{7A1B2C3D-4E5F-4061-8293-A4B5C6D7E8F9}";
const char kUpgrade[] = "{1D2E3F40-5162-4738-89AB-CDEF01234567}";
const char kComponent[] = "{0AF3C2B1-9E8D-4C7B-A6F5-E4D3C2B1A090}";

// A file that cannot be opened reads as an empty string, so comparing with non-empty text also
// proves that the file exists.
std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Parent folders are made first because ofstream does not create them. The stream is a temporary,
// so it is flushed and closed at the end of the statement and the text can be read back at once.
void WriteText(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// A fresh database, prefix and scratch folder for each test.
class InstallerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so the template has to be a writable array and
    // not a string literal.
    char tmpl[] = "/tmp/pw-installer-XXXXXX";
    root_ = mkdtemp(tmpl);
    // The db folder is only named here, not created; tests that start without a database depend on
    // that.
    db_ = root_ / "db" / "products.txt";
    prefix_ = root_ / "prefix";
    setenv("PAIRWELL_INSTALLER_DB", db_.c_str(), 1);
    setenv("PAIRWELL_INSTALL_PREFIX", prefix_.c_str(), 1);
    // Registry values a package writes land in hives of this test.
    setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
    setenv("PAIRWELL_MACHINE_HIVE", (root_ / "machine.reg").c_str(), 1);
  }
  // The variables are cleared before the folder goes, so that a later test in the same process
  // does not inherit paths to a deleted tree.
  void TearDown() override {
    unsetenv("PAIRWELL_INSTALLER_DB");
    unsetenv("PAIRWELL_INSTALL_PREFIX");
    unsetenv("XDG_CONFIG_HOME");
    unsetenv("PAIRWELL_MACHINE_HIVE");
    fs::remove_all(root_);
  }

  // Builds a package with tar: the manifest first, then the files.
  fs::path MakePackage(const std::string& name, const std::string& manifest,
                       const std::vector<std::pair<std::string, std::string>>& files) {
    // The name forms both the source folder and the package file, so it must be unique within a
    // test; a repeated name would mix the files of two packages.
    fs::path dir = root_ / ("src-" + name);
    fs::create_directories(dir);
    WriteText(dir / "manifest.txt", manifest);
    std::string list = "manifest.txt";
    for (const auto& f : files) {
      WriteText(dir / "files" / f.first, f.second);
      // Single quotes let a path hold blanks in the shell command; a path with a single quote in
      // it would end the quoting early.
      list += " 'files/" + f.first + "'";
    }
    fs::path package = root_ / (name + ".msi");
    std::string cmd = "tar -C '" + dir.string() + "' -czf '" + package.string() + "' " + list;
    // EXPECT is needed here, since ASSERT returns without a value and does not compile in a
    // function that returns a path.
    EXPECT_EQ(0, std::system(cmd.c_str())) << cmd;
    return package;
  }

  // The default extra text lists bin/tool and makes it the key file of kComponent. Passing another
  // text replaces both lines, so a test that still wants the component has to repeat it.
  static std::string Manifest(const std::string& product, const std::string& version,
                              const std::string& extra = "File=bin/tool\nComponent=" + std::string(kComponent) +
                                                         " bin/tool\n") {
    return "ProductCode=" + product + "\nUpgradeCode=" + std::string(kUpgrade) +
           "\nProductName=Test Product\nProductVersion=" + version + "\nPlatform=x64\n" + extra;
  }

  // An empty reinstall asks for a normal installation and "ALL" for a repair. The message of the
  // last call stays in message_, so that a failing assertion can print it.
  int Install(const fs::path& package, const std::string& reinstall = "") {
    InstallRequest r;
    r.packagePath = package;
    r.reinstall = reinstall;
    return InstallPackage(r, &message_);
  }

  fs::path root_, db_, prefix_;
  std::string message_;
};

TEST_F(InstallerTest, LocatorReportsTheStateOfEachComponent) {
  fs::path key = root_ / "mail" / "client.bin";
  WriteText(key, "x");
  // The recorded state is what the database holds and expected is what the locator answers. They
  // differ in the second case: recorded as local, but its key file does not exist, so it reads as
  // absent.
  struct Case {
    const char* id;
    int recorded;
    std::string keyPath;
    INSTALLSTATE expected;
  } cases[] = {
      {"{11111111-1111-1111-1111-111111111111}", INSTALLSTATE_LOCAL, key, INSTALLSTATE_LOCAL},
      {"{22222222-2222-2222-2222-222222222222}", INSTALLSTATE_LOCAL, (root_ / "gone").string(), INSTALLSTATE_ABSENT},
      {"{33333333-3333-3333-3333-333333333333}", INSTALLSTATE_BADCONFIG, "", INSTALLSTATE_BADCONFIG},
      {"{44444444-4444-4444-4444-444444444444}", INSTALLSTATE_SOURCE, key, INSTALLSTATE_SOURCE},
  };
  for (const Case& c : cases) ASSERT_TRUE(RegisterComponent(db_, {c.id, c.recorded, c.keyPath, ""}));

  for (const Case& c : cases) {
    char path[1024] = {};
    // The length goes in as 1023 for a 1024-byte buffer, leaving room for the terminator, and
    // comes back as the path's length without it. The path is expected even for the absent
    // component.
    DWORD len = 1023;
    EXPECT_EQ(c.expected, MsiLocateComponentA(c.id, path, &len)) << c.id;
    EXPECT_EQ(c.keyPath, path);
    EXPECT_EQ(c.keyPath.size(), len);
  }
  // Lower-case ids find the same component; unknown ids are unknown; a bad id is an invalid argument.
  DWORD len = 0;
  // With a null buffer only the state is wanted, so a length of 0 must not turn the answer into
  // INSTALLSTATE_MOREDATA.
  EXPECT_EQ(INSTALLSTATE_LOCAL, MsiLocateComponentA("{11111111-1111-1111-1111-111111111111}", nullptr, &len));
  EXPECT_EQ(INSTALLSTATE_UNKNOWN, MsiLocateComponentA("{55555555-5555-5555-5555-555555555555}", nullptr, nullptr));
  EXPECT_EQ(INSTALLSTATE_INVALIDARG, MsiLocateComponentA("11111111-1111", nullptr, nullptr));

  // A buffer too small: nothing copied, the length needed comes back.
  char small[4] = "abc";
  len = sizeof small;
  EXPECT_EQ(INSTALLSTATE_MOREDATA, MsiLocateComponentA(cases[0].id, small, &len));
  EXPECT_EQ(key.string().size(), len);
  // The buffer began as "abc", so a zero here shows that the call wrote an empty string instead of
  // leaving the old text.
  EXPECT_EQ('\0', small[0]);
}

TEST_F(InstallerTest, EnumerationsWalkProductsAndRelatedProducts) {
  // A product code in braces has 38 characters, so 64 bytes hold it with its terminator.
  char buf[64] = {};
  EXPECT_EQ(static_cast<UINT>(ERROR_NO_MORE_ITEMS), MsiEnumProductsA(0, buf));  // no database yet

  // The unrelated product sits between the two related ones on purpose: index 1 among the related
  // products is index 2 in the whole list, so an enumeration that reused the plain index would be
  // caught.
  ASSERT_TRUE(ChangeDatabase(db_, [](Database& d) {
    d.products.push_back({kProduct, kUpgrade, "A", "1.0", "/opt/a"});
    d.products.push_back({"{99999999-9999-4999-8999-999999999999}", "{88888888-8888-4888-8888-888888888888}", "B",
                          "2.0", "/opt/b"});
    d.products.push_back({kProduct2, kUpgrade, "A2", "1.1", "/opt/a"});
    return true;
  }));
  std::vector<std::string> all;
  // The index rises from 0 until the call stops answering ERROR_SUCCESS, and the products are
  // expected in the order they were stored.
  for (DWORD i = 0; MsiEnumProductsA(i, buf) == ERROR_SUCCESS; ++i) all.push_back(buf);
  EXPECT_EQ((std::vector<std::string>{kProduct, "{99999999-9999-4999-8999-999999999999}", kProduct2}), all);

  // The stored upgrade code has upper-case letters; looking it up in lower case shows that the
  // match ignores case.
  std::string lower = kUpgrade;
  for (char& c : lower) c = static_cast<char>(std::tolower(c));
  std::vector<std::string> related;
  for (DWORD i = 0; MsiEnumRelatedProductsA(lower.c_str(), 0, i, buf) == ERROR_SUCCESS; ++i) related.push_back(buf);
  EXPECT_EQ((std::vector<std::string>{kProduct, kProduct2}), related);

  EXPECT_EQ(static_cast<UINT>(ERROR_INVALID_PARAMETER), MsiEnumRelatedProductsA("not-a-code", 0, 0, buf));
  // The second argument is reserved and has to be 0, so 1 is refused even with a valid code.
  EXPECT_EQ(static_cast<UINT>(ERROR_INVALID_PARAMETER), MsiEnumRelatedProductsA(kUpgrade, 1, 0, buf));

  // A damaged database is reported, never read as "nothing installed".
  WriteText(db_, "P\tgarbage\n");
  EXPECT_EQ(static_cast<UINT>(ERROR_BAD_CONFIGURATION), MsiEnumProductsA(0, buf));
  EXPECT_EQ(static_cast<UINT>(ERROR_BAD_CONFIGURATION), MsiEnumRelatedProductsA(kUpgrade, 0, 0, buf));
  EXPECT_EQ(INSTALLSTATE_BADCONFIG, MsiLocateComponentA(kComponent, nullptr, nullptr));
  // ... and a change refuses to overwrite it.
  EXPECT_FALSE(RegisterComponent(db_, {kComponent, 3, "/x", ""}));
  EXPECT_EQ("P\tgarbage\n", ReadAll(db_));
}

TEST_F(InstallerTest, RecordsThatCannotBeStoredFailTheChange) {
  ASSERT_TRUE(RegisterComponent(db_, {kComponent, 3, "/a", ""}));
  std::string before = ReadAll(db_);
  EXPECT_FALSE(RegisterComponent(db_, {kComponent, 3, "/a\tb", ""}));
  // The callback answers true, yet the change must fail: the refusal comes from storing a name
  // with a line break, not from the callback. The file has to stay as it was, byte for byte.
  EXPECT_FALSE(ChangeDatabase(db_, [](Database& d) {
    d.products.push_back({kProduct, kUpgrade, "line\nbreak", "1", "/p"});
    return true;
  }));
  EXPECT_EQ(before, ReadAll(db_));
}

TEST(CommandLine, SplitsAsTheInstallerReadsIt) {
  // Backslashes are special only before a quote: a\\b keeps both, \" gives a plain quote, and four
  // backslashes before a quote become two while the quote still opens. A doubled quote inside
  // quotes gives one quote. A pair of quotes alone is one empty argument, while empty text gives
  // no arguments.
  struct Case {
    std::string text;
    std::vector<std::string> args;
  } cases[] = {
      {"/i \"/tmp/with blanks/PairwellSetup.msi\" REINSTALL=ALL REINSTALLMODE=vomus",
       {"/i", "/tmp/with blanks/PairwellSetup.msi", "REINSTALL=ALL", "REINSTALLMODE=vomus"}},
      {"  a\t\tb  ", {"a", "b"}},
      {"\"\"", {""}},
      {"a\\\\b \"c\\\"d\" e\\\\\\\\\"f g\"", {"a\\\\b", "c\"d", "e\\\\f g"}},
      {"\"a \"\"b\"\" c\"", {"a \"b\" c"}},
      {"", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(c.args, SplitCommandLine(c.text)) << c.text;

  // Quoting and splitting must be inverses. The hard inputs are a trailing backslash, which could
  // swallow the closing quote, backslashes before a quote, and the empty argument, which would
  // vanish unquoted.
  for (std::string arg : {"plain", "with blank", "quote\"inside", "ends in \\", "\\\\server\\\"x\\", ""}) {
    EXPECT_EQ(std::vector<std::string>{arg}, SplitCommandLine(QuoteArgument(arg))) << arg;
  }
}

TEST(ShellOpenHandler, ReachesTheInstallerWithAnArgumentVector) {
  std::vector<std::string> got;
  // Takes the place of starting the installer and keeps the arguments it would have been given.
  auto capture = [&](const std::vector<std::string>& args) {
    got = args;
    return true;
  };
  EXPECT_TRUE(ShellOpen("open", "msiexec.exe", "/i \"/t m/PairwellSetup.msi\" REINSTALL=ALL", capture));
  EXPECT_EQ((std::vector<std::string>{"/i", "/t m/PairwellSetup.msi", "REINSTALL=ALL"}), got);
  // A package path becomes "/i" plus the path as one argument, with blanks and quotes untouched,
  // and the extension matches in upper case too.
  EXPECT_TRUE(ShellOpen("open", "/t m/x \"y\".MSI", "", capture));
  EXPECT_EQ((std::vector<std::string>{"/i", "/t m/x \"y\".MSI"}), got);
  // Cleared so that an empty vector at the end proves the two refused calls did not reach the
  // callback.
  got.clear();
  EXPECT_FALSE(ShellOpen("open", "/t/readme.txt", "", capture));
  EXPECT_FALSE(ShellOpen("print", "/t/x.msi", "", capture));
  EXPECT_TRUE(got.empty());
}

TEST_F(InstallerTest, InstallRepairAndUpgrade) {
  // Version 1 installs share/old.txt, which version 2 no longer lists, to give the upgrade
  // something to remove. The third file is packed but not named in the manifest, and the
  // installation must still succeed.
  fs::path v1 = MakePackage("v1", Manifest(kProduct, "1.0", "File=bin/tool\nFile=share/old.txt\nComponent=" +
                                                                 std::string(kComponent) + " bin/tool\n"),
                            {{"bin/tool", "tool 1"}, {"share/old.txt", "old"}, {"files/ignored", "not listed"}});

  // A repair of something not installed is refused.
  EXPECT_EQ(kInstallUnknownProduct, Install(v1, "ALL"));
  EXPECT_FALSE(fs::exists(prefix_ / "bin" / "tool"));

  ASSERT_EQ(kInstallSuccess, Install(v1)) << message_;
  EXPECT_EQ("tool 1", ReadAll(prefix_ / "bin" / "tool"));
  EXPECT_EQ("old", ReadAll(prefix_ / "share" / "old.txt"));
  Database db;
  ASSERT_TRUE(ReadDatabase(db_, db));
  ASSERT_NE(nullptr, db.FindProduct(kProduct));
  EXPECT_EQ(prefix_.string(), db.FindProduct(kProduct)->location);
  char path[1024] = {};
  DWORD len = 1023;
  EXPECT_EQ(INSTALLSTATE_LOCAL, MsiLocateComponentA(kComponent, path, &len));
  EXPECT_EQ((prefix_ / "bin" / "tool").string(), path);

  // Repair puts back what the user removed.
  fs::remove(prefix_ / "bin" / "tool");
  // The database still records the component as local; the answer changes because its key file is
  // gone.
  EXPECT_EQ(INSTALLSTATE_ABSENT, MsiLocateComponentA(kComponent, nullptr, nullptr));
  ASSERT_EQ(kInstallSuccess, Install(v1, "ALL")) << message_;
  EXPECT_EQ("tool 1", ReadAll(prefix_ / "bin" / "tool"));
  ASSERT_TRUE(ReadDatabase(db_, db));
  // A repair must not add a second row for the same product. The check also relies on ReadDatabase
  // replacing the earlier contents of db instead of adding to them.
  EXPECT_EQ(1u, db.products.size());

  // A new product code of the same family replaces the old one and its leftovers.
  fs::path v2 = MakePackage("v2", Manifest(kProduct2, "2.0"), {{"bin/tool", "tool 2"}});
  ASSERT_EQ(kInstallSuccess, Install(v2)) << message_;
  EXPECT_EQ("tool 2", ReadAll(prefix_ / "bin" / "tool"));
  EXPECT_FALSE(fs::exists(prefix_ / "share" / "old.txt"));
  ASSERT_TRUE(ReadDatabase(db_, db));
  ASSERT_EQ(1u, db.products.size());
  EXPECT_EQ(kProduct2, db.products[0].productCode);
  ASSERT_NE(nullptr, db.FindComponent(kComponent));
  // The component keeps its id across the upgrade but must now belong to the new product code.
  EXPECT_EQ(kProduct2, db.FindComponent(kComponent)->productCode);
}

TEST_F(InstallerTest, BadPackagesChangeNothing) {
  // A good installation comes first, so that each bad package has files and records it could
  // damage.
  fs::path good = MakePackage("good", Manifest(kProduct, "1.0"), {{"bin/tool", "tool 1"}});
  ASSERT_EQ(kInstallSuccess, Install(good)) << message_;
  std::string dbBefore = ReadAll(db_);

  std::string truncated = ReadAll(good);
  WriteText(root_ / "truncated.msi", truncated.substr(0, truncated.size() / 2));
  // The packages fail for different reasons: paths outside the prefix, missing files or fields,
  // and damaged archives. The registry number 4294967296 is 2 to the power 32, one more than a
  // 32-bit value can hold, and nothing.msi is never created.
  struct Case {
    std::string name;
    fs::path package;
  } cases[] = {
      {"escapes the prefix", MakePackage("escape", Manifest(kProduct, "9", "File=../outside\n"), {})},
      {"absolute file", MakePackage("absolute", Manifest(kProduct, "9", "File=/etc/x\n"), {})},
      {"listed file missing", MakePackage("missing", Manifest(kProduct, "9", "File=bin/tool\nFile=bin/other\n"),
                                          {{"bin/tool", "tool 9"}})},
      {"no product code", MakePackage("nocode", "ProductName=x\nProductVersion=1\nFile=bin/tool\n", {{"bin/tool", "t"}})},
      {"registers a module it does not install",
       MakePackage("selfreg", Manifest(kProduct, "9", "File=bin/tool\nSelfReg=/usr/lib/x.so\n"), {{"bin/tool", "t"}})},
      {"registry root unknown",
       MakePackage("regroot", Manifest(kProduct, "9", "File=bin/tool\nRegistry=HKXX\\Software\\V|n|x\n"),
                   {{"bin/tool", "t"}})},
      {"registry number too large",
       MakePackage("regdword", Manifest(kProduct, "9", "File=bin/tool\nRegistry=HKCU\\Software\\V|n|#4294967296\n"),
                   {{"bin/tool", "t"}})},
      {"registry line without a value", MakePackage("regshort", Manifest(kProduct, "9", "File=bin/tool\nRegistry=HKCU\\Software\\V|n\n"),
                                                     {{"bin/tool", "t"}})},
      {"truncated", root_ / "truncated.msi"},
      {"not a package", root_ / "db" / "products.txt"},
      {"no file", root_ / "nothing.msi"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(kInstallBadPackage, Install(c.package)) << c.name;
    EXPECT_FALSE(message_.empty()) << c.name;
    // The bad packages that carry bin/tool hold "tool 9" or "t", so the old text shows that none
    // of them was copied, not even in part.
    EXPECT_EQ("tool 1", ReadAll(prefix_ / "bin" / "tool")) << c.name;
    EXPECT_EQ(dbBefore, ReadAll(db_)) << c.name;
  }
  // This is where "../outside" would land when taken relative to the prefix.
  EXPECT_FALSE(fs::exists(root_ / "outside"));
  // No staged leftovers beside the installed files.
  for (const auto& e : fs::recursive_directory_iterator(prefix_))
    EXPECT_EQ(std::string::npos, e.path().string().find(".pwinst-")) << e.path();
}

// Reads one value as text, with "<no key>" and "<no value>" as answers that tell the two failures
// apart. A REG_DWORD comes back as its four raw bytes, other types up to their terminator. The
// type pointer must not be null, because it is read after the query.
std::string RegText(HKEY root, const char* path, const char* name, DWORD* type) {
  HKEY key = nullptr;
  if (RegOpenKeyExA(root, path, 0, KEY_READ, &key) != ERROR_SUCCESS) return "<no key>";
  char buffer[1024] = {};
  DWORD size = sizeof buffer - 1;
  LONG rc = RegQueryValueExA(key, name, nullptr, type, reinterpret_cast<BYTE*>(buffer), &size);
  RegCloseKey(key);
  return rc == ERROR_SUCCESS ? std::string(buffer, *type == REG_DWORD ? 4 : strnlen(buffer, size)) : "<no value>";
}

TEST_F(InstallerTest, WritesRegistryValuesForItsPrefix) {
  // The three lines cover the forms of registry data: [INSTALLDIR] stands for the prefix with a
  // trailing slash, "#8" makes a number, and an empty name sets the key's default value. In "a|b"
  // the bar belongs to the data, since the first two bars already separated key, name and value.
  fs::path package = MakePackage(
      "registry",
      Manifest(kProduct, "1.0",
               "File=lib/tool.so\n"
               "Registry=HKCU\\Software\\Test\\App|Library|[INSTALLDIR]lib/tool.so\n"
               "Registry=HKCU\\Software\\Test\\App|Count|#8\n"
               "Registry=HKLM\\Software\\Test\\App||a|b [INSTALLDIR]\n"),
      {{"lib/tool.so", "t"}});
  ASSERT_EQ(kInstallSuccess, Install(package)) << message_;
  DWORD type = 0;
  EXPECT_EQ((prefix_ / "lib" / "tool.so").string(), RegText(HKEY_CURRENT_USER, "Software\\Test\\App", "Library", &type));
  EXPECT_EQ(DWORD(REG_SZ), type);
  std::string count = RegText(HKEY_CURRENT_USER, "Software\\Test\\App", "Count", &type);
  EXPECT_EQ(DWORD(REG_DWORD), type);
  // The length is given because the number 8 is stored low byte first and its zero bytes would
  // otherwise end the string.
  EXPECT_EQ(std::string("\x08\0\0\0", 4), count);
  EXPECT_EQ("a|b " + prefix_.string() + "/", RegText(HKEY_LOCAL_MACHINE, "Software\\Test\\App", nullptr, &type));
}

TEST_F(InstallerTest, AModuleThatFailsToRegisterFailsTheInstallation) {
  // Not a library: it cannot even be loaded.
  fs::path package =
      MakePackage("selfreg", Manifest(kProduct, "1.0", "File=lib/broken.so\nSelfReg=lib/broken.so\n"),
                  {{"lib/broken.so", "not a library"}});
  // The package itself is well formed, so the answer is kInstallFailure and not
  // kInstallBadPackage, and the product must not be recorded.
  EXPECT_EQ(kInstallFailure, Install(package));
  EXPECT_NE(std::string::npos, message_.find("failed to register")) << message_;
  Database db;
  ASSERT_TRUE(ReadDatabase(db_, db));
  EXPECT_EQ(nullptr, db.FindProduct(kProduct));
}

TEST(InstallerProgram, RejectsABadCommandLine) {
  // The cases are no arguments, an unknown switch, /i without a package, a stray word, and a
  // reinstall mode with a character that is not a letter. The test creates no p.msi, as the
  // command line has to be refused for its form.
  for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
           {}, {"/x", "p.msi"}, {"/i"}, {"/i", "p.msi", "junk"}, {"/i", "p.msi", "REINSTALLMODE=v;rm"}}) {
    std::vector<std::string> all = {PAIRWELL_MSIEXEC_PROGRAM};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // The pointers refer to the strings in all, so that vector must not change until the program
    // has been spawned. The argument list ends with a null pointer.
    for (std::string& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid;
    ASSERT_EQ(0, posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ));
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    ASSERT_TRUE(WIFEXITED(status));
    // An exit status keeps only eight bits, so the expected code goes through ExitStatusOf before
    // it is compared.
    EXPECT_EQ(ExitStatusOf(kInstallBadCommandLine), WEXITSTATUS(status)) << all.size();
  }
}

}  // namespace
