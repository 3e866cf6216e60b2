// The in-memory message image and its file form.
#include <cstdlib>
#include <fstream>

#include "VmExceptionCommon.h"
#include "VmExceptionMAPI.h"
#include "VmExceptionText.h"
#include "VmMAPIFixture.h"


namespace {

// Writes a message into an image, in memory or in a file, reads it back into another message and
// compares the two. The fixture makes a saved source with standard and named texts, two recipients
// and one attachment, and its ExpectSameItem is the common check after loading. Named properties
// are resolved on whichever object is being read, as their ids differ between stores. Two tools
// outside the library, olefile and msgconvert, read the images as well, so that writer and reader
// cannot merely agree on a mistake of their own. Those tests need both tools installed.
const GUID kSet = {0x11223344, 0x5566, 0x7788, {1, 2, 3, 4, 5, 6, 7, 8}};

// Resolves a property name of the set above to a tag with the given type. A null name makes it a
// name by number taken from id; otherwise id is not looked at.
ULONG NamedTag(IMAPIProp* prop, LONG id, const char16_t* name, ULONG type) {
  MAPINAMEID n{};
  n.lpguid = const_cast<GUID*>(&kSet);
  if (name) {
    n.ulKind = MNID_STRING;
    n.Kind.lpwstrName = const_cast<LPWSTR>(name);
  } else {
    n.ulKind = MNID_ID;
    n.Kind.lID = id;
  }
  LPMAPINAMEID names[] = {&n};
  LPSPropTagArray tags = nullptr;
  EXPECT_EQ(S_OK, prop->GetIDsFromNames(1, names, MAPI_CREATE, &tags));
  // The type is put in afterwards, since the store answers ids alone.
  ULONG tag = tags ? CHANGE_PROP_TYPE(tags->aulPropTag[0], type) : 0;
  VmMAPIModule::Instance().MAPIFreeBuffer(tags);
  return tag;
}

void SetText(VmIMessage& m, ULONG tag, const char* text) {
  SPropValue v{};
  v.ulPropTag = tag;
  v.Value.lpszA = const_cast<LPSTR>(text);
  // The value borrows the caller's text for the length of this call. On failure only the helper is
  // left, and the caller goes on.
  ASSERT_EQ(S_OK, VmMAPIModule::Instance().HrSetOneProp(m.GetMAPIProp(), &v));
}

// Reads the data of attachment number 0 alone. When anything fails the result is an empty string,
// which then differs from the contents the tests expect.
std::string AttachmentData(VmIMessage& m) {
  CComPtr<IAttach> att;
  if (FAILED(m.p->OpenAttach(0, nullptr, MAPI_BEST_ACCESS, &att)) || !att) return "";
  LPSPropValue v = nullptr;
  std::string data;
  if (SUCCEEDED(VmMAPIModule::Instance().HrGetOneProp(att, PROP_TAG(PT_BINARY, 0x3701), &v)) && v)
    data.assign(reinterpret_cast<char*>(v->Value.bin.lpb), v->Value.bin.cb);
  // The bytes were copied into data before, because this frees the memory they were read from.
  VmMAPIModule::Instance().MAPIFreeBuffer(v);
  return data;
}

class ImageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = NewTestFolder(VmMAPIEnvironment::Store(), "Images");
    source_ = NewMessage(folder_, "Quarterly report", false);
    SetText(source_, PROP_TAG(PT_STRING8, 0x001A), "IPM.Note");
    SetText(source_, PROP_TAG(PT_STRING8, 0x1000), "Body text");
    SetText(source_, NamedTag(source_.p, 0, u"Project", PT_STRING8), "Pairwell");
    // 0x8123 is the number inside the name and not a property id, although it looks like one. The
    // store chooses the id, just as for "Project".
    SetText(source_, NamedTag(source_.p, 0x8123, nullptr, PT_STRING8), "By number");
    AddRecipient(source_, "Ann Example", "ann@example.org");
    AddRecipient(source_, "Bob Example", "bob@example.org");
    // At 5000 bytes the data passes the 4096 from which a compound file keeps a stream in ordinary
    // sectors; the short texts stay below that.
    AddAttachment(source_, "notes.txt", std::string(5000, 'x'));
    ASSERT_EQ(S_OK, source_.p->SaveChanges(KEEP_OPEN_READWRITE));
  }

  // Everything of the source arrived in the target (named ones by name).
  void ExpectSameItem(VmIMessage& target) {
    std::string text;
    EXPECT_EQ(S_OK, target.GetProp(PR_SUBJECT_A, text));
    EXPECT_EQ("Quarterly report", text);
    EXPECT_EQ(S_OK, target.GetProp(PROP_TAG(PT_STRING8, 0x1000), text));
    EXPECT_EQ("Body text", text);
    // Asks the target itself for the id. The id from the source's store might stand for another
    // name here.
    EXPECT_EQ(S_OK, target.GetProp(NamedTag(target.p, 0, u"Project", PT_STRING8), text));
    EXPECT_EQ("Pairwell", text);
    EXPECT_EQ(S_OK, target.GetProp(NamedTag(target.p, 0x8123, nullptr, PT_STRING8), text));
    EXPECT_EQ("By number", text);
    CComPtr<IMAPITable> recips, atts;
    // Asserted and not just expected, since the table is used on the next line.
    ASSERT_EQ(S_OK, target.p->GetRecipientTable(0, &recips));
    EXPECT_EQ((std::vector<std::string>{"Ann Example", "Bob Example"}), TableColumn(recips, PR_DISPLAY_NAME_A));
    EXPECT_EQ((std::vector<std::string>{"ann@example.org", "bob@example.org"}),
              TableColumn(recips, PROP_TAG(PT_STRING8, 0x3003)));
    ASSERT_EQ(S_OK, target.p->GetAttachmentTable(0, &atts));
    EXPECT_EQ(std::vector<std::string>{"notes.txt"}, TableColumn(atts, PROP_TAG(PT_STRING8, 0x3707)));
    EXPECT_EQ(std::string(5000, 'x'), AttachmentData(target));
  }

  VmIMAPIFolder folder_;
  VmIMessage source_;
};

