// Typed property access, opening by entry id, the table walker and the
// table-notification sink.
#include <vector>

#include "CMAPITableWalker.h"
#include "VmExceptionMAPI.h"
#include "VmMAPIEventSinkOnTableT.h"
#include "VmMAPIFixture.h"

namespace {

// Each typed GetProp overload converts only from property types that suit its out variable. The
// out variables start with values the property cannot hold, or that are easy to recognise, so a
// read that reports success without writing would show.
TEST(PropsTest, TypedReadsAndWrites) {
  VmIMAPIFolder folder = NewTestFolder(VmMAPIEnvironment::Store(), "Props");
  VmIMessage m = NewMessage(folder, "Hello");
  std::string text;
  EXPECT_EQ(S_OK, m.GetProp(PR_SUBJECT_A, text));
  EXPECT_EQ("Hello", text);

  // The property is written as UTF-16 and read back through the std::string overload, which
  // returns UTF-8: U+00FC becomes C3 BC and U+00DF becomes C3 9F.
  SPropValue wide{};
  wide.ulPropTag = PROP_TAG(PT_UNICODE, 0x1000);  // the body
  wide.Value.lpszW = const_cast<LPWSTR>(u"Gr\u00FC\u00DFe");
  ASSERT_EQ(S_OK, VmMAPIModule::Instance().HrSetOneProp(m.GetMAPIProp(), &wide));
  EXPECT_EQ(S_OK, m.GetProp(PROP_TAG(PT_UNICODE, 0x1000), text));
  // The literal is split before the e because a hex escape takes every hex digit that follows, and
  // \x9Fe would be one oversized character.
  EXPECT_EQ("Gr\xC3\xBC\xC3\x9F" "e", text);
  VmSPropValue held;
  // This overload hands back the raw property value in the holder as well as the converted text.
  EXPECT_EQ(S_OK, m.GetProp(PROP_TAG(PT_UNICODE, 0x1000), held, text));
  EXPECT_TRUE(held.IsValid());

  text = "kept";
  EXPECT_EQ(E_FAIL, m.GetProp(PR_MESSAGE_FLAGS, text));  // a number is not text
  LONG flags = -1;
  EXPECT_EQ(S_OK, m.GetProp(PR_MESSAGE_FLAGS, flags));
  EXPECT_NE(-1, flags);
  FILETIME modified{};
  EXPECT_EQ(S_OK, m.GetProp(PR_LAST_MODIFICATION_TIME, modified));
  // The high half counts units of 2^32 times 100 ns, about 429 seconds, since 1601, so any
  // present-day time makes it nonzero.
  EXPECT_NE(0u, modified.dwHighDateTime);

  // The preset bytes must survive the failed read, so a caller can put a default in the variable
  // before asking.
  VmSBinary missing("0102");
  EXPECT_EQ(MAPI_E_NOT_FOUND, m.GetProp(PROP_TAG(PT_BINARY, 0x3FF0), missing));
  EXPECT_EQ("0102", missing.ToHexString());
  // Starts as true, so the false below must come from the property; the new folder has no
  // subfolders.
  bool sub = true;
  EXPECT_EQ(S_OK, folder.GetProp(PR_SUBFOLDERS, sub));
  EXPECT_FALSE(sub);

  // Copies share the object; the original outlives a destroyed copy.
  { VmIMessage copy(m); }
  EXPECT_EQ(S_OK, m.GetProp(PR_SUBJECT_A, text));
}

// The type of the out holder decides what may come back. An object of another kind gives S_OK with
// an empty holder, so callers have to test IsEmpty() as well as the result code.
TEST(PropsTest, OpenEntryAsksForTheOutKind) {
  VmIMAPIFolder folder = NewTestFolder(VmMAPIEnvironment::Store(), "Open");
  VmIMessage m = NewMessage(folder, "Item");
  VmSBinary id;
  ASSERT_EQ(S_OK, m.GetProp(PR_ENTRYID, id));
  VmIMAPIFolder notAFolder;
  EXPECT_EQ(S_OK, folder.OpenEntry(id, notAFolder, MAPI_BEST_ACCESS));
  EXPECT_TRUE(notAFolder.IsEmpty());
  VmIMessage again;
  EXPECT_EQ(S_OK, folder.OpenEntry(id, again, MAPI_BEST_ACCESS));
  EXPECT_FALSE(again.IsEmpty());
  // When the open itself fails, the holder keeps the message from the earlier successful call
  // instead of being emptied.
  VmSBinary bogus("00000000DEADBEEF");
  EXPECT_TRUE(FAILED(folder.OpenEntry(bogus, again, MAPI_BEST_ACCESS)));
  EXPECT_FALSE(again.IsEmpty());  // left as it was
}

// Records what the base walker delivers: one subject for each row and a count of end calls.
// Proceed() drives both callbacks.
class SubjectWalker : public CMAPITableWalker {
 public:
  SubjectWalker(const CMAPITagsArray& cols, IMAPITable* table, const VmIMAPIFolder& folder, int batch, int stopAt)
      : CMAPITableWalker(cols, table, folder, batch), stopAt_(stopAt) {}
  // Returning false stops the walk. The size is compared after the push, so stopAt 3 ends the walk
  // with three subjects stored, while -1 never equals a size and lets it run to the end.
  bool OnRow(LPSRow row) override {
    VmSRow r(*row);
    LPSPropValue subject = r.FindProp(PR_SUBJECT_A);
    // A row without a subject is stored as an empty string, so the number of subjects stays equal
    // to the number of rows seen.
    subjects.push_back(subject ? subject->Value.lpszA : "");
    return static_cast<int>(subjects.size()) != stopAt_;
  }
  void OnEnd() override { ++ends; }
  // Reads the base class's own column list, which holds the tags after named properties have been
  // given their ids.
  ULONG ResolvedTag(size_t i) const { return m_columns[i].GetTag(); }
  std::vector<std::string> subjects;
  int ends = 0;

