/*
 * Exercises the path, file search, file writing, tokenizer and GUID helpers, mostly through tables
 * of inputs and expected results. Tests that need the disk work in a temporary folder of their own
 * and delete it at the end. Some change state shared by the whole process, such as the current
 * folder or XDG_DATA_HOME, and put it back before they finish. Several cases pin down behaviour
 * that a caller might not expect, so a change to a helper should be checked against the tables
 * first.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>

#include "CStringTokenizer.h"
#include "VmFileFind.h"
#include "VmFileWrite.h"
#include "VmFsPathT.h"
#include "VmGuid.h"

namespace fs = std::filesystem;

namespace {
// Creates a new, empty folder for each call; the caller has to remove it.
fs::path TempDir() {
  char tmpl[] = "/tmp/vmbase_path_XXXXXX";
  return fs::path(mkdtemp(tmpl));
}
}  // namespace

// A backslash anywhere takes precedence over slashes, so "C:\\a/b" splits into "C:\\" and "a/b".
// The folder keeps its trailing separator, and a path with no separator, or with its only one in
// front, comes back whole as the folder. The title ends at the last dot, which leaves ".profile"
// with an empty one.
TEST(VmFsPathT, NameFolderTitleAndAppend) {
  struct Case {
    const char* path;
    const char* name;
    const char* folder;
    const char* title;
  } cases[] = {
      {"C:\\a/b", "a/b", "C:\\", "a/b"},
      {"a/b", "b", "a/", "b"},
      {"name", "name", "name", "name"},
      {"", "", "", ""},
      {"C:\\a\\b.txt", "b.txt", "C:\\a\\", "b"},
      {"\\b.txt", "b.txt", "\\b.txt", "b"},
      {"/var/log/2024.01.02_00001.txt", "2024.01.02_00001.txt", "/var/log/", "2024.01.02_00001"},
      {"/home/u/.profile", ".profile", "/home/u/", ""},
  };
  for (const Case& c : cases) {
    VmFsPath p(c.path);
    EXPECT_EQ(p.GetFileName(), c.name) << c.path;
    EXPECT_EQ(p.GetFolder(), c.folder) << c.path;
    EXPECT_EQ(p.GetFileTitle(), c.title) << c.path;
  }
  // Combine adds a slash only where the left side is not empty and does not already end in a
  // separator of either kind.
  EXPECT_EQ(VmFsPath("/a/").Combine("x"), "/a/x");
  EXPECT_EQ(VmFsPath("C:\\a\\").Combine("x"), "C:\\a\\x");
  EXPECT_EQ(VmFsPath("/a").Combine("x"), "/a/x");
  EXPECT_EQ(VmFsPath("").Combine("x"), "x");
  VmFsPath inPlace("/data");
  // Append changes the object itself and returns it, which allows the chain.
  inPlace.Append("Velmora").Append("Pairwell");
  EXPECT_EQ(inPlace, "/data/Velmora/Pairwell");
}

TEST(VmFsPathT, CreateDirectoriesKeepsAbsolutePathsAbsolute) {
  fs::path dir = TempDir();
  VmFsPath deep((dir / "a" / "b" / "c").string());
  EXPECT_FALSE(deep.Exists());
  EXPECT_TRUE(deep.CreateDirectories());
  EXPECT_TRUE(fs::is_directory(dir / "a" / "b" / "c"));
  EXPECT_TRUE(deep.Exists());
  EXPECT_TRUE(deep.CreateDirectories());  // all there already

  // Doubled separators vanish; a relative path is made below the current folder.
  VmFsPath doubled((dir / "x").string() + "//y");
  EXPECT_TRUE(doubled.CreateDirectories());
  EXPECT_TRUE(fs::is_directory(dir / "x" / "y"));
  // The current folder belongs to the whole process, so it is saved here and restored before the
  // checks go on and before the temporary folder is deleted.
  fs::path cwd = fs::current_path();
  fs::current_path(dir);
  EXPECT_TRUE(VmFsPath("rel/sub").CreateDirectories());
  fs::current_path(cwd);
  EXPECT_TRUE(fs::is_directory(dir / "rel" / "sub"));

  // A file in the way is a failure, and what was made so far stays.
  std::ofstream(dir / "file").close();
  EXPECT_FALSE(VmFsPath((dir / "file" / "sub").string()).CreateDirectories());
  // Exists asks for a folder: a plain file at that path answers false.
  EXPECT_FALSE(VmFsPath((dir / "file").string()).Exists());
  // The root has no part to create, and that counts as success.
  EXPECT_TRUE(VmFsPath("/").CreateDirectories());
  fs::remove_all(dir);
}

TEST(VmFsPathT, AppDataFolderFollowsXdgDataHome) {
  fs::path dir = TempDir();
  // Copied into a string because setenv may invalidate what getenv returned. A variable that was
  // set but empty is treated like one that was unset.
  std::string saved = getenv("XDG_DATA_HOME") ? getenv("XDG_DATA_HOME") : "";
  setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
  EXPECT_EQ(VmFsPath::GetUserAppDataPath(), (dir / "data").string());
  // This call also creates the folder, including the "data" level above it, which did not exist
  // yet.
  VmFsPath folder = VmFsPath::GetAppDataFolder("Velmora");
  EXPECT_EQ(folder, (dir / "data" / "Velmora").string());
  EXPECT_TRUE(fs::is_directory(std::string(folder)));
  if (saved.empty())
    unsetenv("XDG_DATA_HOME");
  else
    setenv("XDG_DATA_HOME", saved.c_str(), 1);
  fs::remove_all(dir);
}

TEST(VmFileFind, ListsMatchingEntriesWithFullPaths) {
  fs::path dir = TempDir();
  std::ofstream(dir / "2024.01.02_00001.txt").close();
  std::ofstream(dir / "notes.txt") << "12345";
  std::ofstream(dir / "other.dat").close();
  // A folder whose name matches the pattern is reported as well, so the loop has to filter it out
  // itself.
  fs::create_directory(dir / "sub.txt");
  std::set<std::string> files;
  VmFileFind find((dir / "*.txt").string());
  // FindNext comes before the first entry too; the getters describe the entry it last moved to.
  while (find.FindNext()) {
    if (find.IsDots() || find.IsDirectory()) continue;
    files.insert(find.GetFilePath());
    if (find.GetFileName() == "notes.txt") {
      EXPECT_EQ(find.GetFileSize(), 5u);
    }
  }
  EXPECT_EQ(files, (std::set<std::string>{(dir / "2024.01.02_00001.txt").string(), (dir / "notes.txt").string()}));
  VmFileFind none((dir / "*.log").string());
  EXPECT_FALSE(none.FindNext());
  // A folder that does not exist behaves like one without matches.
  VmFileFind missing((dir / "nope" / "*.txt").string());
  EXPECT_FALSE(missing.FindNext());
  fs::remove_all(dir);
}

TEST(VmFileWrite, WritesAndReportsFailure) {
  fs::path dir = TempDir();
  VmFileWrite w;
  EXPECT_TRUE(w.Write(std::string()));  // nothing to write is success
  EXPECT_FALSE(w.Write(std::string("x")));  // not open
  ASSERT_TRUE(w.Open((dir / "f.txt").string(), CREATE_ALWAYS));
  EXPECT_TRUE(w.Write(std::string("abc")));
  EXPECT_TRUE(w.Write(std::string()));
  // Closed first, so that the size on disk covers everything written.
  w.Close();
  EXPECT_EQ(fs::file_size(dir / "f.txt"), 3u);
  // OPEN_ALWAYS creates a file that is absent but not its parent folder, and OPEN_EXISTING creates
  // nothing.
  EXPECT_FALSE(w.Open((dir / "missing" / "f.txt").string(), OPEN_ALWAYS));
  EXPECT_FALSE(w.Open((dir / "new.txt").string(), OPEN_EXISTING));
  fs::remove_all(dir);
}

TEST(CStringTokenizer, TokenizeAndJoin) {
  struct Case {
    const char* text;
    const char* delimiters;
    bool trim;
    std::vector<std::string> tokens;
  } cases[] = {
      {"a;;b", ";", false, {"a", "b"}},
      {"a; ;b", ";", true, {"a"}},  // a blank token ends the list
      {" a ; b ", ";", true, {"a", "b"}},
      {";;a", ";", false, {"a"}},
      {"", ";", false, {}},
      {"C:\\a/b", "\\/", false, {"C:", "a", "b"}},
  };
  // Each character of the delimiter string separates on its own, and a run of them yields no empty
  // tokens. Trimming happens before the test for an empty token, so "a; ;b" stops after "a" and
  // loses "b".
  for (const Case& c : cases) {
    CStringTokenizer t(c.text, c.delimiters, c.trim);
    EXPECT_EQ(t.GetTokens(), c.tokens) << c.text;
  }
  // Join without an argument uses the first delimiter, so text split at the comma is joined with a
  // semicolon.
  CStringTokenizer t("a,b", ";,", false);
  EXPECT_EQ(t.Join(), "a;b");
  EXPECT_EQ(t.Join(", "), "a, b");
  EXPECT_EQ(CStringTokenizer(std::vector<std::string>{"a", "b"}).Join(), "ab");  // no delimiters
}

TEST(CStringTokenizer, StringListOfTextsIdsAndNothing) {
  std::vector<std::string> list = MakeStringList({"VmRes.dll", "VmResEN.dll"});
  EXPECT_EQ(list, (std::vector<std::string>{"VmRes.dll", "VmResEN.dll"}));
  // An id without a string and a null item both give an empty string.
  UINT unknownId = 0xFFF0;
  // The case below means something only if this id really has no string.
  ASSERT_FALSE(Platform::HasResString(unknownId));
  list = MakeStringList({nullptr, unknownId, std::string("x")});
  EXPECT_EQ(list, (std::vector<std::string>{"", "", "x"}));
  // A tokenizer made from a finished list has no delimiters, so Join needs the separator passed
  // in.
  CStringTokenizer candidates(MakeStringList({"VmRes.dll", "VmResEN.dll"}));
  EXPECT_EQ(candidates.Join(", "), "VmRes.dll, VmResEN.dll");
}

TEST(VmGuid, TextFormsAndOrder) {
  GUID raw = {0x01234567, 0x89AB, 0xCDEF, {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}};
  VmGuid g(raw);
  EXPECT_EQ(g.ToString(), "{01234567-89AB-CDEF-0123-456789ABCDEF}");
  // Starts from the null value, so equality with g can only come from the parsing.
  VmGuid parsed(VmGuid::Null);
  EXPECT_TRUE(parsed.FromString("{01234567-89ab-cdef-0123-456789abcdef}"));
  EXPECT_EQ(parsed, g);
  EXPECT_TRUE(parsed.FromString("01234567-89AB-CDEF-0123-456789ABCDEF"));
  EXPECT_EQ(parsed, g);
  // In turn: one digit short, a character that is not hexadecimal, a plus in place of a hyphen,
  // and a closing brace without an opening one. A failed parse must leave the old value whole, not
  // half overwritten.
  for (const char* bad : {"", "{01234567-89AB-CDEF-0123-456789ABCDE}", "{01234567-89AB-CDEF-0123-456789ABCDEG}",
                          "{01234567+89AB-CDEF-0123-456789ABCDEF}", "01234567-89AB-CDEF-0123-456789ABCDEF}"}) {
    VmGuid keep(raw);
    EXPECT_FALSE(keep.FromString(bad)) << bad;
    EXPECT_EQ(keep, g) << bad;
  }
  EXPECT_EQ(VmGuid(VmGuid::Null).ToString(), "{00000000-0000-0000-0000-000000000000}");

  // New values are unique, version 4.
  std::set<std::string> seen;
  // The third group must start with 4, the version, and the fourth with 8, 9, A or B, the variant
  // bits of a random GUID.
  std::regex form("\\{[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}\\}");
  for (int i = 0; i < 100; ++i) {
    std::string s = VmGuid().ToString();
    EXPECT_TRUE(std::regex_match(s, form)) << s;
    seen.insert(s);
  }
  EXPECT_EQ(seen.size(), 100u);

  // Order is by the bytes as they lie in memory (Data1 is little-endian).
  GUID lowFirstByte = {0x02000000, 0, 0, {}};
  GUID highFirstByte = {0x00000001, 0, 0, {}};
  // In memory the first value is 00 00 00 02 and the second 01 00 00 00, so the first sorts lower
  // although its Data1 is the larger number.
  EXPECT_TRUE(VmGuid(lowFirstByte) < VmGuid(highFirstByte));
}
