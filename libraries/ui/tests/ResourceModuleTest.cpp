// The resource modules and the folder image list.
#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>
#include <set>

#include "CStringTokenizer.h"
#include "VmExceptionText.h"
#include "VmImageList.h"
#include "VmResourceModule.h"

namespace {
const std::string kBin = VMUI_BIN_DIR;

// The order matters: within one folder the earlier name wins.
CStringTokenizer Candidates() { return CStringTokenizer(MakeStringList({"VmRes.dll", "VmResEN.dll"})); }

// A folder holding copies of the chosen modules (or junk under a module's name).
struct ModuleFolder {
  // The folder is deleted with this object, so a ModuleFolder has to live as long as its path is
  // searched.
  QTemporaryDir dir;
  explicit ModuleFolder(std::initializer_list<const char*> modules) {
    for (const char* m : modules) QFile::copy(QString::fromStdString(kBin + "/" + m), dir.path() + "/" + m);
  }
  void Junk(const char* name) {
    QFile f(dir.path() + "/" + name);
    f.open(QIODevice::WriteOnly);
    // The text starts with the two letters that open a Windows executable, but no valid module
    // follows. The file is closed when f goes out of scope, so the bytes are on disk before a test
    // looks for them.
    f.write("MZ this is not a resource file");
  }
  std::string Path() const { return dir.path().toStdString(); }
};

// Without a slash find_last_of gives npos, and npos + 1 wraps to 0, so a bare name comes back
// whole.
std::string FileName(const std::string& path) { return path.substr(path.find_last_of('/') + 1); }
}  // namespace

TEST(ResourceModule, FoundBesideTheProgramFirstCandidateFirst) {
  CRefCountPtr<VmResourceModule> module(new VmResourceModule(Candidates()));
  EXPECT_EQ(module->GetPath(), kBin + "/VmRes.dll");
  // String 2 holds the module's own file name. The tests below use it to tell which module was
  // really loaded.
  EXPECT_EQ(module->LoadString(2), "VmRes.dll");
  EXPECT_EQ(module->LoadString(104), "Calendar");
  // An unknown id is no error: a text comes back empty, a bitmap or icon null.
  EXPECT_EQ(module->LoadString(9999), "");
  EXPECT_FALSE(module->LoadBitmap(114).isNull());
  EXPECT_TRUE(module->LoadBitmap(9999).isNull());
  EXPECT_TRUE(module->LoadIcon(9999).isNull());

  // The text form: split at ';' and trimmed.
  VmResourceModule fromText(" VmMissing.dll ; VmResEN.dll ");
  // The first name is not found, so the search goes on to the second, whose surrounding blanks
  // must be gone for the file to match.
  EXPECT_EQ(FileName(fromText.GetPath()), "VmResEN.dll");
}

TEST(ResourceModule, SearchOrderOverFolders) {
  ModuleFolder program({"VmResEN.dll"});
  ModuleFolder data({"VmRes.dll"});
  // Only the second name beside the program: it wins over the first name elsewhere.
  VmResourceModule a(Candidates(), {program.Path(), data.Path()});
  // Folders are the outer step and names the inner one: VmRes.dll is missing from the first
  // folder, VmResEN.dll is found there, and the second folder is not needed.
  EXPECT_EQ(a.LoadString(2), "VmResEN.dll");
  EXPECT_EQ(a.GetPath(), program.Path() + "/VmResEN.dll");

  ModuleFolder both({"VmResEN.dll", "VmRes.dll"});
  // With both names in one folder the candidate order decides, not the order in which the files
  // were copied.
  EXPECT_EQ(VmResourceModule(Candidates(), {both.Path()}).LoadString(2), "VmRes.dll");

  ModuleFolder none({});
  // A folder without any candidate is skipped and the next one searched.
  EXPECT_EQ(VmResourceModule(Candidates(), {none.Path(), data.Path()}).LoadString(2), "VmRes.dll");

  // A file that is no resource module is passed over.
  ModuleFolder broken({"VmResEN.dll"});
  broken.Junk("VmRes.dll");
  // Finding the file is not enough: VmRes.dll exists here but does not load, so the next name in
  // the same folder is tried.
  EXPECT_EQ(VmResourceModule(Candidates(), {broken.Path()}).LoadString(2), "VmResEN.dll");

  // Only bare names are candidates: nothing is looked up along a path.
  ModuleFolder inner({"VmRes.dll"});
  // Folder and name joined would read x/../VmRes.dll, which tidies up to the copy that does exist
  // in the inner folder; the exception is expected all the same.
  EXPECT_THROW(VmResourceModule(CStringTokenizer(MakeStringList({"../VmRes.dll"})), {inner.Path() + "/x"}),
               Error::VmExceptionText);
}