 private:
  int stopAt_;
};

TEST(TableWalkerTest, WalksAllRowsInBatchesAndStopsWhenAsked) {
  VmIMAPIFolder folder = NewTestFolder(VmMAPIEnvironment::Store(), "Walk");
  // With a batch size of 100 these rows split into 100, 100 and 50, so the walk has to carry on
  // over full batches and also handle a short last one.
  for (int i = 0; i < 250; ++i) NewMessage(folder, "Item " + std::to_string(i));
  // The third column is known only by its property set and name. It has no usable id until it is
  // resolved against a MAPI object.
  CPropTag entry(PR_ENTRYID), subject(PR_SUBJECT_A), named(PS_PUBLIC_STRINGS, u"WalkerTag", PT_STRING8);
  CMAPITagsArray cols(3, &entry, &subject, &named);

  CComPtr<IMAPITable> table;
  ASSERT_EQ(S_OK, folder.p->GetContentsTable(0, &table));
  CRefCountPtr<SubjectWalker> all(new SubjectWalker(cols, table, folder, 100, -1));
  // This runs before Proceed(), so the constructor has already resolved the name. MAPI keeps ids
  // from 0x8000 up for named properties.
  EXPECT_GE(PROP_ID(all->ResolvedTag(2)), 0x8000u);  // named column resolved (created)
  EXPECT_EQ(PT_STRING8, PROP_TYPE(all->ResolvedTag(2)));
  all->Proceed();
  EXPECT_EQ(250u, all->subjects.size());
  EXPECT_EQ(1, all->ends);

  // The table was just read to its end, so three subjects here show that a new walk does not
  // depend on where the last one left the cursor. OnEnd still comes once when OnRow stops the
  // walk.
  CRefCountPtr<SubjectWalker> three(new SubjectWalker(cols, table, folder, 100, 3));
  three->Proceed();
  EXPECT_EQ(3u, three->subjects.size());
  EXPECT_EQ(1, three->ends);

  CComPtr<IMAPITable> emptyTable;
  VmIMAPIFolder empty = NewTestFolder(VmMAPIEnvironment::Store(), "WalkEmpty");
  ASSERT_EQ(S_OK, empty.p->GetContentsTable(0, &emptyTable));
  // A table without rows still gets its single OnEnd call, so clean-up placed there runs in this
  // case too.
  CRefCountPtr<SubjectWalker> none(new SubjectWalker(cols, emptyTable, empty, 100, -1));
  none->Proceed();
  EXPECT_TRUE(none->subjects.empty());
  EXPECT_EQ(1, none->ends);

  // A failing row query must surface as an exception; otherwise a broken walk would look like a
  // short table.
  SetFault("IMAPITable::QueryRows", MAPI_E_CALL_FAILED, 1);
  try {
    CRefCountPtr<SubjectWalker>(new SubjectWalker(cols, table, folder, 100, -1))->Proceed();
    FAIL() << "query failure went unnoticed";
  } catch (const Error::VmExceptionMAPI& e) {
    EXPECT_NE(std::string::npos, e.GetText().find("Table walker failed to query rows the table."));
  }
  ClearFaults();
}

// Turns each callback into a line of text. The keys map ties a row's instance key to its entry id,
// because a delete callback brings only the key.
class RecordingSink : public VmMAPIEventSinkOnTable {
 public:
  using VmMAPIEventSinkOnTable::VmMAPIEventSinkOnTableT;
  void OnRowAdded(VmIMessage item, VmSBinary key, VmSBinary id) override {
    std::string s;
    item.GetProp(PR_SUBJECT_A, s);
    events.push_back("added " + s);
    keys[key.ToHexString()] = id.ToHexString();
  }
  void OnRowModified(VmIMessage item, VmSBinary, VmSBinary) override {
    std::string s;
    item.GetProp(PR_SUBJECT_A, s);
    events.push_back("modified " + s);
  }
  // Looking up a key that was never added yields an empty string, so the event then reads "deleted
  // " with nothing after it.
  void OnRowDeleted(VmSBinary key) override { events.push_back("deleted " + keys[key.ToHexString()]); }
  void OnTableReloaded() override { events.push_back("reloaded"); }
  std::vector<std::string> events;
  std::map<std::string, std::string> keys;
};

TEST(TableSinkTest, NotificationsReachTheSinkWhenThisThreadPumps) {
  VmIMAPIFolder folder = NewTestFolder(VmMAPIEnvironment::Store(), "Sink");
  CRefCountPtr<RecordingSink> sink(new RecordingSink(folder));
  sink->Advise();
  // If the first connection stayed alive, the new message would be reported twice and the
  // comparison with a single event below would fail.
  sink->Advise();  // advised again: the first connection goes first
  EXPECT_TRUE(sink->IsAdvised());

  VmIMessage m = NewMessage(folder, "First");
  Pump();
  ASSERT_EQ(std::vector<std::string>{"added First"}, sink->events);

  m.SetProp(PR_SUBJECT_A, "Changed");
  // The changed subject reaches the table only once it is saved. KEEP_OPEN_READWRITE leaves the
  // message usable for the GetProp that follows.
  m.p->SaveChanges(KEEP_OPEN_READWRITE);
  Pump();
  ASSERT_EQ(2u, sink->events.size());
  EXPECT_EQ("modified Changed", sink->events[1]);

  VmSBinary id;
  m.GetProp(PR_ENTRYID, id);
  folder.DeleteMessage(id);
  Pump();
  ASSERT_EQ(3u, sink->events.size());
  // The id comes from the map filled by OnRowAdded, so this also proves that the add and the
  // delete carried the same instance key.
  EXPECT_EQ("deleted " + id.ToHexString(), sink->events[2]);

  sink->Unadvise();
  NewMessage(folder, "Unheard");
  Pump();
  EXPECT_EQ(3u, sink->events.size());
}

// Calls OnTableNotify directly with hand-made notifications, so neither Advise nor Pump is
// involved and the content of each batch is exact.
TEST(TableSinkTest, BatchHandlingOfUninterestingAndUnopenableRows) {
  VmIMAPIFolder folder = NewTestFolder(VmMAPIEnvironment::Store(), "Batch");
  VmIMessage m = NewMessage(folder, "Known");
  VmSBinary good;
  m.GetProp(PR_ENTRYID, good);
  VmSBinary bad("00000000DEADBEEF");
  RecordingSink sink(folder);

  // The instance key's bytes stay zeroed, so its hex text is empty. The row only points at the
  // given entry, which must therefore outlive the notification.
  auto note = [](ULONG event, SPropValue* entry) {
    NOTIFICATION n{};
    n.ulEventType = fnevTableModified;
    n.info.tab.ulTableEvent = event;
    n.info.tab.propIndex.ulPropTag = PR_INSTANCE_KEY;
    n.info.tab.row.cValues = entry ? 1 : 0;
    n.info.tab.row.lpProps = entry;
    return n;
  };
  SPropValue goodId{PR_ENTRYID, 0, {}}, badId{PR_ENTRYID, 0, {}};
  // Copies a length and a pointer; the bytes still belong to good and bad.
  goodId.Value.bin = good;
  badId.Value.bin = bad;

  NOTIFICATION sorted[] = {note(TABLE_SORT_DONE, nullptr), note(TABLE_ROW_DELETED, nullptr),
                           note(TABLE_ROW_ADDED, &goodId)};
  // The sort notice produces no event but is counted. The delete has an unknown key, and the added
  // row opens the real message, giving two events for three notifications.
  EXPECT_EQ(3u, sink.OnTableNotify(3, sorted));
  EXPECT_EQ((std::vector<std::string>{"deleted ", "added Known"}), sink.events);

  sink.events.clear();
  NOTIFICATION modified[] = {note(TABLE_ROW_MODIFIED, &badId), note(TABLE_RELOAD, nullptr)};
  // A modified row that cannot be opened is passed over without an event, and the reload after it
  // is still delivered.
  EXPECT_EQ(2u, sink.OnTableNotify(2, modified));
  EXPECT_EQ(std::vector<std::string>{"reloaded"}, sink.events);

  sink.events.clear();
  NOTIFICATION added[] = {note(TABLE_ROW_ADDED, &badId), note(TABLE_CHANGED, nullptr)};
  // An added row that cannot be opened leads to a result of 0, unlike the modified row above,
  // whose batch returned its full count.
  EXPECT_EQ(0u, sink.OnTableNotify(2, added));
  EXPECT_TRUE(sink.events.empty());
  goodId.Value.bin = SBinary{0, nullptr};
  badId.Value.bin = SBinary{0, nullptr};
}

}  // namespace
