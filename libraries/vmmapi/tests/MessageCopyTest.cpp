// Building and copying message content: one-off recipients, copies into
// folders, and property, recipient and attachment copies between messages
// of one store and of two stores.
#include <functional>
#include <string>
#include <vector>

#include "RecordingLog.h"
#include "VmExceptionMAPI.h"
#include "VmExceptionText.h"
#include "VmMAPIFixture.h"

namespace {

// Drives the copying of messages through the VmIMessage wrapper and compares what arrives with
// what the source held. The fixture fills one saved source message with plain and named
// properties, two recipients and two attachments, and opens a folder in each of two stores. The
// helpers above it turn recipient and attachment tables into lists of strings, so that whole
// tables compare in one line. Named properties are looked up by name on the message at hand, since
// each store numbers them itself. Failure cases arm a fault by the name of a call, run one copy
// and clear the faults before checking.
const GUID kCopySet = {0x0badcafe, 0x1234, 0x5678, {8, 7, 6, 5, 4, 3, 2, 1}};

// A property name as a store keeps it.
struct PropName {
  GUID set = kCopySet;
  // Decides which of the next two fields counts: MNID_STRING reads name, and the other kind reads
  // id.
  ULONG kind = MNID_STRING;
  LONG id = 0;
  std::u16string name;
};

// The tag a store gives a name (created when new).
ULONG TagOf(IMAPIProp* prop, const PropName& name, ULONG type) {
  // The structure borrows the GUID and the characters of name, so name must outlive the call
  // below. The casts drop const because MAPINAMEID has no const members.
  MAPINAMEID n{};
  n.lpguid = const_cast<GUID*>(&name.set);
  n.ulKind = name.kind;
  if (name.kind == MNID_STRING) n.Kind.lpwstrName = const_cast<LPWSTR>(reinterpret_cast<const WCHAR*>(name.name.c_str()));
  else n.Kind.lID = name.id;
  LPMAPINAMEID names[] = {&n};
  LPSPropTagArray tags = nullptr;
  EXPECT_EQ(S_OK, prop->GetIDsFromNames(1, names, MAPI_CREATE, &tags));
  // GetIDsFromNames answers ids without a property type, so the wanted type is put in here:
  // 0x80050000 with PT_LONG becomes 0x80050003. Without an answer the tag is 0, and the check
  // above has already recorded the failure.
  ULONG tag = tags ? CHANGE_PROP_TYPE(tags->aulPropTag[0], type) : 0;
  VmMAPIModule::Instance().MAPIFreeBuffer(tags);
  return tag;
}

ULONG TagOfName(IMAPIProp* prop, const char16_t* name, ULONG type) {
  PropName n;
  n.name = name;
  return TagOf(prop, n, type);
}

// The name a store has for id 0x8000, created when the store has none yet.
PropName NameOfFirstNamedId(IMAPIProp* prop) {
  // 0x8000 is where the range of named property ids begins, so this asks for the first name a
  // store has given out.
  SizedSPropTagArray(1, ask) = {1, {PROP_TAG(PT_LONG, 0x8000)}};
  LPSPropTagArray asked = reinterpret_cast<LPSPropTagArray>(&ask);
  ULONG count = 0;
  LPMAPINAMEID* names = nullptr;
  PropName result;
  // Only a plain S_OK will do: for an id without a name MAPI answers a success code that is a
  // warning, and the entry is then of no use.
  bool found = prop->GetNamesFromIDs(&asked, nullptr, 0, &count, &names) == S_OK && names && count == 1 && names[0] &&
               names[0]->lpguid;
  if (found) {
    // Set, kind and name are copied out here because the freeing below takes the memory they lie
    // in.
    result.set = *names[0]->lpguid;
    result.kind = names[0]->ulKind;
    if (result.kind == MNID_STRING) result.name = reinterpret_cast<const char16_t*>(names[0]->Kind.lpwstrName);
    else result.id = names[0]->Kind.lID;
  }
  VmMAPIModule::Instance().MAPIFreeBuffer(names);
  if (!found) {
    result.name = u"First in store";
    // With nothing yet at 0x8000 the new name is expected to get that id. Were it to get another,
    // the tests would write to 0x8000 without a name behind it.
    EXPECT_EQ(0x8000u, PROP_ID(TagOf(prop, result, PT_LONG)));
  }
  return result;
}

// The assertion leaves only this helper. A caller goes on after a failed write, though the test is
// marked as failed.
void SetLong(VmIMessage& m, ULONG tag, LONG value) {
  SPropValue v{};
  v.ulPropTag = tag;
  v.Value.l = value;
  ASSERT_EQ(S_OK, VmMAPIModule::Instance().HrSetOneProp(m.GetMAPIProp(), &v));
}

bool GetLong(VmIMessage& m, ULONG tag, LONG& value) {
  VmSPropValue v;
  // A missing property and a failed read both give false and leave value as it was, so callers set
  // it beforehand.
  if (FAILED(VmMAPIModule::Instance().HrGetOneProp(m.GetMAPIProp(), tag, &v)) || !v.IsValid()) return false;
  value = v->Value.l;
  return true;
}

// Gives one column of the recipient table as text, one entry a row. Numbers come as digits too,
// which is why recipient types are compared with "1" or "3".
std::vector<std::string> Recipients(VmIMessage& m, ULONG tag) {
  CComPtr<IMAPITable> table;
  EXPECT_EQ(S_OK, m.p->GetRecipientTable(0, &table));
  return table ? TableColumn(table, tag) : std::vector<std::string>{};
}

// Each attachment as "file name=data".
std::vector<std::string> Attachments(VmIMessage& m) {
  CComPtr<IMAPITable> table;
  EXPECT_EQ(S_OK, m.p->GetAttachmentTable(0, &table));
  std::vector<std::string> out;
  if (!table) return out;
  // Attachments are opened by the number in their row and not by the row's position, since the two
  // need not agree once an attachment has been deleted.
  for (const std::string& num : TableColumn(table, PR_ATTACH_NUM)) {
    CComPtr<IAttach> att;
    EXPECT_EQ(S_OK, m.p->OpenAttach(std::stoul(num), nullptr, MAPI_BEST_ACCESS, &att));
    if (!att) continue;
    VmSPropValue name, data;
    // The results of both reads are left unchecked on purpose of the format: a missing name shows
    // as "?" and missing data as nothing after the "=", so either one fails the comparison in the
    // test.
    VmMAPIModule::Instance().HrGetOneProp(att, PROP_TAG(PT_STRING8, 0x3707), &name);
    VmMAPIModule::Instance().HrGetOneProp(att, PROP_TAG(PT_BINARY, 0x3701), &data);
    std::string text = name.IsValid() ? name->Value.lpszA : "?";
    text += "=";
    // Appended with its length, because the data may hold zero bytes: plan.bin begins with one and
    // would otherwise end before its first character.
    if (data.IsValid()) text.append(reinterpret_cast<char*>(data->Value.bin.lpb), data->Value.bin.cb);
    out.push_back(text);
  }
  return out;
}

ULONG ContentCount(VmIMAPIFolder& folder) {
  CComPtr<IMAPITable> table;
  EXPECT_EQ(S_OK, folder.p->GetContentsTable(0, &table));
  // Stays 0 when the table cannot be had, so an expected count of 0 is backed by the checks on the
  // calls and not by the number alone.
  ULONG count = 0;
  if (table) {
    EXPECT_EQ(S_OK, table->GetRowCount(0, &count));
  }
  return count;
}

// Runs the call and gives the text of an exception of type E, or a fixed phrase when nothing is
// thrown. An exception of another type passes through and fails the test, so E also checks the
// type.
template <class E>
std::string ThrownText(const std::function<void()>& call) {
  try {
    call();
  } catch (const E& e) {
    return e.GetText();
  }
  return "(nothing thrown)";
}

// Property ids from each side of every range boundary, and whether a copy
// takes them.
const struct {
  ULONG id;
  // A change of this flag between neighbours marks a border: 0x5FFF is copied and 0x6000 is not,
  // 0x67FF is not and 0x6800 is again.
  bool copied;
} kRanges[] = {{0x0DFF, true},  {0x0E07, false}, {0x0F00, false}, {0x1000, true},  {0x5FFF, true},
               {0x6000, false}, {0x6700, false}, {0x67FF, false}, {0x6800, true},  {0x7BFF, true},
               {0x7C00, false}, {0x7FFF, false}};

// Gives each test a fresh source message and two fresh folders. The address book, the folders and
// the source are members because the tests go on using them after SetUp.
class MessageCopyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Faults are kept outside the fixture, so one left armed by an earlier test could strike the
    // calls that build the source.
    ClearFaults();
    ASSERT_EQ(S_OK, VmMAPIEnvironment::Session().p->OpenAddressBook(0, nullptr, 0, &addrBook_));
    folder_ = NewTestFolder(VmMAPIEnvironment::Store(), "Copy source");
    // The archive's first named id belongs to a name of its own, so that an
    // unmapped copy of id 0x8000 would land under a wrong name.
    otherFolder_ = NewTestFolder(VmMAPIEnvironment::ArchiveStore(), "Copy target");
    TagOfName(otherFolder_.p, u"Archive's own", PT_LONG);