TEST(ResourceModule, NoModuleFailsWithTheCandidateNames) {
  ModuleFolder empty({});
  try {
    VmResourceModule module(Candidates(), {empty.Path()});
    // Without this line a constructor that does not throw would let the test pass with nothing
    // checked.
    FAIL() << "no exception";
  } catch (const Error::VmExceptionText& e) {
    EXPECT_EQ(e.GetText(), "Failed to load resource from modules: 'VmRes.dll, VmResEN.dll'");
  }
  EXPECT_THROW(VmImageList(CStringTokenizer(MakeStringList({"VmNone.dll", "VmNoneEN.dll"}))), Error::VmExceptionText);

  // The quiet form leaves the pictures out without an error.
  VmImageList quiet(CStringTokenizer(MakeStringList({"VmNone.dll", "VmNoneEN.dll"})), VmImageList::NoThrow{});
  // The failure is kept as a state. Every later call then answers with false, -1 or a null icon,
  // so callers can go on without pictures.
  EXPECT_TRUE(quiet.IsFailed());
  EXPECT_FALSE(quiet.LoadFolderImages(1));
  EXPECT_FALSE(quiet.LoadImage(104));
  EXPECT_EQ(quiet.GetImageIndex(104), -1);
  EXPECT_EQ(quiet.GetFolderImageIndex(0x10), -1);
  EXPECT_TRUE(quiet.GetIcon(0).isNull());
}

TEST(ImageList, FolderPicturesFromTheModule) {
  VmImageList list(Candidates());
  EXPECT_TRUE(list.LoadFolderImages(3));
  EXPECT_EQ(list.GetImageCount(), 24);
  // Indexes follow the loading order; an id loaded twice keeps its first index.
  EXPECT_EQ(list.GetImageIndex(114), 0);
  EXPECT_EQ(list.GetImageIndex(104), 1);
  // 101 stands fifteenth and 125 sixteenth in the id list below, hence 14 and 15. The first
  // fifteen are as many as LoadFolderImages(1) loads in the next test.
  EXPECT_EQ(list.GetImageIndex(101), 14);
  EXPECT_EQ(list.GetImageIndex(125), 15);
  // An id that was not loaded gives -1, which is no valid index.
  EXPECT_EQ(list.GetImageIndex(103), -1);
  std::set<int> distinct;
  for (UINT id : {114, 104, 105, 106, 107, 108, 109, 110, 111, 112, 116, 113, 115, 102, 101, 125, 119, 120, 122, 121, 117,
                  118, 128, 126})
    distinct.insert(list.GetImageIndex(id));
  // Two ids sharing one index would make the set smaller than the list.
  EXPECT_EQ(distinct.size(), 24u);

  // Green is cut out; the picture itself is opaque.
  QImage mail = list.GetImage(list.GetImageIndex(114)).toImage();
  EXPECT_EQ(mail.size(), QSize(16, 16));
  EXPECT_EQ(qAlpha(mail.pixel(0, 0)), 0);
  EXPECT_EQ(qAlpha(mail.pixel(8, 8)), 255);
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 16; ++x)
      if (qAlpha(mail.pixel(x, y))) {
        // The mask drops the alpha byte so that only the colour is compared. Transparent pixels
        // are skipped, as their colour is not seen.
        EXPECT_NE(mail.pixel(x, y) & 0xFFFFFF, 0x00FF00u);
      }

  // A failed load reports false and leaves no entry behind for the id.
  EXPECT_FALSE(list.LoadImage(9999));
  EXPECT_EQ(list.GetImageIndex(9999), -1);
}

TEST(ImageList, OnlySecondModulePresentStillShowsFolders) {
  ModuleFolder program({"VmResEN.dll"});
  VmImageList list(CRefCountPtr<VmResourceModule>(new VmResourceModule(Candidates(), {program.Path()})));
  EXPECT_TRUE(list.LoadFolderImages(1));
  EXPECT_EQ(list.GetImageCount(), 15);
  // Flag 0x10 stands for bitmap 104 in the table of the next test; an index of 0 or more means it
  // came from the second module.
  EXPECT_GE(list.GetFolderImageIndex(0x10), 0);
}

TEST(ImageList, FolderKindPicksItsBitmap) {
  struct Case {
    // Higher bits win over 0x1: 0x1 alone gives 114 but 0x801 gives 106. 0x4000 wins over 0x2000,
    // so 0x6000 gives 101. 0x10000 changes nothing, and flags without a known kind, such as 0 or
    // 0x40000, fall back to 114.
    DWORD flags;
    int bitmap;
  } cases[] = {
      {0x10, 104},   {0x10010, 104}, {0x10101, 108}, {0, 114},      {0x1, 114},   {0x2, 115},
      {0x4, 109},    {0x8, 105},     {0x20, 111},    {0x801, 106},  {0x401, 113}, {0x1001, 107},
      {0x201, 112},  {0x4001, 101},  {0x2000, 102},  {0x6000, 101}, {0x40000, 114},
  };
  // The flags are printed in hex so that a failure can be matched with the table.
  for (const Case& c : cases) EXPECT_EQ(FolderKindBitmapId(c.flags), c.bitmap) << std::hex << c.flags;
}
