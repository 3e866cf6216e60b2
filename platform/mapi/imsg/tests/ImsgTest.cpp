/*
 * Writes messages to compound-file storages and checks what comes back, through MAPI calls,
 * outside tools and edited images. FillMessage and ExpectFilled are a pair: one builds a message
 * and the other checks that content on another object, so a change to one needs the same change in
 * the other. Data moves outward in steps, from an embedded message to its attachment, from there
 * to the message, and from the message to the storage, with a SaveChanges at each step. The damage
 * test starts from GoodImage, alters the storage tree through Edit and gives the bytes to
 * ImsgFuzz::ReadImage. Messages are released before their storage, and the storage before the lock
 * bytes.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "ImageReader.h"
#include "imessage.h"
#include "mapitags.h"
#include "olestorage.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<BYTE>;
using ImsgFuzz::AllocateBuffer;
using ImsgFuzz::AllocateMore;
using ImsgFuzz::FreeBuffer;

// Written to the root storage with WriteClassStg. The file test sees it as olefile prints it,
// 00020D0B-0000-0000-C000-000000000046, and the memory test reads it back with ReadClassStg.
constexpr CLSID kMsgClass = {0x00020D0B, 0, 0, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
// A name lookup settles the property id, while the caller picks the type. Writing and reading
// share this constant so that both build the same tag.
constexpr ULONG kTagNamedType = PT_UNICODE;

// Widens byte by byte, which is right for ASCII; a two-byte UTF-8 character would become two
// units. The step through unsigned char keeps a byte such as 0xC3 from being sign-extended to
// 0xFFC3.
std::u16string U(const char* s) {
  std::u16string r;
  while (*s) r.push_back(static_cast<char16_t>(static_cast<unsigned char>(*s++)));
  return r;
}

// Opens messages with the ImsgFuzz allocators, so property buffers and rows from them go back
// through FreeBuffer. The session must stay open while its messages are in use.
struct Session {
  LPMSGSESS sess = nullptr;
  Session() { EXPECT_EQ(S_OK, ImsgOpenIMsgSession(nullptr, 0, &sess)); }
  ~Session() { ImsgCloseIMsgSession(sess); }
  HRESULT Open(IStorage* stg, IMessage** msg) {
    return ImsgOpenIMsgOnIStg(sess, AllocateBuffer, AllocateMore, FreeBuffer, nullptr, nullptr, stg, nullptr, 0, 0,
                              msg);
  }
};

// A new message on a compound file in memory.
struct MemoryMessage {
  ILockBytes* lb = nullptr;
  IStorage* stg = nullptr;
  Session session;
  IMessage* msg = nullptr;
  // A failed step leaves the later pointers null and the destructor skips them, so a test has to
  // check msg before using it.
  MemoryMessage() {
    EXPECT_EQ(S_OK, CreateILockBytesOnHGlobal(nullptr, TRUE, &lb));
    if (lb) {
      EXPECT_EQ(S_OK, StgCreateDocfileOnILockBytes(lb, STGM_TRANSACTED | STGM_CREATE | STGM_READWRITE, 0, &stg));
    }
    if (stg) {
      EXPECT_EQ(S_OK, session.Open(stg, &msg));
    }
  }
  ~MemoryMessage() {
    // The session is a member, so it closes after this body has run and the message is already
    // gone.
    if (msg) msg->Release();
    if (stg) stg->Release();
    if (lb) lb->Release();
  }
};

// The value borrows the characters of s and copies nothing. Callers therefore keep the string in a
// named local until SetProps or ModifyRecipients has returned; a temporary would leave a dangling
// pointer.
SPropValue Str(ULONG tag, const std::u16string& s) {
  SPropValue v{};
  v.ulPropTag = tag;
  v.Value.lpszW = const_cast<LPWSTR>(s.c_str());
  return v;
}
SPropValue Long(ULONG tag, LONG l) {
  SPropValue v{};
  v.ulPropTag = tag;
  v.Value.l = l;
  return v;
}

// The result is judged by the type of the returned value and not by the call's status, since
// GetProps reports an absent property as a PT_ERROR entry in the array. That case, like a null
// array, gives "<missing>".
std::string GetString(IMAPIProp* obj, ULONG tag) {
  SizedSPropTagArray(1, tags) = {1, {CHANGE_PROP_TYPE(tag, PT_STRING8)}};
  ULONG n = 0;
  LPSPropValue v = nullptr;
  obj->GetProps(reinterpret_cast<LPSPropTagArray>(&tags), 0, &n, &v);
  std::string s = (v && PROP_TYPE(v->ulPropTag) == PT_STRING8) ? v->Value.lpszA : "<missing>";
  FreeBuffer(v);
  return s;
}

// Returns the id of one fixed name, or 0 if there is none. MAPI_CREATE assigns an id to an unknown
// name; 0 only looks it up.
ULONG NamedId(IMAPIProp* obj, ULONG flags) {
  std::u16string name = U("PairwellSyncKey");
  GUID set = PSETID_Common;
  MAPINAMEID nm{};
  nm.lpguid = &set;
  nm.ulKind = MNID_STRING;
  nm.Kind.lpwstrName = const_cast<LPWSTR>(name.c_str());
  LPMAPINAMEID names[1] = {&nm};
  LPSPropTagArray tags = nullptr;
  obj->GetIDsFromNames(1, names, flags, &tags);
  ULONG tag = tags ? tags->aulPropTag[0] : 0;
  FreeBuffer(tags);
  // A null tag array left tag at 0, whose id part is 0 as well, so both ways of failing give the
  // same answer.
  return PROP_TYPE(tag) == PT_ERROR ? 0 : PROP_ID(tag);
}

// Adds one To and one Cc recipient. FillMessage uses it for the outer and for the embedded
// message, so ExpectFilled can count two in both.
void AddRecipients(IMessage* msg) {
  std::u16string n1 = U("Alice Example"), a1 = U("alice@example.com"), n2 = U("Bob Example"),
                 a2 = U("bob@example.org"), smtp = U("SMTP");
  SPropValue r1[] = {Str(PR_DISPLAY_NAME_W, n1), Str(PR_EMAIL_ADDRESS_W, a1), Str(PR_ADDRTYPE_W, smtp),
                     Long(PR_RECIPIENT_TYPE, MAPI_TO)};
  SPropValue r2[] = {Str(PR_DISPLAY_NAME_W, n2), Str(PR_EMAIL_ADDRESS_W, a2), Str(PR_ADDRTYPE_W, smtp),
                     Long(PR_RECIPIENT_TYPE, MAPI_CC)};
  // ADRLIST ends in an array of variable length, so the space for two entries comes from a raw
  // buffer. The alignment is needed because the entries hold pointers.
  alignas(ADRLIST) BYTE buf[CbNewADRLIST(2)];
  auto* list = reinterpret_cast<LPADRLIST>(buf);
  list->cEntries = 2;
  ADRENTRY* entries = list->aEntries;
  entries[0] = {0, 4, r1};
  entries[1] = {0, 4, r2};
  ASSERT_EQ(S_OK, msg->ModifyRecipients(MODRECIP_ADD, list));
}

// The length used for the attachment is sizeof minus one, which leaves the closing zero out of the
// stored data.
const char kAttachData[] = "Attachment payload\r\nsecond line\r\n";

// A message with subject, body, two recipients, a file attachment, an
// embedded message, a named property and some multi-valued properties.
void FillMessage(IMessage* msg) {
  std::u16string subject = U("Quarterly report"), body = U("Hello,\r\nthe figures are attached.\r\n"),
                 cls = U("IPM.Note"), nv = U("sync-key-42");
  SPropValue props[] = {Str(PR_MESSAGE_CLASS_W, cls), Str(PR_SUBJECT_W, subject), Str(PR_BODY_W, body),
                        Long(PR_IMPORTANCE, 2)};
  ASSERT_EQ(S_OK, msg->SetProps(4, props, nullptr));
  // The name needs an id before a value can be set under it. Ids of named properties start at
  // 0x8000, so the check below also catches the 0 of a failed lookup.
  ULONG id = NamedId(msg, MAPI_CREATE);
  ASSERT_GE(id, 0x8000u);
  SPropValue named = Str(PROP_TAG(kTagNamedType, id), nv);
  ASSERT_EQ(S_OK, msg->SetProps(1, &named, nullptr));
  // Multi-valued values of a fixed and of a variable size.
  LONG longs[] = {7, -1, 65536};
  // The second value holds the UTF-8 bytes C3 BC. It is stored as PT_MV_STRING8, and ExpectFilled
  // asks for the Unicode form to see the two bytes become one character.
  LPSTR cats[] = {const_cast<LPSTR>("Blue"), const_cast<LPSTR>("Gr\xC3\xBCn")};
  SPropValue mv[2]{};
  mv[0].ulPropTag = PROP_TAG(PT_MV_LONG, 0x6801);
  mv[0].Value.MVl = {3, longs};
  mv[1].ulPropTag = PROP_TAG(PT_MV_STRING8, 0x6802);
  mv[1].Value.MVszA = {2, cats};
  ASSERT_EQ(S_OK, msg->SetProps(2, mv, nullptr));
  AddRecipients(msg);

  ULONG num = 0;
  IAttach* att = nullptr;
  // The file attachment is made before the embedded message, and ExpectFilled expects the table
  // rows in that order.
  ASSERT_EQ(S_OK, msg->CreateAttach(nullptr, 0, &num, &att));
  std::u16string fname = U("report.txt"), mime = U("text/plain");
  SPropValue ap[5]{};
  ap[0] = Long(PR_ATTACH_METHOD, ATTACH_BY_VALUE);
  ap[1] = Str(PR_ATTACH_LONG_FILENAME_W, fname);
  ap[2] = Str(PR_ATTACH_FILENAME_W, fname);
  ap[3] = Str(PR_ATTACH_MIME_TAG_W, mime);
  ap[4].ulPropTag = PR_ATTACH_DATA_BIN;
  ap[4].Value.bin = {static_cast<ULONG>(sizeof(kAttachData) - 1), (LPBYTE)kAttachData};
  ASSERT_EQ(S_OK, att->SetProps(5, ap, nullptr));
  // Without this save the properties would stay in the attachment object and be lost at its
  // release.
  ASSERT_EQ(S_OK, att->SaveChanges(KEEP_OPEN_READWRITE));
  att->Release();

  ASSERT_EQ(S_OK, msg->CreateAttach(nullptr, 0, &num, &att));
  SPropValue method = Long(PR_ATTACH_METHOD, ATTACH_EMBEDDED_MSG);
  ASSERT_EQ(S_OK, att->SetProps(1, &method, nullptr));
  IUnknown* unk = nullptr;
  // MAPI_CREATE makes the embedded message, as none exists yet. ExpectFilled opens the same
  // property without flags.
  ASSERT_EQ(S_OK, att->OpenProperty(PR_ATTACH_DATA_OBJ, &IID_IMessage, 0, MAPI_CREATE | MAPI_MODIFY, &unk));
  auto* emb = static_cast<IMessage*>(unk);
  std::u16string es = U("Forwarded note");
  SPropValue ep = Str(PR_SUBJECT_W, es);
  ASSERT_EQ(S_OK, emb->SetProps(1, &ep, nullptr));
  AddRecipients(emb);
  // The inner message is saved into the attachment first and the attachment into the outer message
  // after it. Saving the outer message is left to the caller.
  ASSERT_EQ(S_OK, emb->SaveChanges(KEEP_OPEN_READWRITE));
  emb->Release();
  ASSERT_EQ(S_OK, att->SaveChanges(KEEP_OPEN_READWRITE));
  att->Release();
}

// Turns a table into text, one string per column, so that whole tables compare in one EXPECT_EQ.
// Long values become decimal, as MAPI_CC becomes "2"; a column of another type, including the
// PT_ERROR of a missing value, becomes "?".
std::vector<std::vector<std::string>> Rows(IMAPITable* t, std::vector<ULONG> cols) {
  std::vector<BYTE> buf(CbNewSPropTagArray(cols.size()));
  auto* tags = reinterpret_cast<LPSPropTagArray>(buf.data());
  tags->cValues = static_cast<ULONG>(cols.size());
  std::copy(cols.begin(), cols.end(), tags->aulPropTag);
  EXPECT_EQ(S_OK, t->SetColumns(tags, 0));
  LPSRowSet rows = nullptr;
  // One call asks for up to 100 rows, so a longer table would come back cut.
  EXPECT_EQ(S_OK, t->QueryRows(100, 0, &rows));
  std::vector<std::vector<std::string>> out;
  for (ULONG r = 0; rows && r < rows->cRows; ++r) {
    std::vector<std::string> row;
    for (ULONG c = 0; c < rows->aRow[r].cValues; ++c) {
      const SPropValue& v = rows->aRow[r].lpProps[c];
      switch (PROP_TYPE(v.ulPropTag)) {
        case PT_STRING8: row.push_back(v.Value.lpszA); break;
        case PT_LONG: row.push_back(std::to_string(v.Value.l)); break;
        case PT_BINARY: row.push_back(std::string(reinterpret_cast<char*>(v.Value.bin.lpb), v.Value.bin.cb)); break;
        default: row.push_back("?");
      }
    }
    // The properties of a row are an allocation of their own and have to go before the row set
    // that points to them.
    FreeBuffer(rows->aRow[r].lpProps);
    out.push_back(row);
  }
  FreeBuffer(rows);
  return out;
}

// Everything FillMessage put in, as read back from another object.
void ExpectFilled(IMessage* msg) {
  EXPECT_EQ("Quarterly report", GetString(msg, PR_SUBJECT_W));
  EXPECT_EQ("Hello,\r\nthe figures are attached.\r\n", GetString(msg, PR_BODY_W));
  EXPECT_EQ("Alice Example", GetString(msg, PR_DISPLAY_TO_W));
  EXPECT_EQ("Bob Example", GetString(msg, PR_DISPLAY_CC_W));
  // Looked up afresh and without creating, because the object read here may number its names
  // differently from the one that was filled.
  ULONG id = NamedId(msg, 0);
  ASSERT_GE(id, 0x8000u);
  EXPECT_EQ("sync-key-42", GetString(msg, PROP_TAG(kTagNamedType, id)));

  // Values come back in the order of these tags, which is why v[0] to v[2] are read by position
  // below.
  SizedSPropTagArray(3, tags) = {3, {PR_IMPORTANCE, PROP_TAG(PT_MV_LONG, 0x6801), PROP_TAG(PT_MV_UNICODE, 0x6802)}};
  ULONG n = 0;
  LPSPropValue v = nullptr;
  ASSERT_EQ(S_OK, msg->GetProps(reinterpret_cast<LPSPropTagArray>(&tags), 0, &n, &v));
  EXPECT_EQ(2, v[0].Value.l);
  ASSERT_EQ(3u, v[1].Value.MVl.cValues);
  EXPECT_EQ(65536, v[1].Value.MVl.lpl[2]);
  ASSERT_EQ(2u, v[2].Value.MVszW.cValues);
  // Four UTF-16 units come from the five bytes that were stored, so this checks the conversion as
  // well as the second value.
  EXPECT_EQ(u"Gr\u00FCn", std::u16string(v[2].Value.MVszW.lppszW[1]));
  FreeBuffer(v);

  IMAPITable* t = nullptr;
  ASSERT_EQ(S_OK, msg->GetRecipientTable(0, &t));
  // The types appear as text in the result: "1" is MAPI_TO and "2" is MAPI_CC.
  auto recips = Rows(t, {PR_DISPLAY_NAME_A, PR_EMAIL_ADDRESS_A, PR_RECIPIENT_TYPE});
  t->Release();
  EXPECT_EQ((std::vector<std::vector<std::string>>{{"Alice Example", "alice@example.com", "1"},
                                                   {"Bob Example", "bob@example.org", "2"}}),
            recips);

  ASSERT_EQ(S_OK, msg->GetAttachmentTable(0, &t));
  auto atts = Rows(t, {PR_ATTACH_NUM, PR_ATTACH_METHOD});
  t->Release();
  ASSERT_EQ(2u, atts.size());
  IAttach* att = nullptr;
  // The number is taken from the table, since attachments are opened by number and not by row
  // position.
  ASSERT_EQ(S_OK, msg->OpenAttach(std::stoul(atts[0][0]), nullptr, 0, &att));
  SizedSPropTagArray(2, at) = {2, {PR_ATTACH_DATA_BIN, PR_ATTACH_LONG_FILENAME_A}};
  ASSERT_EQ(S_OK, att->GetProps(reinterpret_cast<LPSPropTagArray>(&at), 0, &n, &v));
  EXPECT_EQ(std::string(kAttachData), std::string(reinterpret_cast<char*>(v[0].Value.bin.lpb), v[0].Value.bin.cb));
  EXPECT_STREQ("report.txt", v[1].Value.lpszA);
  FreeBuffer(v);
  att->Release();

  ASSERT_EQ(S_OK, msg->OpenAttach(std::stoul(atts[1][0]), nullptr, 0, &att));
  EXPECT_EQ(std::to_string(ATTACH_EMBEDDED_MSG), atts[1][1]);
  IUnknown* unk = nullptr;
  ASSERT_EQ(S_OK, att->OpenProperty(PR_ATTACH_DATA_OBJ, &IID_IMessage, 0, 0, &unk));
  auto* emb = static_cast<IMessage*>(unk);
  // From here on the embedded message is checked as an object of its own, with its subject and its
  // recipient table.
  EXPECT_EQ("Forwarded note", GetString(emb, PR_SUBJECT_W));
  ASSERT_EQ(S_OK, emb->GetRecipientTable(0, &t));
  EXPECT_EQ(2u, Rows(t, {PR_DISPLAY_NAME_A}).size());
  t->Release();
  emb->Release();
  att->Release();
}

// Collects what a shell command prints. A command that can't be started gives an empty string and
// the exit status is dropped, so callers have to judge by the output or by the files left behind.
std::string RunCapture(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

// Gives a test its own directory and removes it afterwards. Process id and test name are both in
// the path, so parallel runs don't meet in one place.
class ImsgFile : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("imsg-" + std::to_string(getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

// The saved file is a real message file: outside tools read it.
TEST_F(ImsgFile, SavedFileIsReadByOlefileAndMsgconvertAndReadsBack) {
  fs::path file = dir_ / "item.msg";
  std::u16string wpath = U(file.string().c_str());
  {
    // The inner scope ends the message, the storage and the session before other programs open the
    // file.
    IStorage* stg = nullptr;
    ASSERT_EQ(S_OK, StgCreateDocfile(wpath.c_str(), STGM_TRANSACTED | STGM_CREATE | STGM_READWRITE, 0, &stg));
    Session s;
    IMessage* msg = nullptr;
    ASSERT_EQ(S_OK, s.Open(stg, &msg));
    // The storage is transacted and no Commit follows in this block, so the class id has to be in
    // place before SaveChanges takes the changes to the file.
    WriteClassStg(stg, kMsgClass);
    FillMessage(msg);
    ASSERT_EQ(S_OK, msg->SaveChanges(KEEP_OPEN_READWRITE));
    msg->Release();
    stg->Release();
  }

  // The script prints the class id first, then one stream path per line, then the size of the
  // property stream. The class id is read off as the first line before the paths are searched.
  std::string py = RunCapture(
      "/usr/bin/python3 -c \"import olefile,sys\n"
      "o=olefile.OleFileIO(sys.argv[1])\nprint(o.root.clsid)\n"
      "for e in sorted('/'.join(x) for x in o.listdir()): print(e)\n"
      "print('props', o.get_size('__properties_version1.0'))\" " + file.string());
  std::istringstream lines(py);
  std::string clsid;
  std::getline(lines, clsid);
  EXPECT_EQ("00020D0B-0000-0000-C000-000000000046", clsid);
  // A name carries id and type: 0037001F is property 0037 with type 001F, the Unicode subject. The
  // suffix in 6802101E-00000001 counts values from zero, so it is the second one. Newlines on both
  // sides of the search text keep a longer path from matching by its beginning or end.
  for (const char* stream : {"__properties_version1.0", "__substg1.0_0037001F", "__substg1.0_1000001F",
                             "__recip_version1.0_#00000000/__substg1.0_3001001F",
                             "__recip_version1.0_#00000001/__substg1.0_3003001F",
                             "__attach_version1.0_#00000000/__substg1.0_37010102",
                             "__attach_version1.0_#00000001/__substg1.0_3701000D/__substg1.0_0037001F",
                             "__nameid_version1.0/__substg1.0_00020102", "__nameid_version1.0/__substg1.0_00030102",
                             "__nameid_version1.0/__substg1.0_00040102", "__substg1.0_6802101E-00000001"})
    EXPECT_NE(std::string::npos, py.find(std::string("\n") + stream + "\n")) << stream << " in\n" << py;

  // msgconvert writes an .eml beside the file; Python's mail parser judges it.
  std::string conv = RunCapture("cd " + dir_.string() + " && msgconvert item.msg 2>&1");
  // The written file decides whether the conversion worked, and the captured text, error output
  // included, explains a failure.
  ASSERT_TRUE(fs::exists(dir_ / "item.eml")) << conv;
  // policy.default makes the parser return the message class that has iter_attachments. Parts
  // without a file name, which may include the embedded message, print nothing.
  std::string mail = RunCapture(
      "/usr/bin/python3 -c \"import email,sys\nfrom email import policy\n"
      "m=email.message_from_binary_file(open(sys.argv[1],'rb'),policy=policy.default)\n"
      "print('Subject:', m['Subject'])\nprint('To:', m['To'])\nprint('Cc:', m['Cc'])\n"
      "for p in m.iter_attachments():\n"
      "  if p.get_filename(): print('Attachment:', p.get_filename(), repr(p.get_payload(decode=True)))\n\" " +
      (dir_ / "item.eml").string());
  EXPECT_NE(std::string::npos, mail.find("Subject: Quarterly report\n")) << mail;
  EXPECT_NE(std::string::npos, mail.find("To: Alice Example <alice@example.com>")) << mail;
  EXPECT_NE(std::string::npos, mail.find("Cc: Bob Example <bob@example.org>")) << mail;
  // The payload was printed with repr, so its line breaks appear as a backslash and a letter, and
  // the backslashes are doubled here to match.
  EXPECT_NE(std::string::npos,
            mail.find("Attachment: report.txt b'Attachment payload\\r\\nsecond line\\r\\n'")) << mail;

  IStorage* stg = nullptr;
  // STGM_READ is what makes the save at the end fail; with write access that check would no longer
  // hold.
  ASSERT_EQ(S_OK, StgOpenStorage(wpath.c_str(), nullptr, STGM_READ | STGM_SHARE_EXCLUSIVE, nullptr, 0, &stg));
  Session s;
  IMessage* msg = nullptr;
  ASSERT_EQ(S_OK, s.Open(stg, &msg));
  ExpectFilled(msg);
  // Opened for reading: changes stay in memory, saving is refused.
  EXPECT_EQ(MAPI_E_NO_ACCESS, msg->SaveChanges(0));
  msg->Release();
  stg->Release();
}

// The transfer path: an image in global memory, read in chunks and opened again.
TEST(Imsg, MemoryImageCarriesTheWholeMessage) {
  ILockBytes* lb = nullptr;
  // TRUE leaves the memory to the lock bytes, so the image has to be copied out before they are
  // released.
  ASSERT_EQ(S_OK, CreateILockBytesOnHGlobal(nullptr, TRUE, &lb));
  IStorage* stg = nullptr;
  ASSERT_EQ(S_OK, StgCreateDocfileOnILockBytes(lb, STGM_TRANSACTED | STGM_CREATE | STGM_READWRITE, 0, &stg));
  Bytes image;
  {
    Session s;
    IMessage* msg = nullptr;
    ASSERT_EQ(S_OK, s.Open(stg, &msg));
    WriteClassStg(stg, kMsgClass);
    FillMessage(msg);
    msg->SaveChanges(KEEP_OPEN_READWRITE);
    // Commits the storage itself after the message is saved, so that the lock bytes hold the
    // finished image before they are read.
    ASSERT_EQ(S_OK, stg->Commit(STGC_DEFAULT));
    msg->Release();
    stg->Release();
  }
  // Reads until a call returns nothing. An image of 40000 bytes would come as 16384, 16384 and
  // 7232 bytes, followed by an empty read that ends the loop.
  BYTE chunk[16384];
  ULARGE_INTEGER off;
  off.QuadPart = 0;
  for (;;) {
    ULONG got = 0;
    HRESULT hr = lb->ReadAt(off, chunk, sizeof(chunk), &got);
    off.QuadPart += got;
    if (FAILED(hr) || got == 0) break;
    image.insert(image.end(), chunk, chunk + got);
  }
  lb->Release();

  // The collected bytes are first read as one block, which separates a bad image from a fault in
  // the second opening below.
  ASSERT_EQ(S_OK, ImsgFuzz::ReadImage(image.data(), image.size()));
  HGLOBAL h = GlobalAlloc(GMEM_MOVEABLE, image.size() + 1);  // one spare byte, as a file read leaves it
  std::memcpy(GlobalLock(h), image.data(), image.size());
  GlobalUnlock(h);
  // FALSE this time: the handle stays with the test, which frees it at the end once message,
  // storage and lock bytes are gone.
  ASSERT_EQ(S_OK, CreateILockBytesOnHGlobal(h, FALSE, &lb));
  ASSERT_EQ(S_OK, StgOpenStorageOnILockBytes(lb, nullptr, STGM_SHARE_EXCLUSIVE, nullptr, 0, &stg));
  CLSID id{};
  ASSERT_EQ(S_OK, ReadClassStg(stg, &id));
  EXPECT_TRUE(id == kMsgClass);
  Session s;
  IMessage* msg = nullptr;
  ASSERT_EQ(S_OK, s.Open(stg, &msg));
  ExpectFilled(msg);
  msg->Release();
  stg->Release();
  lb->Release();
  // GlobalFree returns null on success, so this also checks that the handle was still valid and
  // had not been freed by the lock bytes.
  EXPECT_EQ(nullptr, GlobalFree(h));
}

// An attachment opened from the message shares its data with it until it
// is changed: a change reaches the message only through SaveChanges, and a
// change after a save does not reach it either.
TEST(Imsg, OpenedAttachmentsChangeTheMessageOnlyWhenSaved) {
  ILockBytes* lb = nullptr;
  ASSERT_EQ(S_OK, CreateILockBytesOnHGlobal(nullptr, TRUE, &lb));
  IStorage* stg = nullptr;
  ASSERT_EQ(S_OK, StgCreateDocfileOnILockBytes(lb, STGM_TRANSACTED | STGM_CREATE | STGM_READWRITE, 0, &stg));
  Session s;
  IMessage* msg = nullptr;
  ASSERT_EQ(S_OK, s.Open(stg, &msg));
  // The return type is void, as the ASSERT inside needs, so a failure leaves the lambda but not
  // the test.
  auto setName = [](IAttach* att, const char* name) {
    std::u16string n = U(name);
    SPropValue v = Str(PR_ATTACH_FILENAME_W, n);
    ASSERT_EQ(S_OK, att->SetProps(1, &v, nullptr));
  };
  // Opens a new attachment object at each call. It therefore shows what the message holds now, not
  // what an object opened earlier still remembers.
  auto nameInMessage = [&]() {
    IAttach* att = nullptr;
    EXPECT_EQ(S_OK, msg->OpenAttach(0, nullptr, 0, &att));
    std::string name = att ? GetString(att, PR_ATTACH_FILENAME_W) : "<none>";
    if (att) att->Release();
    return name;
  };
  ULONG num = 0;
  IAttach* att = nullptr;
  ASSERT_EQ(S_OK, msg->CreateAttach(nullptr, 0, &num, &att));
  setName(att, "first");
  ASSERT_EQ(S_OK, att->SaveChanges(KEEP_OPEN_READWRITE));
  // This change is never saved, so it ends with the release of att. The next part starts from
  // "first" again.
  setName(att, "changed after the save");
  EXPECT_EQ("first", nameInMessage());
  att->Release();

  ASSERT_EQ(S_OK, msg->OpenAttach(0, nullptr, MAPI_MODIFY, &att));
  IAttach* reader = nullptr;
  // A second object opened before the change. It keeps "first" even after the other one is saved,
  // while a newly opened attachment shows "second".
  ASSERT_EQ(S_OK, msg->OpenAttach(0, nullptr, 0, &reader));
  setName(att, "second");
  EXPECT_EQ("first", nameInMessage());
  EXPECT_EQ("first", GetString(reader, PR_ATTACH_FILENAME_W));
  ASSERT_EQ(S_OK, att->SaveChanges(KEEP_OPEN_READWRITE));
  EXPECT_EQ("second", nameInMessage());
  EXPECT_EQ("first", GetString(reader, PR_ATTACH_FILENAME_W));
  reader->Release();
  att->Release();
  msg->Release();
  stg->Release();
  lb->Release();
}

// A property written through a stream reaches the message when the stream is
// committed and when it is let go, and the stream holds the message
// meanwhile; a string read through a stream comes in the type asked for, and
// a reading stream refuses writes.
TEST(Imsg, PropertiesWrittenThroughStreamsReachTheMessage) {
  MemoryMessage m;
  IMessage* msg = m.msg;
  ASSERT_TRUE(msg);
  // Release returns the remaining count, so a pair of AddRef and Release reads it without changing
  // it.
  auto refs = [&] {
    msg->AddRef();
    return msg->Release();
  };
  // The count with no stream open. Later checks compare with this value, so they don't depend on
  // how many references the message holds for itself.
  const ULONG alone = refs();
  IStream* out = nullptr;
  ASSERT_EQ(S_OK, msg->OpenProperty(PR_SUBJECT_A, &IID_IStream, 0, MAPI_CREATE | MAPI_MODIFY,
                                    reinterpret_cast<LPUNKNOWN*>(&out)));
  EXPECT_EQ(alone + 1, refs());
  ULONG n = 0;
  ASSERT_EQ(S_OK, out->Write("Draft", 5, &n));
  // Written bytes wait in the stream; the property doesn't exist on the message until Commit.
  EXPECT_EQ("<missing>", GetString(msg, PR_SUBJECT_W));
  ASSERT_EQ(S_OK, out->Commit(0));
  EXPECT_EQ("Draft", GetString(msg, PR_SUBJECT_W));
  LARGE_INTEGER zero{};
  // Back to the start, so the ten new characters cover the five old ones. Without the seek the
  // result would be "DraftFinal text".
  ASSERT_EQ(S_OK, out->Seek(zero, STREAM_SEEK_SET, nullptr));
  ASSERT_EQ(S_OK, out->Write("Final text", 10, &n));
  // No Commit here on purpose of the check: the release alone has to deliver the text and give
  // back the reference to the message.
  out->Release();
  EXPECT_EQ(alone, refs());
  EXPECT_EQ("Final text", GetString(msg, PR_SUBJECT_W));

  IStream* in = nullptr;
  ASSERT_EQ(S_OK, msg->OpenProperty(PR_SUBJECT_W, &IID_IStream, 0, 0, reinterpret_cast<LPUNKNOWN*>(&in)));
  // Zero-filled and larger than the text, because the stream delivers no terminator: ten
  // characters of two bytes give n as 20, and the zeros after them end the string.
  char16_t text[16] = {};
  ASSERT_EQ(S_OK, in->Read(text, sizeof(text), &n));
  EXPECT_EQ(20u, n);
  EXPECT_EQ(u"Final text", std::u16string(text));
  EXPECT_EQ(STG_E_ACCESSDENIED, in->Write("x", 1, &n));
  in->Release();
}

// Row ids come from the recipient table and name the rows in later calls. Bob's row becomes Carol
// as Bcc, then Alice's row is removed, which leaves one recipient.
TEST(Imsg, RecipientsAreModifiedAndRemovedByRowId) {
  ILockBytes* lb = nullptr;
  ASSERT_EQ(S_OK, CreateILockBytesOnHGlobal(nullptr, TRUE, &lb));
  IStorage* stg = nullptr;
  ASSERT_EQ(S_OK, StgCreateDocfileOnILockBytes(lb, STGM_TRANSACTED | STGM_CREATE | STGM_READWRITE, 0, &stg));
  Session s;
  IMessage* msg = nullptr;
  ASSERT_EQ(S_OK, s.Open(stg, &msg));
  AddRecipients(msg);
  IMAPITable* t = nullptr;
  ASSERT_EQ(S_OK, msg->GetRecipientTable(0, &t));
  auto rows = Rows(t, {PR_ROWID, PR_DISPLAY_NAME_A});
  t->Release();
  ASSERT_EQ(2u, rows.size());
  std::u16string carol = U("Carol");
  // PR_ROWID selects the row and the other two values replace what it holds. The table returned
  // the id as text, hence the conversion.
  SPropValue mod[] = {Long(PR_ROWID, std::stol(rows[1][0])), Str(PR_DISPLAY_NAME_W, carol),
                      Long(PR_RECIPIENT_TYPE, MAPI_BCC)};
  SPropValue rem[] = {Long(PR_ROWID, std::stol(rows[0][0]))};
  alignas(ADRLIST) BYTE buf[CbNewADRLIST(1)];
  auto* list = reinterpret_cast<LPADRLIST>(buf);
  list->cEntries = 1;
  list->aEntries[0] = {0, 3, mod};
  ASSERT_EQ(S_OK, msg->ModifyRecipients(MODRECIP_MODIFY, list));
  list->aEntries[0] = {0, 1, rem};
  ASSERT_EQ(S_OK, msg->ModifyRecipients(MODRECIP_REMOVE, list));
  // An id that no row has must give an error; it must not add a recipient or pass unnoticed.
  SPropValue unknown[] = {Long(PR_ROWID, 999)};
  list->aEntries[0] = {0, 1, unknown};
  EXPECT_EQ(MAPI_E_NOT_FOUND, msg->ModifyRecipients(MODRECIP_MODIFY, list));
  ASSERT_EQ(S_OK, msg->GetRecipientTable(0, &t));
  // One row is left, and its "3" is MAPI_BCC.
  EXPECT_EQ((std::vector<std::vector<std::string>>{{"Carol", "3"}}), Rows(t, {PR_DISPLAY_NAME_A, PR_RECIPIENT_TYPE}));
  t->Release();
  // The display lists are read after the save. With no To recipient left, PR_DISPLAY_TO_W is
  // present but empty, since an absent property would read as "<missing>".
  ASSERT_EQ(S_OK, msg->SaveChanges(0));
  EXPECT_EQ("", GetString(msg, PR_DISPLAY_TO_W));
  EXPECT_EQ("Carol", GetString(msg, PR_DISPLAY_BCC_W));
  msg->Release();
  stg->Release();
  lb->Release();
}

// ---- damaged images ----

Bytes GoodImage() {
  // Builds the undamaged image that the damage cases start from. Their edits name streams and
  // storages that FillMessage gives rise to, so its content can't change without a look at them.
  ILockBytes* lb = nullptr;
  CreateILockBytesOnHGlobal(nullptr, TRUE, &lb);
  IStorage* stg = nullptr;
  StgCreateDocfileOnILockBytes(lb, STGM_TRANSACTED | STGM_CREATE | STGM_READWRITE, 0, &stg);
  {
    Session s;
    IMessage* msg = nullptr;
    s.Open(stg, &msg);
    FillMessage(msg);
    msg->SaveChanges(0);
    msg->Release();
  }
  stg->Release();
  // The storage is gone by now, so the size and the bytes are those of the finished image.
  STATSTG st{};
  lb->Stat(&st, STATFLAG_NONAME);
  Bytes b(st.cbSize.QuadPart);
  ULARGE_INTEGER off;
  off.QuadPart = 0;
  ULONG got = 0;
  lb->ReadAt(off, b.data(), static_cast<ULONG>(b.size()), &got);
  lb->Release();
  return b;
}

// Applies an edit to the image's storage tree and returns the new bytes.
Bytes Edit(const Bytes& image, const std::function<void(IStorage*)>& edit) {
  // Works on a copy, so the caller's image stays whole and one case can't affect the next.
  HGLOBAL h = GlobalAlloc(GMEM_MOVEABLE, image.size());
  std::memcpy(GlobalLock(h), image.data(), image.size());
  GlobalUnlock(h);
  ILockBytes* lb = nullptr;
  CreateILockBytesOnHGlobal(h, TRUE, &lb);
  IStorage* stg = nullptr;
  EXPECT_EQ(S_OK, StgOpenStorageOnILockBytes(lb, nullptr, STGM_READWRITE | STGM_TRANSACTED, nullptr, 0, &stg));
  edit(stg);
  // The storage is transacted, so without this commit the edit would be dropped at release.
  EXPECT_EQ(S_OK, stg->Commit(STGC_DEFAULT));
  stg->Release();
  // The size is asked for again because an edit can make the image grow. The copy is taken before
  // lb is released, as lb owns the memory.
  Bytes out(GlobalSize(h));
  std::memcpy(out.data(), GlobalLock(h), out.size());
  GlobalUnlock(h);
  lb->Release();
  return out;
}

// Replaces a stream of that name whole, so a shorter content leaves no old bytes behind it.
void PutStream(IStorage* stg, const char* name, const Bytes& data) {
  std::u16string n = U(name);
  IStream* s = nullptr;
  ASSERT_EQ(S_OK, stg->CreateStream(n.c_str(), STGM_CREATE | STGM_READWRITE | STGM_SHARE_EXCLUSIVE, 0, 0, &s));
  s->Write(data.data(), static_cast<ULONG>(data.size()), nullptr);
  s->Release();
}

// A stream that can't be opened gives an empty vector, the same as an empty stream.
Bytes GetStream(IStorage* stg, const char* name) {
  std::u16string n = U(name);
  IStream* s = nullptr;
  if (FAILED(stg->OpenStream(n.c_str(), nullptr, STGM_READ | STGM_SHARE_EXCLUSIVE, 0, &s))) return {};
  STATSTG st{};
  s->Stat(&st, STATFLAG_NONAME);
  Bytes b(st.cbSize.QuadPart);
  s->Read(b.data(), static_cast<ULONG>(b.size()), nullptr);
  s->Release();
  return b;
}

// Returns a reference that the caller must release, or null if the call fails. With create, a
// storage already there under that name is replaced by an empty one.
IStorage* Sub(IStorage* stg, const char* name, bool create = false) {
  std::u16string n = U(name);
  IStorage* s = nullptr;
  if (create) stg->CreateStorage(n.c_str(), STGM_CREATE | STGM_READWRITE | STGM_SHARE_EXCLUSIVE, 0, 0, &s);
  else stg->OpenStorage(n.c_str(), nullptr, STGM_READWRITE | STGM_SHARE_EXCLUSIVE, nullptr, 0, &s);
  return s;
}

// Writes the lowest byte first, so 0x7FFFFFF0 becomes F0 FF FF 7F, and lengthens the vector when
// the four bytes don't fit.
void Put32(Bytes& b, size_t off, ULONG v) {
  if (b.size() < off + 4) b.resize(off + 4);
  for (int i = 0; i < 4; ++i) b[off + i] = static_cast<BYTE>(v >> (8 * i));
}

// The good image is read first, so that a refusal later on can be put down to the edit.
TEST(Imsg, DamagedImagesAreRefusedWithoutCrash) {
  Bytes good = GoodImage();
  ASSERT_EQ(S_OK, ImsgFuzz::ReadImage(good.data(), good.size()));
  struct Case {
    const char* what;
    std::function<void(IStorage*)> edit;
  };
  // The same stream name is used at all levels, but the header before its 16-byte entries differs:
  // 32 bytes on the outer message, 24 on an embedded one and 8 on attachments and recipients. The
  // cases below count with these sizes.
  const char* props = "__properties_version1.0";
  std::vector<Case> cases = {
      {"property stream cut mid-entry", [&](IStorage* s) {
         Bytes p = GetStream(s, props);
         // Entries take 16 bytes, so five bytes less leave 11 bytes of the last one.
         p.resize(p.size() - 5);
         PutStream(s, props, p);
       }},
      {"property stream shorter than its header", [&](IStorage* s) { PutStream(s, props, Bytes(20)); }},
      {"value stream missing", [&](IStorage* s) {
         std::u16string n = U("__substg1.0_0037001F");
         s->DestroyElement(n.c_str());
       }},
      {"unknown property type", [&](IStorage* s) {
         Bytes p = GetStream(s, props);
         // Offset 32 is just past the header, where the tag of the first entry stands.
         Put32(p, 32, PROP_TAG(0x0077, 0x6FFF));
         PutStream(s, props, p);
       }},
      {"property listed twice", [&](IStorage* s) {
         Bytes p = GetStream(s, props);
         p.insert(p.end(), p.begin() + 32, p.begin() + 48);
         PutStream(s, props, p);
       }},
      {"multi-value lengths disagree with the values", [&](IStorage* s) {
         Bytes l = GetStream(s, "__substg1.0_6802101E");
         // The first length now claims far more than the value stream "Blue" holds.
         Put32(l, 0, 0x7FFFFFFF);
         PutStream(s, "__substg1.0_6802101E", l);
       }},
      {"multi-value count without value streams", [&](IStorage* s) {
         // Makes 1000 lengths of four bytes, while FillMessage wrote two values.
         PutStream(s, "__substg1.0_6802101E", Bytes(4 * 1000, 1));
       }},
      {"fixed multi-value of a ragged size", [&](IStorage* s) { PutStream(s, "__substg1.0_68011003", Bytes(7)); }},
      {"named property with an unknown set", [&](IStorage* s) {
         IStorage* n = Sub(s, "__nameid_version1.0");
         Bytes e = GetStream(n, "__substg1.0_00030102");
         // The low bit marks a name that is a string and the bits above it choose the property
         // set. The result is 81, which points to set 40, far past the one set the image uses.
         Put32(e, 4, (0 << 16) | (40 << 1) | 1);
         PutStream(n, "__substg1.0_00030102", e);
         n->Release();
       }},
      {"named property string beyond its stream", [&](IStorage* s) {
         IStorage* n = Sub(s, "__nameid_version1.0");
         Bytes e = GetStream(n, "__substg1.0_00030102");
         // The first field of the entry is the offset of the name in the string stream, here moved
         // far beyond its end.
         Put32(e, 0, 0x7FFFFFF0);
         PutStream(n, "__substg1.0_00030102", e);
         n->Release();
       }},
      {"named property string length beyond its stream", [&](IStorage* s) {
         IStorage* n = Sub(s, "__nameid_version1.0");
         // The first four bytes are a length of 0x7FFFFFF0, with two bytes of text after it.
         PutStream(n, "__substg1.0_00040102", Bytes{0xF0, 0xFF, 0xFF, 0x7F, 'a', 0});
         n->Release();
       }},
      {"recipient without a property stream", [&](IStorage* s) {
         IStorage* r = Sub(s, "__recip_version1.0_#00000000");
         std::u16string n = U(props);
         r->DestroyElement(n.c_str());
         r->Release();
       }},
      {"embedded message without its storage", [&](IStorage* s) {
         IStorage* a = Sub(s, "__attach_version1.0_#00000001");
         std::u16string n = U("__substg1.0_3701000D");
         a->DestroyElement(n.c_str());
         a->Release();
       }},
      {"object property on a message", [&](IStorage* s) {
         Bytes p = GetStream(s, props);
         // A full entry with the tag at offset 0 and the size field at offset 8. It is well
         // formed; what is wrong is its place, as an attachment's object property has no business
         // on a message.
         Bytes e(16);
         Put32(e, 0, PR_ATTACH_DATA_OBJ);
         Put32(e, 8, 0xFFFFFFFF);
         p.insert(p.end(), e.begin(), e.end());
         PutStream(s, props, p);
       }},
      {"embedded messages nested too deep", [&](IStorage* s) {
         IStorage* cur = s;
         // The loop releases cur in each round, and s belongs to Edit. The extra reference keeps
         // the count even.
         cur->AddRef();
         for (int i = 0; i < 20; ++i) {
           IStorage* att = Sub(cur, "__attach_version1.0_#00000007", true);
           // Eight zero bytes stand for the attachment's header, and the one entry after them
           // announces the embedded message created below.
           Bytes ap(8);
           Bytes e(16);
           Put32(e, 0, PR_ATTACH_DATA_OBJ);
           Put32(e, 8, 0xFFFFFFFF);
           ap.insert(ap.end(), e.begin(), e.end());
           PutStream(att, props, ap);
           IStorage* emb = Sub(att, "__substg1.0_3701000D", true);
           // A bare header without entries is enough here, so depth is what this case adds and not
           // bad properties.
           PutStream(emb, props, Bytes(24));
           att->Release();
           cur->Release();
           cur = emb;
         }
         cur->Release();
       }},
      {"too many recipients", [&](IStorage* s) {
         for (int i = 0; i < 2100; ++i) {
           char name[40];
           // The number is in hexadecimal, as in the names of the good image, so the first two
           // rounds replace its recipients. A name takes 28 characters and a zero, which fits the
           // 40 bytes.
           std::snprintf(name, sizeof(name), "__recip_version1.0_#%08X", i);
           IStorage* r = Sub(s, name, true);
           PutStream(r, props, Bytes(8));
           r->Release();
         }
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes bad = Edit(good, c.edit);
    // Asks for this exact code, not just any failure. EXPECT lets the remaining cases run, and the
    // trace names the one that failed.
    EXPECT_EQ(MAPI_E_CORRUPT_DATA, ImsgFuzz::ReadImage(bad.data(), bad.size()));
  }
}

// Inputs the fuzz target once found troublesome, and a few seeds, replayed.
TEST(Imsg, FuzzCorpusReplaysWithoutCrash) {
  size_t n = 0;
  for (const auto& e : fs::directory_iterator(IMSG_FUZZ_CORPUS)) {
    std::ifstream in(e.path(), std::ios::binary);
    Bytes b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The result is ignored, since an input may be good or damaged; the test asks that the call
    // returns.
    ImsgFuzz::ReadImage(b.data(), b.size());
    ++n;
  }
  // Guards against an empty directory, with which the loop would check nothing and the test would
  // still pass.
  EXPECT_GT(n, 0u);
}

}  // namespace