    source_ = NewMessage(folder_, "Quarterly report", false);
    SetLong(source_, PROP_TAG(PT_LONG, 0x0C17), 1);
    // Each property holds its own id as its value, so a value that lands under a different id is
    // noticed.
    for (const auto& r : kRanges) SetLong(source_, PROP_TAG(PT_LONG, r.id), static_cast<LONG>(r.id));
    // Has to come before the value for 0x8000 is written: it makes sure the id has a name, and by
    // that name the value is looked for on the target.
    firstName_ = NameOfFirstNamedId(source_.p);
    SetLong(source_, PROP_TAG(PT_LONG, 0x8000), 8000);
    for (LONG i = 0; i < 6; ++i)  // a spread of named ids, 0x8005 likely among them
      SetLong(source_, TagOfName(source_.p, (u"Field " + std::u16string(1, u'A' + i)).c_str(), PT_LONG), 100 + i);
    source_.AddOneOffRecip(addrBook_, "Ann Example", "SMTP", "ann@example.org", MAPI_TO);
    source_.AddOneOffRecip(addrBook_, "Bob Example", "SMTP", "bob@example.org", MAPI_CC);
    AddAttachment(source_, "notes.txt", std::string(3000, 'n'));
    // The length is given because the text begins with a zero byte. Built from the bare literal,
    // the string would be empty; with 7 it holds three control bytes and "plan".
    AddAttachment(source_, "plan.bin", std::string("\0\1\2plan", 7));
    // KEEP_OPEN_READWRITE keeps the message usable after saving; the tests copy from this same
    // open object.
    ASSERT_EQ(S_OK, source_.p->SaveChanges(KEEP_OPEN_READWRITE));
  }
  void TearDown() override { ClearFaults(); }

  // What the source carries arrived in the target, named ones by name.
  void ExpectCopied(VmIMessage& target) {
    std::string subject;
    EXPECT_EQ(S_OK, target.GetProp(PR_SUBJECT_A, subject));
    EXPECT_EQ("Quarterly report", subject);
    for (const auto& r : kRanges) {
      LONG value = 0;
      // The value has to match as well. An excluded id for which the target has some value of its
      // own thus still counts as not copied.
      bool arrived = GetLong(target, PROP_TAG(PT_LONG, r.id), value) && value == static_cast<LONG>(r.id);
      EXPECT_EQ(r.copied, arrived) << std::hex << r.id;
    }
    LONG value = 0;
    // An assertion here leaves only this method, so the recipients and attachments below go
    // unchecked after a missing named value.
    ASSERT_TRUE(GetLong(target, TagOf(target.p, firstName_, PT_LONG), value));
    EXPECT_EQ(8000, value);
    for (LONG i = 0; i < 6; ++i) {
      ULONG tag = TagOfName(target.p, (u"Field " + std::u16string(1, u'A' + i)).c_str(), PT_LONG);
      ASSERT_TRUE(GetLong(target, tag, value));
      EXPECT_EQ(100 + i, value);
    }
    EXPECT_EQ((std::vector<std::string>{"Ann Example", "Bob Example"}), Recipients(target, PR_DISPLAY_NAME_A));
    // "1" is MAPI_TO and "2" is MAPI_CC, in the order in which SetUp added the two.
    EXPECT_EQ((std::vector<std::string>{"1", "2"}), Recipients(target, PR_RECIPIENT_TYPE));
    // A one-off entry id carries the name and address in itself and belongs to no store, so it
    // must arrive unchanged even in the archive.
    EXPECT_EQ(Recipients(source_, PR_ENTRYID), Recipients(target, PR_ENTRYID));
    EXPECT_EQ((std::vector<std::string>{"notes.txt=" + std::string(3000, 'n'), "plan.bin=" + std::string("\0\1\2plan", 7)}),
              Attachments(target));
  }

  CComPtr<IAddrBook> addrBook_;
  VmIMAPIFolder folder_, otherFolder_;
  VmIMessage source_;
  // The name behind id 0x8000 in the source's store, found in SetUp and resolved anew on each
  // target.
  PropName firstName_;
};

