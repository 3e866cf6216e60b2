// AppointmentItem, Recipients, Recipient, AddressEntry, UserProperties and
// UserProperty.
#include "Objects.h"

#include <algorithm>
#include <cstring>

namespace Platform::Outlook {

namespace {
// The recipient columns the object model reads and writes back whole.
const ULONG kRecipColumns[] = {PR_ROWID,           PR_DISPLAY_NAME_W, PR_ADDRTYPE_W,     PR_EMAIL_ADDRESS_W,
                               PR_SMTP_ADDRESS_W,  PR_RECIPIENT_TYPE, PR_ENTRYID,        kPrRecipientFlags,
                               kPrRecipientTrackStatus, PR_DISPLAY_TYPE, PR_OBJECT_TYPE};
// The same count sizes the array in RecipColumns, so a column added to the list above needs no
// second edit.
constexpr ULONG kRecipColumnCount = sizeof(kRecipColumns) / sizeof(kRecipColumns[0]);

// Has the layout of MAPI's SPropTagArray, a count followed by the tags, but with room for the full
// list. QueryRecipients casts it to LPSPropTagArray, so the two fields must keep this order and
// nothing may come before them.
struct RecipColumns {
  ULONG cValues = kRecipColumnCount;
  ULONG aulPropTag[kRecipColumnCount];
  RecipColumns() { std::memcpy(aulPropTag, kRecipColumns, sizeof(kRecipColumns)); }
};

// Reads the whole recipient table in one go, limited to the columns above. On success the caller
// owns the row set and must release it with FreeProws; the early return leaves the pointer null,
// which is why callers test it before freeing.
HRESULT QueryRecipients(IMessage* msg, LPSRowSet* rows) {
  *rows = nullptr;
  LPMAPITABLE table = nullptr;
  HRESULT hr = msg->GetRecipientTable(MAPI_UNICODE, &table);
  if (FAILED(hr)) return hr;
  RecipColumns cols;
  // With no restriction, no sort order and a row limit of 0, the table is returned complete.
  hr = HrQueryAllRows(table, (LPSPropTagArray)&cols, nullptr, nullptr, 0, rows);
  table->Release();
  return hr;
}

// Gives -1 when the row carries no row id.
LONG RowIdOf(const SRow& row) {
  const SPropValue* p = PpropFindProp(row.lpProps, row.cValues, PR_ROWID);
  return p ? p->Value.l : -1;
}

std::u16string RowText(const SRow& row, ULONG tag) {
  // PpropFindProp compares the full tag, type included. A column the table reports as PT_ERROR is
  // therefore not found and reads as empty text, the same as a null string.
  const SPropValue* p = PpropFindProp(row.lpProps, row.cValues, tag);
  return p && p->Value.lpszW ? std::u16string((const char16_t*)p->Value.lpszW) : std::u16string();
}

std::u16string EntryIdText(IMAPIProp* obj) {
  auto eid = ReadBinary(obj, PR_ENTRYID);
  if (!eid) return u"";
  std::string hex = HexOf(*eid);
  // Hex digits are plain ASCII, so widening them one character at a time is exact. An object
  // without an entry id, such as one not yet saved, gives empty text.
  return std::u16string(hex.begin(), hex.end());
}
}  // namespace

// ---------------------------------------------------------------- AppointmentItem
AppointmentObj::AppointmentObj(NameSpaceObj* ns, IMessage* message, bool isNew)
    : ns_(ns), msg_(message), isNew_(isNew) {
  // The message gets no AddRef here although the destructor releases it, so the object takes over
  // the caller's reference. The namespace is shared and gets a reference of its own.
  ns_->AddRef();
}

AppointmentObj::AppointmentObj(NameSpaceObj* ns, AppointmentObj* master, LONG origDay, IAttach* attach,
                               IMessage* message, bool stored)
    : ns_(ns), msg_(message), isNew_(!stored), master_(master), origDay_(origDay), attach_(attach),
      stored_(stored) {
  // Message and attachment references are taken over as they come, while namespace and master are
  // counted here. Holding the master keeps the series object alive for as long as one of its
  // occurrences is in use.
  ns_->AddRef();
  master_->AddRef();
}

AppointmentObj::~AppointmentObj() {
  // Goes from the inside out: the occurrence's message, then the attachment, then the master.
  msg_->Release();
  if (attach_) attach_->Release();
  if (master_) master_->Release();
  ns_->Release();
}

// Named properties have no fixed tag, so the id is mapped on this message and joined with the
// wanted type. The common flag chooses the property set; a lid looked up in the wrong set names a
// different property.
ULONG AppointmentObj::Tag(LONG lid, ULONG type, bool common) {
  return NamedTag(msg_, common ? PSETID_Common : PSETID_Appointment, lid, type);
}

DATE AppointmentObj::StartDate() {
  auto t = ReadTime(msg_, Tag(Lid::kStartWhole, PT_SYSTIME));
  return t ? UtcToLocalDate(*t) : kNoDate;
}

DATE AppointmentObj::EndDate() {
  auto t = ReadTime(msg_, Tag(Lid::kEndWhole, PT_SYSTIME));
  // An item without an end counts as ending when it starts, so its length is 0. With neither time
  // stored, this is kNoDate too.
  return t ? UtcToLocalDate(*t) : StartDate();
}

HRESULT AppointmentObj::SetStartEnd(DATE start, DATE end) {
  FILETIME s{}, e{};
  // Both dates are converted before either is written, so a date that does not fit leaves the
  // stored times as they were.
  if (!LocalDateToUtc(start, s) || !LocalDateToUtc(end, e)) return DISP_E_OVERFLOW;
  HRESULT hr = WriteTime(msg_, Tag(Lid::kStartWhole, PT_SYSTIME), s);
  if (SUCCEEDED(hr)) hr = WriteTime(msg_, Tag(Lid::kEndWhole, PT_SYSTIME), e);
  return hr;
}

const std::vector<Member>& AppointmentObj::Members() const {
  // The position in this list is the member's dispatch id: EntryID is 1, LastModificationTime is
  // 2. Inserting a line in the middle shifts the ids after it, which matters to a client that
  // holds on to them. The names must match the comparisons in Call letter for letter, since Invoke
  // passes them on in this spelling.
  static const std::vector<Member> m = {
      {u"EntryID", kGet},
      {u"LastModificationTime", kGet},
      {u"CreationTime", kGet},
      {u"Subject", kGet | kPut},
      {u"Body", kGet | kPut},
      {u"Location", kGet | kPut},
      {u"Start", kGet | kPut},
      {u"End", kGet | kPut},
      {u"AllDayEvent", kGet | kPut},
      {u"Duration", kGet | kPut},
      {u"BusyStatus", kGet | kPut},
      {u"ResponseStatus", kGet | kPut},
      {u"MeetingStatus", kGet | kPut},
      {u"Sensitivity", kGet | kPut},
      {u"ReminderSet", kGet | kPut},
      {u"ReminderMinutesBeforeStart", kGet | kPut},
      {u"IsRecurring", kGet},
      {u"MessageClass", kGet | kPut},
      {u"Recipients", kGet},
      {u"UserProperties", kGet},
      {u"GetRecurrencePattern", kMethod},
      {u"ClearRecurrencePattern", kMethod},
      {u"Save", kMethod},
      {u"Delete", kMethod},
      {u"MAPIOBJECT", kGet | kPut},
  };
  return m;
}

// Serves each member by name. Invoke has already checked the kind against the Members list, so the
// branches for read-only members do not test it again. Puts change the open message; the changes
// reach the store with Save.
HRESULT AppointmentObj::Call(const std::u16string& name, unsigned kind, const Args& args, VARIANT* result) {
  // Clients may still hold the object after Delete has succeeded, so this test comes before
  // anything touches the message.
  if (deleted_) return Raise(MAPI_E_OBJECT_DELETED, u"The item has been deleted.");
  const bool put = kind == kPut;
  HRESULT hr = S_OK;
  auto textMember = [&](ULONG tag) -> HRESULT {
    if (!put) {
      SetText(result, ReadText(msg_, tag).value_or(u""));
      return S_OK;
    }
    std::u16string v;
    if (!args.PutText(v)) return DISP_E_TYPEMISMATCH;
    return WriteText(msg_, tag, v);
  };
  // The default answers for a property the message does not carry. It is not written back, so
  // reading leaves the item unchanged.
  auto longMember = [&](ULONG tag, LONG def) -> HRESULT {
    if (!put) {
      SetLong(result, ReadLong(msg_, tag).value_or(def));
      return S_OK;
    }
    LONG v = 0;
    if (!args.PutLong(v)) return DISP_E_TYPEMISMATCH;
    return WriteLong(msg_, tag, v);
  };
  auto boolMember = [&](ULONG tag, bool def) -> HRESULT {
    if (!put) {
      SetBool(result, ReadBool(msg_, tag).value_or(def));
      return S_OK;
    }
    bool v = false;
    if (!args.PutBool(v)) return DISP_E_TYPEMISMATCH;
    return WriteBool(msg_, tag, v);
  };

  if (name == u"EntryID") {
    // An occurrence answers its series' id, as the object model does.
    SetText(result, EntryIdText(master_ ? master_->msg_ : msg_));
  } else if (name == u"LastModificationTime" || name == u"CreationTime") {
    // Both times are set by the store, so an item that was not saved yet may have neither and
    // answers kNoDate.
    auto t = ReadTime(msg_, name == u"CreationTime" ? PR_CREATION_TIME : PR_LAST_MODIFICATION_TIME);
    SetDate(result, t ? UtcToLocalDate(*t) : kNoDate);
  } else if (name == u"Subject") {
    hr = textMember(PR_SUBJECT_W);
  } else if (name == u"Body") {
    hr = textMember(PR_BODY_W);
  } else if (name == u"Location") {
    hr = textMember(Tag(Lid::kLocation, PT_UNICODE));
  } else if (name == u"MessageClass") {
    hr = textMember(PR_MESSAGE_CLASS_W);
  } else if (name == u"Start" || name == u"End") {
    if (!put) {
      SetDate(result, name == u"Start" ? StartDate() : EndDate());
      return S_OK;
    }
    DATE v = 0;
    if (!args.PutDate(v)) return DISP_E_TYPEMISMATCH;
    if (name == u"Start") {
      // Moving the start keeps the duration.
      DATE s = StartDate(), e = EndDate();
      // An item from 9:00 to 10:00 moved to 14:00 ends at 15:00. Dates count in days, so 30.0 /
      // 1440.0 is half an hour, used when there is no start to measure from or the end lies before
      // it.
      double len = (s == kNoDate || e < s) ? 30.0 / 1440.0 : e - s;
      hr = SetStartEnd(v, v + len);
    } else {
      DATE s = StartDate();
      // An end equal to the start is allowed and gives a length of 0. With no start stored there
      // is nothing to compare with, so the end is taken as it is.
      if (s != kNoDate && v < s) return Raise(E_INVALIDARG, u"The end must not come before the start.");
      FILETIME e{};
      if (!LocalDateToUtc(v, e)) return DISP_E_OVERFLOW;
      hr = WriteTime(msg_, Tag(Lid::kEndWhole, PT_SYSTIME), e);
    }
  } else if (name == u"Duration") {
    if (!put) {
      DATE s = StartDate(), e = EndDate();
      // Adding 0.5 rounds to the nearest minute. Half an hour held as a fraction of a day may come
      // back as 29.9999 minutes, which would otherwise be cut to 29.
      SetLong(result, s == kNoDate ? 0 : LONG((e - s) * 1440.0 + 0.5));
      return S_OK;
    }
    LONG minutes = 0;
    if (!args.PutLong(minutes) || minutes < 0) return DISP_E_TYPEMISMATCH;
    DATE s = StartDate();
    if (s == kNoDate) return Raise(E_FAIL, u"The item has no start.");
    // Setting 90 minutes adds 90 / 1440 = 0.0625 days to the start. The start itself is written
    // again with its own value.
    hr = SetStartEnd(s, s + minutes / 1440.0);
  } else if (name == u"AllDayEvent") {
    hr = boolMember(Tag(Lid::kSubType, PT_BOOLEAN), false);
  } else if (name == u"BusyStatus") {
    hr = longMember(Tag(Lid::kBusyStatus, PT_LONG), 2);
  } else if (name == u"ResponseStatus") {
    hr = longMember(Tag(Lid::kResponseStatus, PT_LONG), 0);
  } else if (name == u"MeetingStatus") {
    hr = longMember(Tag(Lid::kStateFlags, PT_LONG), 0);
  } else if (name == u"Sensitivity") {
    hr = longMember(kPrSensitivity, 0);
  } else if (name == u"ReminderSet") {
    hr = boolMember(Tag(Lid::kReminderSet, PT_BOOLEAN, true), false);
  } else if (name == u"ReminderMinutesBeforeStart") {
    hr = longMember(Tag(Lid::kReminderDelta, PT_LONG, true), 15);
  } else if (name == u"IsRecurring") {
    SetBool(result, Pattern() != nullptr);
  } else if (name == u"Recipients") {
    SetObject(result, new RecipientsObj(this));
  } else if (name == u"UserProperties") {
    SetObject(result, new UserPropertiesObj(this));
  } else if (name == u"GetRecurrencePattern") {
    if (master_) return Raise(E_FAIL, u"An occurrence has no recurrence pattern of its own.");
    // A single item becomes recurring here: when no pattern exists yet, MakePattern is asked to
    // build one, and the PatternObj then works on the item's own pattern.
    if (!Pattern() && !MakePattern()) return Raise(E_FAIL, u"The item has no start to build a pattern on.");
    SetObject(result, new PatternObj(this));
  } else if (name == u"ClearRecurrencePattern") {
    if (master_) return Raise(E_FAIL, u"An occurrence has no recurrence pattern of its own.");
    // The occurrences go whatever the pattern reads as: a series whose
    // flag could not be read must not keep them beside a new pattern.
    hr = RemoveAllExceptions();
    if (FAILED(hr)) return Raise(hr, u"The exceptions could not be removed.");
    if (Pattern()) {
      // The pattern in memory must go together with the stored one. Save asks Pattern() and writes
      // back what it finds, so a leftover would make the item recur again.
      pattern_.reset();
      DeleteProp(msg_, Tag(Lid::kRecur, PT_BINARY));
      hr = WriteBool(msg_, Tag(Lid::kRecurring, PT_BOOLEAN), false);
    }
  } else if (name == u"Save") {
    hr = Save();
    // Save has already raised an error with its own text. Raising again would replace that text
    // with the general one below.
    if (hr == DISP_E_EXCEPTION) return hr;
    if (FAILED(hr)) return Raise(hr, u"The item could not be saved.");
  } else if (name == u"Delete") {
    hr = Delete();
    if (FAILED(hr)) return Raise(hr, u"The item could not be deleted.");
  } else if (name == u"MAPIOBJECT") {
    // The member is listed as writable, so a put arrives here and is refused as access denied
    // instead of being reported as an unknown member.
    if (put) return E_ACCESSDENIED;
    if (master_) {
      SetUnknown(result, NewExceptionMessage(this, msg_));
    } else {
      // SetUnknown takes over a reference, so the item's own one must be counted first. Without
      // this the caller's Release would take away the reference the destructor needs.
      msg_->AddRef();
      SetUnknown(result, msg_);
    }
  }
  return hr;
}

// An occurrence is committed through its series. For a series, the rule first sets the item's own
// times and the pattern is written; only then are the derived times and the duration brought in
// line and the message saved.
HRESULT AppointmentObj::Save() {
  if (master_) return CommitOccurrence();
  if (RecurrenceState* p = Pattern()) {
    long total = p->CountOccurrences();
    // Refuses a series with nothing left to show: a daily rule over three days with all three in
    // deletedDays and no stored exception. The loop stops at the first day that matches the rule
    // and is not deleted. A count of 0 or less skips the test, and so does a stored exception,
    // since that is still an occurrence.
    if (total > 0 && StoredExceptions().empty()) {
      bool allGone = true;
      for (LONG day = p->startDay; day <= p->endDay && allGone; ++day)
        if (p->MatchesRule(day) && !p->deletedDays.count(day)) allGone = false;
      if (allGone) return Raise(E_FAIL, u"Every occurrence of this series has been deleted.");
    }
    // The item's own times are those of the first occurrence.
    LONG first = p->FirstDay();
    // Both times are built from the first day. For an item that runs past midnight the second
    // minute value exceeds a day: 1380 + 120 = 1500 for two hours from 23:00.
    HRESULT hr = SetStartEnd(MakeDate(first, p->startMinute), MakeDate(first, p->startMinute + p->duration));
    if (SUCCEEDED(hr)) hr = WritePattern();
    if (FAILED(hr)) return hr;
  }
  // Read only after the series block, which may just have moved both times.
  DATE s = StartDate(), e = EndDate();
  if (s != kNoDate) {
    auto st = ReadTime(msg_, Tag(Lid::kStartWhole, PT_SYSTIME));
    auto et = ReadTime(msg_, Tag(Lid::kEndWhole, PT_SYSTIME));
    HRESULT hr = S_OK;
    // The common start and end repeat the whole times. The stored UTC values are copied as they
    // are, which avoids a round trip through local time.
    if (st) hr = WriteTime(msg_, Tag(Lid::kCommonStart, PT_SYSTIME, true), *st);
    if (SUCCEEDED(hr) && et) hr = WriteTime(msg_, Tag(Lid::kCommonEnd, PT_SYSTIME, true), *et);
    if (SUCCEEDED(hr)) hr = WriteLong(msg_, Tag(Lid::kDuration, PT_LONG), LONG((e - s) * 1440.0 + 0.5));
    if (FAILED(hr)) return hr;
  }
  // KEEP_OPEN_READWRITE leaves the message open for more changes, since the client may go on using
  // the item after saving.
  HRESULT hr = msg_->SaveChanges(KEEP_OPEN_READWRITE);
  // From now on Delete must remove a stored message and can no longer just drop the object.
  if (SUCCEEDED(hr)) isNew_ = false;
  return hr;
}

// Three cases: an occurrence is struck from its series, an unsaved item is only marked as deleted,
// and a saved item is removed from its parent folder. The deleted mark is set only on success, so
// a failed delete leaves the object usable.
HRESULT AppointmentObj::Delete() {
  if (master_) {
    RecurrenceState* p = master_->Pattern();
    if (!p) return MAPI_E_OBJECT_DELETED;
    // A stored occurrence has an attachment on the master, which goes before the day is struck
    // out. One that merely follows the rule has nothing to remove.
    if (stored_) {
      HRESULT hr = master_->msg_->DeleteAttach(attach_ ? ReadLong(attach_, PR_ATTACH_NUM).value_or(0) : 0, 0,
                                               nullptr, 0);
      if (FAILED(hr)) return hr;
    }
    // The day the rule originally gave is recorded, not the day the occurrence may have been moved
    // to, because the rule is matched against original days.
    p->deletedDays.insert(origDay_);
    HRESULT hr = master_->WritePattern();
    // The attachment removal and the new pattern both sit on the open master until this save, so
    // they reach the store together.
    if (SUCCEEDED(hr)) hr = master_->msg_->SaveChanges(KEEP_OPEN_READWRITE);
    if (SUCCEEDED(hr)) deleted_ = true;
    return hr;
  }
  if (isNew_) {
    deleted_ = true;
    return S_OK;
  }
  // A message cannot remove itself; its folder does that by entry id, so both ids are needed.
  auto parent = ReadBinary(msg_, kPrParentEntryId);
  auto eid = ReadBinary(msg_, PR_ENTRYID);
  if (!parent || !eid) return MAPI_E_NOT_FOUND;
  IMAPIFolder* folder = nullptr;
  HRESULT hr = ns_->OpenFolderById(*parent, &folder);
  if (FAILED(hr)) return hr;
  // Points into eid's buffer without copying, so eid must outlive the DeleteMessages call.
  SBinary bin{ULONG(eid->size()), (LPBYTE)eid->data()};
  ENTRYLIST list{1, &bin};
  hr = folder->DeleteMessages(&list, 0, nullptr, 0);
  folder->Release();
  if (SUCCEEDED(hr)) deleted_ = true;
  return hr;
}

// ---------------------------------------------------------------- Recipients
RecipientsObj::RecipientsObj(AppointmentObj* item) : item_(item) { item_->AddRef(); }
RecipientsObj::~RecipientsObj() { item_->Release(); }

const std::vector<Member>& RecipientsObj::Members() const {
  static const std::vector<Member> m = {{u"Count", kGet}, {u"Item", kMethod | kGet}, {u"Add", kMethod},
                                        {u"Remove", kMethod}};
  return m;
}

// Lists the row ids in table order. The place in this list, counted from 1, is the index clients
// use, while the row id is what the recipient objects keep, so they still find their row when
// earlier ones are removed.
HRESULT RecipientsObj::RowIds(std::vector<LONG>& ids) {
  ids.clear();
  LPSRowSet rows = nullptr;
  HRESULT hr = QueryRecipients(item_->message(), &rows);
  if (SUCCEEDED(hr) && rows)
    for (ULONG r = 0; r < rows->cRows; ++r) ids.push_back(RowIdOf(rows->aRow[r]));
  if (rows) FreeProws(rows);
  return hr;
}

HRESULT RecipientsObj::Call(const std::u16string& name, unsigned, const Args& args, VARIANT* result) {
  // A list that cannot be read is not an empty one.
  std::vector<LONG> ids;
  HRESULT read = RowIds(ids);
  if (FAILED(read)) return Raise(read, u"The recipients could not be read.");
  if (name == u"Count") {
    SetLong(result, LONG(ids.size()));
    return S_OK;
  }
  if (name == u"Add") {
    std::u16string who;
    if (!args.Text(0, who)) return DISP_E_PARAMNOTOPTIONAL;
    if (who.empty()) return Raise(E_INVALIDARG, u"A recipient needs a name or address.");
    SPropValue props[3]{};
    props[0].ulPropTag = PR_DISPLAY_NAME_W;
    // Points into who, which must stay alive until ModifyRecipients returns.
    props[0].Value.lpszW = (LPWSTR)who.c_str();
    props[1].ulPropTag = PR_RECIPIENT_TYPE;
    props[1].Value.l = MAPI_TO;
    props[2].ulPropTag = kPrRecipientFlags;
    props[2].Value.l = 1;
    // ADRLIST has room for one entry built in, so a single recipient needs no allocation.
    ADRLIST list{};
    list.cEntries = 1;
    list.aEntries[0].cValues = 3;
    list.aEntries[0].rgPropVals = props;
    HRESULT hr = item_->message()->ModifyRecipients(MODRECIP_ADD, &list);
    if (FAILED(hr)) return Raise(hr, u"The recipient could not be added.");
    std::vector<LONG> now;
    if (FAILED(hr = RowIds(now))) return Raise(hr, u"The recipients could not be read.");
    // ModifyRecipients does not hand back the new row's id, so the list is read again and the
    // highest id is taken as the new one: after 0, 1 and 2 that would be 3.
    LONG added = now.empty() ? -1 : *std::max_element(now.begin(), now.end());
    SetObject(result, new RecipientObj(item_, added, false));
    return S_OK;
  }
  LONG index = 0;
  if (!args.Long(0, index)) return DISP_E_PARAMNOTOPTIONAL;
  // Clients count from 1, so index 1 is ids[0], and both 0 and Count + 1 are refused.
  if (index < 1 || size_t(index) > ids.size()) return Raise(DISP_E_BADINDEX, u"Array index out of bounds.");
  if (name == u"Item") {
    SetObject(result, new RecipientObj(item_, ids[size_t(index) - 1], false));
    return S_OK;
  }
  // Remove is the member left at this point. The row id alone identifies the row to take out.
  SPropValue row{};
  row.ulPropTag = PR_ROWID;
  row.Value.l = ids[size_t(index) - 1];
  ADRLIST list{};
  list.cEntries = 1;
  list.aEntries[0].cValues = 1;
  list.aEntries[0].rgPropVals = &row;
  HRESULT hr = item_->message()->ModifyRecipients(MODRECIP_REMOVE, &list);
  return FAILED(hr) ? Raise(hr, u"The recipient could not be removed.") : S_OK;
}

// ---------------------------------------------------------------- Recipient / AddressEntry
RecipientObj::RecipientObj(AppointmentObj* item, LONG rowId, bool addressEntry)
    : item_(item), rowId_(rowId), addressEntry_(addressEntry) {
  // The object keeps the item and a row id, not the row's data, so reads see the current table.
  item_->AddRef();
}
RecipientObj::~RecipientObj() { item_->Release(); }

const std::vector<Member>& RecipientObj::Members() const {
  static const std::vector<Member> recipient = {
      {u"Name", kGet},       {u"Address", kGet},      {u"Type", kGet | kPut}, {u"MeetingResponseStatus", kGet | kPut},
      {u"Resolve", kMethod}, {u"Resolved", kGet},     {u"AddressEntry", kGet}, {u"EntryID", kGet},
  };
  // One class serves both Recipient and AddressEntry, and the flag selects the list. Type can be
  // set on a recipient but not on an address entry.
  static const std::vector<Member> entry = {{u"Name", kGet}, {u"Address", kGet}, {u"Type", kGet}};
  return addressEntry_ ? entry : recipient;
}

// The row returned lies inside the set left in holder. The caller must finish with the row before
// freeing the set, and must free the set even when no row was found.
LPSRow RecipientObj::ReadRow(LPSRowSet* holder) {
  *holder = nullptr;
  if (FAILED(QueryRecipients(item_->message(), holder)) || !*holder) return nullptr;
  for (ULONG r = 0; r < (*holder)->cRows; ++r)
    if (RowIdOf((*holder)->aRow[r]) == rowId_) return &(*holder)->aRow[r];
  return nullptr;
}

// Changes some columns of the row. MODRECIP_MODIFY replaces a row as a whole, so the current
// columns are read, merged with the changes and sent back together; sending the changes alone
// would lose the rest.
HRESULT RecipientObj::WriteRow(const std::vector<SPropValue>& changes) {
  LPSRowSet rows = nullptr;
  LPSRow row = ReadRow(&rows);
  if (!row) {
    if (rows) FreeProws(rows);
    return MAPI_E_NOT_FOUND;
  }
  std::vector<SPropValue> props;
  for (ULONG k = 0; k < row->cValues; ++k) {
    const SPropValue& p = row->lpProps[k];
    // An error entry means the row lacks that column, so it must not be written back as a value.
    if (PROP_TYPE(p.ulPropTag) == PT_ERROR) continue;
    bool replaced = false;
    // Compares ids without the type, so a changed column is not sent twice. If 8 of the 11 columns
    // have values and one of them is changed, 7 are kept and 1 is added.
    for (const auto& c : changes) replaced = replaced || PROP_ID(c.ulPropTag) == PROP_ID(p.ulPropTag);
    if (!replaced) props.push_back(p);
  }
  props.insert(props.end(), changes.begin(), changes.end());
  ADRLIST list{};
  list.cEntries = 1;
  list.aEntries[0].cValues = ULONG(props.size());
  list.aEntries[0].rgPropVals = props.data();
  HRESULT hr = item_->message()->ModifyRecipients(MODRECIP_MODIFY, &list);
  // The copied SPropValues still point to strings and binaries in the row set, so it is freed only
  // after the call.
  FreeProws(rows);
  return hr;
}

// Looks the recipient up in the address book and stores what it finds. A name that is unknown or
// ambiguous counts as success with resolved left false; a failure code means the lookup or the
// write did not work.
HRESULT RecipientObj::Resolve(bool& resolved) {
  resolved = false;
  LPSRowSet rows = nullptr;
  LPSRow row = ReadRow(&rows);
  if (!row) {
    if (rows) FreeProws(rows);
    return MAPI_E_NOT_FOUND;
  }
  std::u16string name = RowText(*row, PR_DISPLAY_NAME_W);
  std::u16string addr = RowText(*row, PR_EMAIL_ADDRESS_W);
  std::u16string type = RowText(*row, PR_ADDRTYPE_W);
  FreeProws(rows);
  // An address with a type is already complete, the same test the Resolved member makes, so the
  // address book is not opened.
  if (!addr.empty() && !type.empty()) {
    resolved = true;
    return S_OK;
  }
  IAddrBook* book = nullptr;
  HRESULT hr = item_->ns()->session() ? item_->ns()->session()->OpenAddressBook(0, nullptr, AB_NO_DIALOG, &book)
                                      : MAPI_E_NOT_INITIALIZED;
  if (FAILED(hr)) return hr;
  LPADRLIST list = nullptr;
  // FreePadrlist frees the list and each property array separately, so they need separate
  // MAPIAllocateBuffer calls. Stack memory, as used for ModifyRecipients, would not do, because
  // ResolveName may also replace the array.
  MAPIAllocateBuffer(CbNewADRLIST(1), (void**)&list);
  list->cEntries = 1;
  list->aEntries[0].cValues = 1;
  MAPIAllocateBuffer(sizeof(SPropValue), (void**)&list->aEntries[0].rgPropVals);
  std::u16string key = addr.empty() ? name : addr;
  void* text = nullptr;
  // Ties the text to the property array, so it is freed along with it. The size is in bytes with
  // the terminator: three characters need (3 + 1) * 2 = 8.
  MAPIAllocateMore(ULONG((key.size() + 1) * 2), list->aEntries[0].rgPropVals, &text);
  std::memcpy(text, key.c_str(), (key.size() + 1) * 2);
  list->aEntries[0].rgPropVals[0].ulPropTag = PR_DISPLAY_NAME_W;
  list->aEntries[0].rgPropVals[0].Value.lpszW = (LPWSTR)text;
  // No dialog flag is passed, so several matches come back as an error code instead of a prompt to
  // the user.
  hr = book->ResolveName(0, MAPI_UNICODE, nullptr, list);
  book->Release();
  if (hr == S_OK) {
    std::vector<SPropValue> changes;
    const ADRENTRY& e = list->aEntries[0];
    // The display name is not among the copied columns, so the recipient keeps the name it was
    // entered with.
    for (ULONG tag : {PR_ADDRTYPE_W, PR_EMAIL_ADDRESS_W, PR_SMTP_ADDRESS_W, PR_ENTRYID, PR_DISPLAY_TYPE,
                      PR_OBJECT_TYPE}) {
      const SPropValue* p = PpropFindProp(e.rgPropVals, e.cValues, tag);
      if (p) changes.push_back(*p);
    }
    // The changes point into the address list, so it must not be freed before this returns.
    hr = WriteRow(changes);
    resolved = SUCCEEDED(hr);
  } else if (hr == MAPI_E_NOT_FOUND || hr == MAPI_E_AMBIGUOUS_RECIP) {
    hr = S_OK;  // left unresolved
  }
  FreePadrlist(list);
  return hr;
}

HRESULT RecipientObj::Call(const std::u16string& name, unsigned kind, const Args& args, VARIANT* result) {
  if (name == u"Resolve") {
    bool resolved = false;
    HRESULT hr = Resolve(resolved);
    if (FAILED(hr)) return Raise(hr, u"The recipient could not be resolved.");
    SetBool(result, resolved);
    return S_OK;
  }
  if (name == u"AddressEntry") {
    // The address entry is another view of the same row, made with the flag set.
    SetObject(result, new RecipientObj(item_, rowId_, true));
    return S_OK;
  }
  if (kind == kPut) {
    LONG v = 0;
    if (!args.PutLong(v)) return DISP_E_TYPEMISMATCH;
    SPropValue p{};
    // Type and MeetingResponseStatus are the two writable members, so whatever is not Type is the
    // status.
    p.ulPropTag = name == u"Type" ? PR_RECIPIENT_TYPE : kPrRecipientTrackStatus;
    p.Value.l = v;
    HRESULT hr = WriteRow({p});
    return FAILED(hr) ? Raise(hr, u"The recipient could not be changed.") : S_OK;
  }
  LPSRowSet rows = nullptr;
  LPSRow row = ReadRow(&rows);
  // The row can vanish while a client holds the object, for example through Remove on the list.
  if (!row) {
    if (rows) FreeProws(rows);
    return Raise(MAPI_E_NOT_FOUND, u"The recipient no longer exists.");
  }
  std::u16string addrType = RowText(*row, PR_ADDRTYPE_W);
  std::u16string email = RowText(*row, PR_EMAIL_ADDRESS_W);
  if (name == u"Name") {
    SetText(result, RowText(*row, PR_DISPLAY_NAME_W));
  } else if (name == u"Address") {
    // An unresolved recipient has no address yet, so the text it was added with answers instead.
    SetText(result, email.empty() ? RowText(*row, PR_DISPLAY_NAME_W) : email);
  } else if (name == u"Resolved") {
    SetBool(result, !addrType.empty() && !email.empty());
  } else if (name == u"EntryID") {
    const SPropValue* p = PpropFindProp(row->lpProps, row->cValues, PR_ENTRYID);
    std::string hex = p ? HexOf(std::string((const char*)p->Value.bin.lpb, p->Value.bin.cb)) : "";
    SetText(result, std::u16string(hex.begin(), hex.end()));
  } else if (name == u"Type" && addressEntry_) {
    // An entry the address book could not resolve has no known type.
    SetText(result, addrType.empty() ? u"UNKNOWN" : addrType);
  } else if (name == u"Type") {
    const SPropValue* p = PpropFindProp(row->lpProps, row->cValues, PR_RECIPIENT_TYPE);
    SetLong(result, p ? p->Value.l : LONG(MAPI_TO));
  } else if (name == u"MeetingResponseStatus") {
    const SPropValue* p = PpropFindProp(row->lpProps, row->cValues, kPrRecipientTrackStatus);
    SetLong(result, p ? p->Value.l : 0);
  }
  FreeProws(rows);
  return S_OK;
}

// ---------------------------------------------------------------- UserProperties
UserPropertiesObj::UserPropertiesObj(AppointmentObj* item) : item_(item) { item_->AddRef(); }
UserPropertiesObj::~UserPropertiesObj() { item_->Release(); }

const std::vector<Member>& UserPropertiesObj::Members() const {
  static const std::vector<Member> m = {{u"Item", kMethod | kGet}, {u"Add", kMethod}, {u"Find", kMethod}};
  return m;
}

// The three members share one path: map the name to a tag, then see whether the item has a text
// value there. Add creates a missing one first, and leaves the value of an existing one alone.
HRESULT UserPropertiesObj::Call(const std::u16string& name, unsigned, const Args& args, VARIANT* result) {
  std::u16string key;
  if (!args.Text(0, key)) return DISP_E_PARAMNOTOPTIONAL;
  if (key.empty()) return Raise(E_INVALIDARG, u"A user property needs a name.");
  ULONG tag = NamedStringTag(item_->message(), PS_PUBLIC_STRINGS, key, PT_UNICODE);
  if (!tag) return Raise(MAPI_E_CALL_FAILED, u"The user property could not be mapped.");
  bool exists = ReadText(item_->message(), tag).has_value();
  if (name == u"Add") {
    LONG type = 1;
    // The type may be left out; if given it must be 1, the type the Type member reports.
    if (!args.Missing(1) && (!args.Long(1, type) || type != 1))
      return Raise(E_INVALIDARG, u"Only text user properties are kept here.");
    if (!exists) {
      // An empty text is written so that the property exists on the item and a later Find can see
      // it.
      HRESULT hr = WriteText(item_->message(), tag, u"");
      if (FAILED(hr)) return Raise(hr, u"The user property could not be added.");
    }
    exists = true;
  }
  // Item and Find answer a null object for a property the item lacks, not an error.
  SetObject(result, exists ? new UserPropertyObj(item_, key) : nullptr);
  return S_OK;
}

UserPropertyObj::UserPropertyObj(AppointmentObj* item, const std::u16string& name) : item_(item), name_(name) {
  item_->AddRef();
}
UserPropertyObj::~UserPropertyObj() { item_->Release(); }

const std::vector<Member>& UserPropertyObj::Members() const {
  static const std::vector<Member> m = {{u"Name", kGet}, {u"Value", kGet | kPut}, {u"Type", kGet},
                                        {u"Delete", kMethod}};
  return m;
}

HRESULT UserPropertyObj::Call(const std::u16string& name, unsigned kind, const Args& args, VARIANT* result) {
  // The object keeps just the name and maps it on each call. After Delete it can still answer
  // Name, and a put to Value writes the property again.
  ULONG tag = NamedStringTag(item_->message(), PS_PUBLIC_STRINGS, name_, PT_UNICODE);
  if (name == u"Name") {
    SetText(result, name_);
  } else if (name == u"Type") {
    SetLong(result, 1);
  } else if (name == u"Delete") {
    HRESULT hr = DeleteProp(item_->message(), tag);
    if (FAILED(hr)) return Raise(hr, u"The user property could not be deleted.");
  } else if (kind == kPut) {
    std::u16string v;
    if (!args.PutText(v)) return DISP_E_TYPEMISMATCH;
    HRESULT hr = WriteText(item_->message(), tag, v);
    if (FAILED(hr)) return Raise(hr, u"The user property could not be written.");
  } else {
    auto v = ReadText(item_->message(), tag);
    if (!v) return Raise(MAPI_E_NOT_FOUND, u"The user property has been deleted.");
    SetText(result, *v);
  }
  return S_OK;
}

}  // namespace Platform::Outlook