TEST_F(ImageTest, MemoryImageLoadsIntoAnotherStoreWithEverything) {
  CRefCountPtr<VmMemoryBuffer> image = source_.StoreInMemory();
  ASSERT_FALSE(image.IsNull());
  // The header of a compound file alone takes 512 bytes, so an image of that size would have no
  // content.
  ASSERT_GT(image->GetSize(), 512u);
  // The signature with which a compound file begins.
  EXPECT_EQ(0, std::memcmp(image->GetData(), "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8));

  // The other store gives the named properties ids of its own.
  VmIMAPIFolder other = NewTestFolder(VmMAPIEnvironment::ArchiveStore(), "Received");
  // Takes an id in the archive beforehand, so that "Project" and the numbered name are less likely
  // to get the same ids as in the source's store, where a loader copying bare ids would go
  // unnoticed.
  NamedTag(other.p, 0, u"Filler", PT_STRING8);
  VmIMessage target = NewMessage(other, "placeholder", false);
  target.LoadFromMemory(*image);
  ASSERT_EQ(S_OK, target.p->SaveChanges(KEEP_OPEN_READWRITE));
  ExpectSameItem(target);
}

// An item with an attachment larger than what the image's parts keep in
// memory (6 MB), and one that a read image leaves in its stream yet in memory
// (1 MB): the image written into memory is byte for byte the one written to
// a file, olefile reads the attachment whole from it, and it loads into
// another store with every byte.
TEST_F(ImageTest, LargeAttachmentImageIsTheSameInMemoryAndInAFile) {
  for (size_t size : {size_t(6) << 20, size_t(1) << 20}) {
    SCOPED_TRACE(size);
    // The size goes into the names of the directory, folder and subject, which keeps the two
    // rounds apart.
    std::string tag = std::to_string(size);
    std::string big(size, '\0');
    // The bytes run 0, 4, 8, 12 and so on, and the pattern repeats after 8192. Data shifted by one
    // sector of 512 bytes is off by 48 in each byte, so swapped neighbours are found, which a
    // constant filling would hide.
    for (size_t k = 0; k < big.size(); ++k) big[k] = static_cast<char>((k * 131) >> 5);
    VmIMessage source = NewMessage(folder_, "Large report " + tag, false);
    AddAttachment(source, "big.bin", big);
    ASSERT_EQ(S_OK, source.p->SaveChanges(KEEP_OPEN_READWRITE));

    CRefCountPtr<VmMemoryBuffer> image = source.StoreInMemory();
    ASSERT_FALSE(image.IsNull());
    std::string dir = VmMAPIEnvironment::Home() + "/large-" + tag;
    ASSERT_EQ(0, std::system(("mkdir -p '" + dir + "'").c_str()));
    source.StoreInFile(dir + "/file.msg");
    std::string fromFile = ReadFileText(dir + "/file.msg");
    std::string fromMemory(reinterpret_cast<const char*>(image->GetData()), image->GetSize());
    // Compared inside EXPECT_TRUE so that a difference prints the two sizes and not megabytes of
    // bytes.
    EXPECT_TRUE(fromFile == fromMemory) << fromFile.size() << " / " << fromMemory.size();
    // The stream is a temporary that closes at the end of this statement, so the file is complete
    // before Python opens it.
    std::ofstream(dir + "/memory.msg", std::ios::binary).write(fromMemory.data(), static_cast<std::streamsize>(fromMemory.size()));
    // The script exits with 0 when the length matches; the contents are compared further down. The
    // stream name ends in the tag, 3701 for the id and 0102 for PT_BINARY, and lies in the storage
    // of the first attachment.
    ASSERT_EQ(0, std::system(("/usr/bin/python3 -c \"import olefile,sys; o=olefile.OleFileIO(sys.argv[1]); "
                              "d=o.openstream('__attach_version1.0_#00000000/__substg1.0_37010102').read(); "
                              "sys.exit(0 if len(d)==" + std::to_string(big.size()) + " else 1)\" '" + dir +
                              "/memory.msg' 2>&1").c_str()));

    VmIMAPIFolder other = NewTestFolder(VmMAPIEnvironment::ArchiveStore(), "Received large " + tag);
    VmIMessage target = NewMessage(other, "placeholder", false);
    target.LoadFromMemory(*image);
    ASSERT_EQ(S_OK, target.p->SaveChanges(KEEP_OPEN_READWRITE));
    EXPECT_TRUE(AttachmentData(target) == big);
    // And once more through an image of the received item.
    CRefCountPtr<VmMemoryBuffer> again = target.StoreInMemory();
    // Never saved: the data is read back from the open message, right after loading.
    VmIMessage third = NewMessage(other, "placeholder", false);
    third.LoadFromMemory(*again);
    EXPECT_TRUE(AttachmentData(third) == big);
  }
}

TEST_F(ImageTest, BrokenImagesAreRefused) {
  VmIMessage target = NewMessage(folder_, "target", false);
  VmMemoryBuffer empty;
  try {
    target.LoadFromMemory(empty);
    FAIL() << "empty image";
  } catch (const Error::VmExceptionText& e) {
    EXPECT_EQ("MAPI Message data is empty.", e.GetText());
  }
  VmMemoryBuffer junk;
  std::string bytes(4096, 'j');
  // The bytes lack the signature, so the refusal comes when the image is opened as a storage,
  // before any property is read.
  junk.Write(bytes.data(), static_cast<DWORD>(bytes.size()));
  try {
    target.LoadFromMemory(junk);
    FAIL() << "junk image";
  } catch (const Error::VmExceptionMAPI& e) {
    EXPECT_NE(std::string::npos, e.GetText().find("StgOpenStorageOnILockBytes failed"));
  }
  // A cut image is no item either.
  CRefCountPtr<VmMemoryBuffer> image = source_.StoreInMemory();
  VmMemoryBuffer cut;
  // Half of the image still has its header, so the damage may show at a later step than with junk.
  // The check therefore accepts any exception derived from VmException.
  cut.Write(image->GetData(), image->GetSize() / 2);
  EXPECT_THROW(target.LoadFromMemory(cut), Error::VmException);
}

TEST_F(ImageTest, FileFormIsReadByMsgconvertAndLoadsBack) {
  std::string dir = VmMAPIEnvironment::Home() + "/msg";
  ASSERT_EQ(0, std::system(("mkdir -p '" + dir + "'").c_str()));
  std::string path = dir + "/item.msg";
  source_.StoreInFile(path);
  // Run inside the directory, because msgconvert writes item.eml into the current one. Its output
  // goes to a log that is shown if it fails.
  ASSERT_EQ(0, std::system(("cd '" + dir + "' && msgconvert item.msg > convert.log 2>&1").c_str()))
      << ReadFileText(dir + "/convert.log");
  std::string eml = ReadFileText(dir + "/item.eml");
  EXPECT_NE(std::string::npos, eml.find("Subject: Quarterly report"));
  EXPECT_NE(std::string::npos, eml.find("ann@example.org"));
  EXPECT_NE(std::string::npos, eml.find("Body text"));
  EXPECT_NE(std::string::npos, eml.find("notes.txt"));

  VmIMessage target = NewMessage(folder_, "placeholder", false);
  target.LoadFromFile(path);
  ASSERT_EQ(S_OK, target.p->SaveChanges(KEEP_OPEN_READWRITE));
  ExpectSameItem(target);

  try {
    target.LoadFromFile(dir + "/missing.msg");
    FAIL() << "missing file";
  } catch (const Error::VmExceptionCommon& e) {
    // The text must name the full path, so that a user can tell which file was meant.
    EXPECT_NE(std::string::npos, e.GetText().find("Error during opening file: " + dir + "/missing.msg"));
  }
  // Creates a file of no bytes. It opens without trouble, so it must be refused for its size, with
  // a text other than that for an empty buffer.
  std::ofstream(dir + "/empty.msg").close();
  try {
    target.LoadFromFile(dir + "/empty.msg");
    FAIL() << "empty file";
  } catch (const Error::VmExceptionText& e) {
    EXPECT_EQ("File is empty.", e.GetText());
  }
}

}  // namespace