TEST_F(MessageCopyTest, WholeMessageCopiesWithinAStoreAndToAnotherStore) {
  for (bool otherStore : {false, true}) {
    SCOPED_TRACE(otherStore ? "to the archive store" : "within the store");
    VmIMAPIFolder& into = otherStore ? otherFolder_ : folder_;
    // Starts with another subject, so that finding "Quarterly report" later proves the copy
    // replaced it.
    VmIMessage target = NewMessage(into, "placeholder", false);
    source_.CopyProps(target);
    source_.CopyRecipientsTo(target, true);
    source_.CopyAttachmentsTo(target, true);
    // The entry id read next exists once the message has been saved.
    ASSERT_EQ(S_OK, target.p->SaveChanges(KEEP_OPEN_READWRITE));

    VmSBinary id;
    ASSERT_EQ(S_OK, target.GetProp(PR_ENTRYID, id));
    // The checks run on a message opened afresh by its id, so they see what the store kept and not
    // what the open target still holds in memory.
    VmIMessage reopened;
    ASSERT_EQ(S_OK, into.OpenEntry(id, reopened, MAPI_BEST_ACCESS));
    ASSERT_FALSE(reopened.IsEmpty());
    ExpectCopied(reopened);
    if (otherStore) {
      // Id 0x8000 names something else in the archive: the value went by name.
      LONG value = 0;
      EXPECT_FALSE(GetLong(reopened, PROP_TAG(PT_LONG, 0x8000), value) && value == 8000);
    }
  }
}

// The last argument of both copy calls decides between adding to the target and replacing what it
// has. The target is never saved here: its tables show the changes already.
TEST_F(MessageCopyTest, FlushReplacesTargetContentButAnEmptySourceLeavesItAlone) {
  VmIMessage target = NewMessage(otherFolder_, "target", false);
  target.AddOneOffRecip(addrBook_, "Old Recipient", "SMTP", "old@example.org", MAPI_TO);
  AddAttachment(target, "old.txt", "old");

  VmIMessage bare = NewMessage(folder_, "bare", true);
  // Even with flushing asked for, a source without recipients or attachments must not wipe those
  // of the target.
  bare.CopyRecipientsTo(target, true);
  bare.CopyAttachmentsTo(target, true);
  EXPECT_EQ(std::vector<std::string>{"Old Recipient"}, Recipients(target, PR_DISPLAY_NAME_A));
  EXPECT_EQ(std::vector<std::string>{"old.txt=old"}, Attachments(target));

  source_.CopyRecipientsTo(target, false);
  source_.CopyAttachmentsTo(target, false);
  // Without flushing the copies join what is there: one old entry and two from the source make
  // three. The flushing calls after this bring both lists back to the source's two.
  EXPECT_EQ(3u, Recipients(target, PR_DISPLAY_NAME_A).size());
  EXPECT_EQ(3u, Attachments(target).size());
  source_.CopyRecipientsTo(target, true);
  source_.CopyAttachmentsTo(target, true);
  EXPECT_EQ((std::vector<std::string>{"Ann Example", "Bob Example"}), Recipients(target, PR_DISPLAY_NAME_A));
  EXPECT_EQ(2u, Attachments(target).size());
}

TEST_F(MessageCopyTest, FailuresThrowWithTheStepAndSkippedAttachmentsAreLeftOut) {
  const struct {
    const char* fault;
    HRESULT hr;
    // The same refused SetProps gives a different text for the other store, because there the
    // named properties are set in a step of their own, which meets the fault first.
    bool otherStore;
    const char* text;  // null: no failure
  } cases[] = {
      {"IMessage::SetProps", MAPI_E_COMPUTED, false, nullptr},
      {"IMessage::SetProps", MAPI_E_NO_ACCESS, false, "Failed to set MAPI properties for a target item."},
      {"IMessage::SetProps", MAPI_E_NO_ACCESS, true, "Cannot set named properties on target"},
      {"IMessage::GetPropList", MAPI_E_CALL_FAILED, false, "Failed to get a list of MAPI properties for a source item."},
      {"IMessage::GetRecipientTable", MAPI_E_CALL_FAILED, false, "Cannot get recipient table from the source item."},
      {"HrQueryAllRows", MAPI_E_CALL_FAILED, false, "Error while querying all rows on recipient table."},
      {"IMessage::ModifyRecipients", MAPI_E_NO_ACCESS, false, "Error while modifying recipients on target item."},
      {"IMessage::GetAttachmentTable", MAPI_E_CALL_FAILED, false, "Cannot get an attachment table from the source item."},
      {"IMessage::CreateAttach", MAPI_E_NO_ACCESS, false, "Error while creating attachment in target item."},
      {"IAttach::CopyTo", MAPI_E_CALL_FAILED, false, "Error while copying properties of attachment from source to target"},
      {"IAttach::SaveChanges", MAPI_E_DISK_ERROR, false, "Error while saving an attachment 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.fault) + (c.otherStore ? " (other store)" : ""));
    VmIMessage target = NewMessage(c.otherStore ? otherFolder_ : folder_, "target", false);
    // Armed after the target has been made, so that the fault meets the copy and not the building
    // of the message.
    SetFault(c.fault, c.hr, 1);
    std::string thrown = ThrownText<Error::VmExceptionMAPI>([&] {
      // The name of the faulted call picks the copy to run. HrQueryAllRows is listed by itself
      // since its name holds neither "Recip" nor "Attach", and it would otherwise end up with
      // CopyProps.
      if (std::string(c.fault).find("Recip") != std::string::npos || std::string(c.fault) == "HrQueryAllRows")
        source_.CopyRecipientsTo(target, false);
      else if (std::string(c.fault).find("Attach") != std::string::npos)
        source_.CopyAttachmentsTo(target, false);
      else
        source_.CopyProps(target);
    });
    ClearFaults();
    // MAPI_E_COMPUTED from SetProps is the one case without a text: the copy is expected to take
    // it as success.
    if (!c.text) {
      EXPECT_EQ("(nothing thrown)", thrown);
    } else {
      // Position 0 means the message begins with the step's text; whatever follows it is left open
      // and shown on failure.
      EXPECT_EQ(0u, thrown.find(c.text)) << thrown;
    }
  }

  // The names of the source could not be mapped on the target.
  VmIMessage target = NewMessage(otherFolder_, "target", false);
  SetFault("IMessage::GetIDsFromNames", MAPI_E_NO_ACCESS, 1);
  // This failure comes as a VmExceptionText, unlike the cases above. With the other type as
  // template argument the exception would escape ThrownText.
  EXPECT_EQ("GetIDsFromNames failed.", ThrownText<Error::VmExceptionText>([&] { source_.CopyProps(target); }));
  ClearFaults();

  // An attachment that cannot be opened is left out and reported to the log
  // handed over; the others go across.
  Testing::CRecordingLog log;
  // The fault meets the first opening only, so row 0, notes.txt, fails and row 1, plan.bin, opens
  // as usual.
  SetFault("IMessage::OpenAttach", MAPI_E_NOT_FOUND, 1);
  source_.CopyAttachmentsTo(target, false, &log);
  ClearFaults();
  EXPECT_EQ(std::vector<std::string>{"plan.bin=" + std::string("\0\1\2plan", 7)}, Attachments(target));
  // Compares the whole list, so a second entry would fail as well. The number is MAPI_E_NOT_FOUND,
  // the code of the armed fault, in hexadecimal.
  EXPECT_EQ(std::vector<std::string>{"VmIMessage::CopyAttachmentsTo - attachment row 0 skipped: cannot be opened "
                                     "(0x8004010F)"},
            log.Errors());
}

TEST_F(MessageCopyTest, CopyToFolderCopiesOrMovesAcrossFoldersAndStores) {
  for (bool sessionForm : {false, true})
    for (bool move : {false, true})
      for (bool otherStore : {false, true}) {
        SCOPED_TRACE(std::string(sessionForm ? "session form" : "folder form") + (move ? ", move" : ", copy") +
                     (otherStore ? ", other store" : ""));
        // New folders in each of the eight rounds, so the counts below start from zero.
        VmIMAPIFolder from = NewTestFolder(VmMAPIEnvironment::Store(), "From");
        VmIMAPIFolder to = NewTestFolder(otherStore ? VmMAPIEnvironment::ArchiveStore() : VmMAPIEnvironment::Store(), "To");
        VmIMessage m = NewMessage(from, "Travelling item", true);
        // The session form is given no source folder and has to find it through the message's
        // parent entry id. The folder form is handed it.
        HRESULT hr = sessionForm ? m.CopyToFolder(VmMAPIEnvironment::Session().p, to.p, move)
                                 : m.CopyToFolder(from.p, to.p, move);
        EXPECT_EQ(S_OK, hr);
        EXPECT_EQ(move ? 0u : 1u, ContentCount(from));
        EXPECT_EQ(1u, ContentCount(to));
      }

  VmIMAPIFolder from = NewTestFolder(VmMAPIEnvironment::Store(), "From");
  VmIMAPIFolder to = NewTestFolder(VmMAPIEnvironment::Store(), "To");
  // A copy that fails is answered, not thrown.
  VmIMessage m = NewMessage(from, "Stays", true);
  SetFault("IMAPIFolder::CopyMessages", MAPI_E_DISK_ERROR, 1);
  // The code of the failed call comes back unchanged, and the count after it shows that a move
  // which fails leaves the item where it was.
  EXPECT_EQ(MAPI_E_DISK_ERROR, m.CopyToFolder(from.p, to.p, true));
  ClearFaults();
  EXPECT_EQ(1u, ContentCount(from));

  // A message never saved has no entry id to copy by; an empty holder none at all.
  VmIMessage unsaved = NewMessage(from, "Unsaved", false);
  EXPECT_EQ(0u, ThrownText<Error::VmExceptionMAPI>([&] { unsaved.CopyToFolder(from.p, to.p, false); })
                    .find("Failed to obtain EntryID from message object."));
  VmIMessage empty;
  // The session form asks for the parent's id first, so an empty holder fails with a different
  // text than the unsaved message did.
  EXPECT_EQ(0u, ThrownText<Error::VmExceptionMAPI>([&] {
              empty.CopyToFolder(VmMAPIEnvironment::Session().p, to.p, false);
            }).find("Failed to obtain parent EntryID from message object."));
  // Covers the three failed calls together: none of them left an item behind.
  EXPECT_EQ(0u, ContentCount(to));
}

TEST_F(MessageCopyTest, OneOffRecipientsAndUnreceivedTest) {
  VmIMessage draft = NewMessage(folder_, "Draft", false);
  // A new draft has no sign of receipt, yet the answer is false because it has no recipients
  // either.
  EXPECT_FALSE(draft.IsUnreceivedWithRecipients());
  // Without an address book the call neither throws nor adds a row, as the next line shows.
  draft.AddOneOffRecip(nullptr, "Nobody", "SMTP", "nobody@example.org", MAPI_TO);
  EXPECT_FALSE(draft.IsUnreceivedWithRecipients());
  draft.AddOneOffRecip(addrBook_, "Carol Example", "SMTP", "carol@example.org", MAPI_BCC);
  EXPECT_EQ(std::vector<std::string>{"Carol Example"}, Recipients(draft, PR_DISPLAY_NAME_A));
  EXPECT_EQ(std::vector<std::string>{"SMTP"}, Recipients(draft, PR_ADDRTYPE_A));
  // "3" is MAPI_BCC.
  EXPECT_EQ(std::vector<std::string>{"3"}, Recipients(draft, PR_RECIPIENT_TYPE));
  EXPECT_FALSE(Recipients(draft, PR_ENTRYID).at(0).empty());
  EXPECT_TRUE(draft.IsUnreceivedWithRecipients());
  EXPECT_FALSE(VmIMessage().IsUnreceivedWithRecipients());

  // Any trace of a receipt makes it a received item.
  const ULONG receipts[] = {PR_TRANSPORT_MESSAGE_HEADERS_A, PR_RECEIVED_BY_ADDRTYPE_A, PR_RECEIVED_BY_EMAIL_ADDRESS_A};
  for (ULONG tag : receipts) {
    // A new message in each round, so that a single trace of receipt is tested at a time.
    VmIMessage received = NewMessage(folder_, "Received", false);
    received.AddOneOffRecip(addrBook_, "Dan", "SMTP", "dan@example.org", MAPI_TO);
    ASSERT_EQ(S_OK, received.SetProp(tag, "x"));
    EXPECT_FALSE(received.IsUnreceivedWithRecipients()) << std::hex << tag;
    // An empty text counts as no trace, so the same message passes as unreceived again.
    ASSERT_EQ(S_OK, received.SetProp(tag, ""));
    EXPECT_TRUE(received.IsUnreceivedWithRecipients()) << std::hex << tag;
  }

  for (const auto& c : {std::make_pair("IAddrBook::CreateOneOff", "Failed to create one-off recipient."),
                        std::make_pair("IMessage::ModifyRecipients",
                                       "Failed to add one-off recipient. Failed to modify recipient list.")}) {
    SetFault(c.first, MAPI_E_CALL_FAILED, 1);
    EXPECT_EQ(0u, ThrownText<Error::VmExceptionMAPI>([&] {
                draft.AddOneOffRecip(addrBook_, "Eve", "SMTP", "eve@example.org", MAPI_TO);
              }).find(c.second));
    ClearFaults();
  }
  // Carol is still the only recipient: neither failure left Eve half added.
  EXPECT_EQ(1u, Recipients(draft, PR_DISPLAY_NAME_A).size());
}

}  // namespace
