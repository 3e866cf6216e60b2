// Recipients and organizer: reading them into guests, resolving Exchange
// addresses, writing guests back as recipients; and the sequence number.
#include "MapiPropHelpers.h"
#include "OutlookCalendar.h"
#include "OutlookCommon.h"
#include "StringUtils.h"

#include <algorithm>
#include <cstring>

namespace calendar_tidelink_addin {

using namespace detail;

namespace {
// Moves attendees between Outlook items and the backend's guest list. Loading finds the organizer
// first, since recipients are compared with it, and adds it as a guest last. Saving clears the
// recipients, adds the guests through the object model and then patches the rows through MAPI for
// flags, display names and sender. Exchange addresses go through one resolver in both directions,
// with two strategies that share the cache resolvedAddresses_. kNotFound is a positive value, so
// FAILED does not catch it and results that may carry it are compared with S_OK.
constexpr HRESULT kNotFound = 1168;  // ERROR_NOT_FOUND
constexpr ULONG kPrRecipientFlags = PROP_TAG(PT_LONG, 0x5FFD);
std::u16string Lower(std::u16string s) {
  for (auto& c : s)
    if (c >= u'A' && c <= u'Z') c = char16_t(c - u'A' + u'a');
  return s;
}
bool HasAt(const std::u16string& s) { return s.find(u'@') != std::u16string::npos; }
}  // namespace

// Outlook's 1 (organized) and 3 (accepted) both count as accepted. 0 (none), 5 (not responded) and
// unknown values fall through to invited.
int MapResponseStatus(LONG v) {
  switch (v) {
    case 1:
    case 3: return kAccepted;
    case 2: return kResponseTentative;
    case 4: return kDeclined;
    default: return kInvited;
  }
}

// The whole tag must match, type included. A column that came back as an error has another type in
// its tag, so it reads as empty text, like a missing one.
std::u16string GetRowString(const SRow& row, ULONG tag) {
  for (ULONG k = 0; k < row.cValues; ++k)
    if (row.lpProps[k].ulPropTag == tag)
      return row.lpProps[k].Value.lpszW ? std::u16string((const char16_t*)row.lpProps[k].Value.lpszW) : u"";
  return u"";
}

// The interfaces stay in holder, so the caller can go on using the open message after this
// returns. The caller also owns the rows. With no recipients the result is S_OK and rows stays
// null, which is why callers test rows before looping.
HRESULT GetRecipientRows(IDispatch* item, RecipientTableHolder& holder, LPSRowSet* rows, ULONG& count) {
  *rows = nullptr;
  count = 0;
  ComRef<IUnknown> obj;
  HRESULT hr = GetMapiObject(item, obj.Out());
  if (FAILED(hr)) return hr;
  obj->QueryInterface(IID_IMessage, (void**)&holder.message);
  if (!holder.message) return E_FAIL;
  holder.message->QueryInterface(IID_IMAPIProp, (void**)&holder.prop);
  if (!holder.prop) return E_FAIL;
  hr = holder.message->GetRecipientTable(MAPI_UNICODE, &holder.table);
  if (FAILED(hr)) return hr;
  // The columns this backend reads (a table's default columns may leave some out).
  SizedSPropTagArray(10, cols) = {10,
                                  {PR_ROWID, PR_DISPLAY_NAME_W, PR_ADDRTYPE_W, PR_EMAIL_ADDRESS_W, PR_SMTP_ADDRESS_W,
                                   PR_RECIPIENT_TYPE, kPrRecipientFlags, PROP_TAG(PT_LONG, 0x5FFF), PR_ENTRYID,
                                   PR_DISPLAY_TYPE}};
  // The columns must be set before QueryRows, since they decide which properties each row carries.
  hr = holder.table->SetColumns((LPSPropTagArray)&cols, 0);
  if (FAILED(hr)) return hr;
  hr = holder.table->GetRowCount(0, &count);
  if (FAILED(hr)) return hr;
  Verbose(u"Total recipients: " + IntToString(int(count)));
  if (count == 0) return S_OK;
  return holder.table->QueryRows(LONG(count), TBL_NOADVANCE, rows);
}

HRESULT Outlook::LoadAttendees(IDispatch* item, Event* event) {
  Var status;
  HRESULT hr = Read(item, u"MeetingStatus", status);
  if (hr != S_OK) return hr;
  // Status 0 means the item is not a meeting, yet an exception in its series may be one. Only when
  // neither is a meeting are the guests left alone.
  if (status.AsLong() == 0) {
    bool meeting = false;
    if ((hr = HasMeetingException(item, meeting)) != S_OK) return hr;
    if (!meeting) return S_OK;
  }
  std::u16string organizer;
  if ((hr = GetOrganizerEmail(item, organizer)) != S_OK) return hr;
  Disp recips;
  if ((hr = ReadObject(item, u"Recipients", recips)) != S_OK) return hr;
  Var count;
  if ((hr = Read(recips, u"Count", count)) != S_OK) return hr;
  // Outlook collections count from 1, so the last valid index is Count itself.
  for (LONG i = 1; i <= count.AsLong(); ++i) {
    Var index, recipient;
    Var::Long(index.v, i);
    if ((hr = Call1(recips, u"Item", index.v, recipient)) != S_OK) return hr;
    Disp r(recipient.Take());
    if ((hr = LoadRecipient(r, item, organizer, event)) != S_OK) return hr;
  }
  // LoadRecipient leaves out a recipient whose address equals organizer, so the organizer is added
  // here, with its address also serving as its name.
  event->AddGuest(organizer, organizer, kOrganizer, kAccepted);
  return S_OK;
}

HRESULT Outlook::LoadRecipient(IDispatch* recipient, IDispatch* item, const std::u16string& organizer, Event* event) {
  Disp entry;
  // Address and name come from the address entry when there is one, and from the recipient itself
  // otherwise. The type and the response are read from the recipient or the item in either case.
  IDispatch* source = recipient;
  bool exchange = false, unknown = false;
  if (ReadObject(recipient, u"AddressEntry", entry) == S_OK && entry) {
    source = entry;
    Var type;
    if (Read(entry, u"Type", type) != S_OK) {
      Severe(u"Unable to load address type");
    } else {
      exchange = type.AsText() == u"EX";
      unknown = type.AsText() == u"UNKNOWN";
    }
  }
  Var addr;
  HRESULT hr = Read(source, u"Address", addr);
  if (hr != S_OK) return hr;
  std::u16string address = addr.AsText();
  if (unknown) {
    Info(u"Unknown address, skipping " + address);
    return S_OK;
  }
  // An address without "@" is resolved too, even if its type was not read as Exchange.
  if (exchange || !HasAt(address)) {
    Verbose(u"Exchange address " + address + u" isExchangeAddress:" + (exchange ? u"1" : u"0"));
    std::u16string smtp;
    HRESULT r = ResolveRecipientEmail(address, smtp);
    // A recipient the address book does not know is dropped and loading goes on. Other resolver
    // errors end the load.
    if (r == kNotFound) return S_OK;
    if (r != S_OK) return r;
    address = smtp;
  }
  Var name;
  if ((hr = Read(source, u"Name", name)) != S_OK) return hr;
  Var response;
  // The user's own answer is kept on the item, so it is read there, unless the user is the
  // organizer. Everyone else's answer is on the recipient.
  if (Lower(address) == Lower(name_) && Lower(organizer) != Lower(name_))
    hr = Read(item, u"ResponseStatus", response);
  else
    hr = Read(recipient, u"MeetingResponseStatus", response);
  if (hr != S_OK) return hr;
  int mapped = MapResponseStatus(response.AsLong());
  if (!address.empty() && address == organizer) return S_OK;
  Var type;
  if ((hr = Read(recipient, u"Type", type)) != S_OK) return hr;
  LONG t = type.AsLong();
  // Outlook's types are 0 organizer, 1 required, 2 optional and 3 resource. Organizers and
  // resources do not become guests here; values outside 0 to 3 fail the load.
  if (t == 3 || t == 0) return S_OK;
  if (t < 0 || t > 3) {
    Severe(u"Invalid type value in " + event->id() + u": " + type.AsText());
    return E_FAIL;
  }
  event->AddGuest(address, name.AsText(), t == 1 ? kRequired : kOptional, mapped);
  return S_OK;
}

HRESULT Outlook::GetOrganizerEmail(IDispatch* item, std::u16string& organizer) {
  Logger::Block block(Logger::VERBOSE, u"Outlook::GetOrganizerEmail");
  organizer.clear();
  // With two events on the stack, the outer one already has its guests, so its organizer is reused
  // instead of being read from this item. If it has none, organizer stays empty and the result is
  // still S_OK.
  if (loadingStack_.size() == 2) {
    for (const auto& [key, guest] : loadingStack_.front()->guests())
      if (guest.attendance_type() == kOrganizer) organizer = guest.email();
    Verbose(u"Loading organizer from recurring " + organizer);
    return S_OK;
  }
  HRESULT hr;
  {
    // This block releases the recipient table and rows before the sender property is tried.
    RecipientTableHolder holder;
    RowSetHolder rows;
    ULONG count = 0;
    if (FAILED(hr = GetRecipientRows(item, holder, rows.Out(), count))) return hr;
    for (ULONG r = 0; rows && r < rows->cRows; ++r) {
      const SRow& row = rows->aRow[r];
      const SPropValue* flags = nullptr;
      for (ULONG k = 0; k < row.cValues && !flags; ++k)
        if (row.lpProps[k].ulPropTag == kPrRecipientFlags) flags = &row.lpProps[k];
      // Flags value 3 marks the organizer, the same value SetDisplayNamesAndOrganizer writes. The
      // loop does not stop at a match, so with several marked rows the last one wins.
      if (flags && flags->Value.l == 3 && (hr = GetRowEmailAddress(row, organizer)) != S_OK) return hr;
    }
  }
  // GetRowEmailAddress gives this word for a row of unknown type; the user's own address stands in
  // for it.
  if (organizer == u"UNKNOWN") {
    organizer = name_;
    return S_OK;
  }
  if (!organizer.empty()) return S_OK;
  // No row was marked as organizer, so the item's sender address is used. It may be an Exchange
  // address, which then needs resolving below.
  hr = GetStringProperty(item, PR_SENDER_EMAIL_ADDRESS_W, organizer);
  if (hr != S_OK) return hr;
  if (organizer.empty()) {
    Severe(u"Read empty email address from PR_SENDER_EMAIL_ADDRESS_W");
    return E_FAIL;
  }
  if (HasAt(organizer)) return S_OK;
  std::u16string smtp;
  hr = ResolveRecipientEmail(organizer, smtp);
  if (hr == S_OK) {
    organizer = smtp;
    return S_OK;
  }
  Severe(u"Read invalid email from PR_SENDER_EMAIL_ADDRESS_W:" + organizer);
  return hr;
}

HRESULT Outlook::GetRowEmailAddress(const SRow& row, std::u16string& address) {
  std::u16string email = GetRowString(row, PR_EMAIL_ADDRESS_W);
  std::u16string type = GetRowString(row, PR_ADDRTYPE_W);
  if (type == u"UNKNOWN") {
    address = u"UNKNOWN";
    return S_OK;
  }
  if (type != u"EX" && HasAt(email)) {
    address = Lower(email);
    return S_OK;
  }
  return ResolveRecipientEmail(email, address);
}

// Both strategies return S_OK only with an address containing "@". Only the address book one can
// return kNotFound; the other reports an unknown name as E_FAIL, which callers do not skip.
HRESULT Outlook::ResolveRecipientEmail(const std::u16string& address, std::u16string& smtp) {
  return resolveThroughAddressBook_ ? ResolveRecipientEmailAddressBook(address, smtp)
                                    : ResolveRecipientEmailEvent(address, smtp);
}

HRESULT Outlook::ResolveRecipientEmailAddressBook(const std::u16string& address, std::u16string& smtp) {
  Logger::Block block(Logger::VERBOSE, u"Outlook::ResolveRecipientEmailAddressBook");
  auto cached = resolvedAddresses_.find(address);
  if (cached != resolvedAddresses_.end()) {
    smtp = cached->second;
    return S_OK;
  }
  // One entry of two properties, all of it MAPI memory that FreePadrlist
  // releases (ResolveName may replace the entry's property array).
  AddressListHolder list;
  HRESULT hr = MAPIAllocateBuffer(CbNewADRLIST(1), (void**)list.Out());
  if (FAILED(hr)) return hr;
  // Zeroed so that, if the next allocation fails, FreePadrlist meets a null property array and not
  // a stray pointer.
  std::memset(list.Get(), 0, CbNewADRLIST(1));
  list->cEntries = 1;
  SPropValue* p = nullptr;
  if (FAILED(hr = MAPIAllocateBuffer(2 * sizeof(SPropValue), (void**)&p))) return hr;
  std::memset(p, 0, 2 * sizeof(SPropValue));
  list->aEntries[0].rgPropVals = p;
  list->aEntries[0].cValues = 2;
  auto copy = [&](ULONG tag, const std::u16string& text, SPropValue& out) {
    void* buffer = nullptr;
    // The text is allocated as part of p's block, so freeing p frees it as well. The size counts
    // the terminator at two bytes a character: "EX" takes (2 + 1) * 2 = 6 bytes.
    if (FAILED(MAPIAllocateMore(ULONG((text.size() + 1) * 2), p, &buffer))) return false;
    std::memcpy(buffer, text.c_str(), (text.size() + 1) * 2);
    out.ulPropTag = tag;
    out.Value.lpszW = (LPWSTR)buffer;
    return true;
  };
  if (!copy(PR_ADDRTYPE_W, u"EX", p[0]) || !copy(PR_DISPLAY_NAME_W, address, p[1])) return E_OUTOFMEMORY;

  ComRef<IUnknown> obj;
  ComRef<IMAPISession> session;
  if (FAILED(hr = GetMapiObject(namespace_, obj.Out()))) return hr;
  if (FAILED(hr = obj->QueryInterface(IID_IMAPISession, (void**)session.Out()))) return hr;
  ComRef<IAddrBook> book;
  HRESULT open = session->OpenAddressBook(0, nullptr, AB_NO_DIALOG, book.Out());
  // MAPI_W_ERRORS_RETURNED means that some address book providers failed to load; the book is
  // still usable with the rest.
  if (open != S_OK && open != MAPI_W_ERRORS_RETURNED) {
    Severe(u"Eror opening address book: " + FormatHResult(open));
    return open;
  }
  HRESULT r = book->ResolveName(0, MAPI_UNICODE, nullptr, list.Get());
  // "Not found" is final only if the whole address book opened. If a provider was missing, the
  // entry might have been there, so the plain MAPI error is returned below and callers do not skip
  // the recipient.
  if (r == MAPI_E_NOT_FOUND && open == S_OK) {
    Severe(u"Recipient was not found.");
    return kNotFound;
  }
  if (r != S_OK) {
    Severe(u"Eror resolving name: " + FormatHResult(r));
    return r;
  }
  // Wraps the entry as a row so that GetRowString can search it; nothing is copied or owned. It
  // must be built after ResolveName, which may have swapped the array and changed its count.
  SRow entry{0, list->aEntries[0].cValues, list->aEntries[0].rgPropVals};
  std::u16string found = GetRowString(entry, PR_SMTP_ADDRESS_W);
  if (HasAt(found)) {
    smtp = found;
    // Only successes are cached, under the address exactly as passed in, so a failed lookup is
    // tried again next time.
    resolvedAddresses_[address] = found;
    Info(u"Resolved email: " + found);
    return S_OK;
  }
  if (!found.empty()) Verbose(u"Resolved " + address + u" to bad address " + found);
  Verbose(u"Could not resolve: " + address);
  return E_FAIL;
}

// Lets Outlook do the resolving: a temporary appointment gets the address as a recipient, is
// saved, and its recipient row is searched for the SMTP address. This is costly and touches the
// calendar, so the cache is checked first.
HRESULT Outlook::ResolveRecipientEmailEvent(const std::u16string& address, std::u16string& smtp) {
  Logger::Block block(Logger::VERBOSE, u"Outlook::ResolveRecipientEmailEvent");
  auto cached = resolvedAddresses_.find(address);
  if (cached != resolvedAddresses_.end()) {
    smtp = cached->second;
    return S_OK;
  }
  Var kind, created;
  Var::Long(kind.v, 1);
  HRESULT hr = Call1(application_, u"CreateItem", kind.v, created);
  if (hr != S_OK) return hr;
  Disp scratch(created.Take());
  // Whatever happens below, the scratch item does not stay in the calendar.
  bool removed = false;
  // Declared after scratch, so on an early return it runs while scratch still holds the item.
  OnScopeExit removeOnExit([&] {
    if (!removed) DeleteScratchItem(scratch);
  });
  if ((hr = WriteBool(scratch, u"ReminderSet", false)) != S_OK) return hr;
  auto placeholder = DateTime::ParseIso8601(kPlaceholderStart);
  Var start;
  if (!placeholder || !DateTimeToVariantDate(*placeholder, kLocalZoneId, &start.v)) return E_FAIL;
  if ((hr = Write(scratch, u"Start", start.v)) != S_OK) return hr;
  Disp recips;
  if ((hr = ReadObject(scratch, u"Recipients", recips)) != S_OK) return hr;
  Var arg, added, ignored;
  Var::Text(arg.v, address);
  if ((hr = Call1(recips, u"Add", arg.v, added)) != S_OK) return hr;
  Disp recipient(added.Take());
  if (!recipient) return E_FAIL;
  // The result is ignored because the row found below decides whether resolving worked.
  Call0(recipient, u"Resolve", ignored);
  // Saving gives the item the EntryID that DeleteScratchItem needs to find it.
  if ((hr = CallMethodNoArgs(scratch, u"Save")) != S_OK) return hr;
  bool found = false;
  {
    RecipientTableHolder holder;
    RowSetHolder rows;
    ULONG count = 0;
    if ((hr = GetRecipientRows(scratch, holder, rows.Out(), count)) != S_OK) return hr;
    for (ULONG r = 0; rows && r < rows->cRows && !found; ++r) {
      // Matches the row on the original address, ignoring case. The first match ends the search
      // even if its SMTP address turns out unusable.
      if (Lower(GetRowString(rows->aRow[r], PR_EMAIL_ADDRESS_W)) != Lower(address)) continue;
      found = true;
      smtp = Lower(GetRowString(rows->aRow[r], PR_SMTP_ADDRESS_W));
      if (HasAt(smtp)) resolvedAddresses_[address] = smtp;
      else Verbose(u"Resolved " + address + u" to bad address " + smtp);
    }
  }
  // Set before the call, so that a failed delete is reported once and not tried again on scope
  // exit. The address may be cached by then, in which case the next lookup succeeds.
  removed = true;
  if ((hr = DeleteScratchItem(scratch)) != S_OK) return hr;
  if (found && HasAt(smtp)) return S_OK;
  Verbose(u"Could not resolve: " + address);
  return E_FAIL;
}

// Deletes through the MAPI folder, using the binary form of the item's EntryID, which the object
// model gives as hex text.
HRESULT Outlook::DeleteScratchItem(IDispatch* scratch) {
  Var eidVar;
  HRESULT hr = Read(scratch, u"EntryID", eidVar);
  if (hr != S_OK) return hr;
  std::vector<BYTE> eid = HexToBytes(ToUtf8(eidVar.AsText()));
  if (eid.empty()) return S_OK;  // never saved: nothing in the folder
  Var folderId, folderVar;
  Var::Text(folderId.v, calendarFolderId_);
  if ((hr = Call1(namespace_, u"GetFolderFromID", folderId.v, folderVar)) != S_OK) return hr;
  Disp folderDisp(folderVar.Take());
  ComRef<IUnknown> obj;
  if ((hr = GetMapiObject(folderDisp, obj.Out())) != S_OK) return hr;
  ComRef<IMAPIFolder> folder;
  if (FAILED(hr = obj->QueryInterface(IID_IMAPIFolder, (void**)folder.Out()))) return hr;
  Verbose(u"Calendar folder " + FromUtf8(std::to_string(uintptr_t(folderDisp.p))));
  Verbose(u"MAPI Object " + FromUtf8(std::to_string(uintptr_t(obj.Get()))));
  Verbose(u"MAPI Folder " + FromUtf8(std::to_string(uintptr_t(folder.Get()))));
  // bin and list only borrow eid's bytes, so eid must live until DeleteMessages returns. A partial
  // completion warning is passed on and counts as a failure for callers testing for S_OK.
  SBinary bin{ULONG(eid.size()), eid.data()};
  ENTRYLIST list{1, &bin};
  HRESULT r = folder->DeleteMessages(&list, 0, nullptr, 0);
  Verbose(u"DeleteMessages result: " + IntToString(int(r)));
  return r;
}

HRESULT Outlook::ClearRecipients(IDispatch* item) {
  Disp recips;
  HRESULT hr = ReadObject(item, u"Recipients", recips);
  if (hr != S_OK) return hr;
  return RemoveAllItems(recips);
}

// The order matters: old recipients go first so none are doubled, and the patching step needs the
// new rows to exist. The organizer is looked up before the adding, because AddRecipient compares
// it with the user.
HRESULT Outlook::UpdateAttendees(Event* event, IDispatch* item) {
  HRESULT hr = ClearRecipients(item);
  if (hr != S_OK) return hr;
  Disp recips;
  if ((hr = ReadObject(item, u"Recipients", recips)) != S_OK) return hr;
  GuestMap guests = event->guests();
  std::u16string organizer;
  for (const auto& [key, g] : guests)
    if (g.attendance_type() == kOrganizer) organizer = g.email();
  for (const auto& [key, g] : guests)
    if ((hr = AddRecipient(g, recips, item, organizer)) != S_OK) return hr;
  return SetDisplayNamesAndOrganizer(item, guests, organizer);
}

HRESULT Outlook::AddRecipient(const Attendee& attendee, IDispatch* recipients, IDispatch* item,
                              const std::u16string& organizer) {
  Var arg, added, ignored;
  Var::Text(arg.v, attendee.email());
  HRESULT hr = Call1(recipients, u"Add", arg.v, added);
  if (hr != S_OK) return hr;
  Disp recipient(added.Take());
  if (!recipient) return E_FAIL;
  if ((hr = Call0(recipient, u"Resolve", ignored)) != S_OK) return hr;
  bool isOrganizer = attendee.attendance_type() == kOrganizer;
  // Outlook's type is 1 for required and 2 for optional. The organizer's type is left as Outlook
  // set it.
  if (!isOrganizer && (hr = WriteLong(recipient, u"Type", attendee.attendance_type() == kRequired ? 1 : 2)) != S_OK)
    return hr;
  // The reverse of MapResponseStatus: declined is written as 4 and reads back as declined, while a
  // guest who has not answered gets 5, which reads back as invited.
  LONG response = 5;
  if (isOrganizer) response = 1;
  else if (attendee.response_status() == kAccepted) response = 3;
  else if (attendee.response_status() == kDeclined) response = 4;
  else if (attendee.response_status() == kResponseTentative) response = 2;
  if ((hr = WriteLong(recipient, u"MeetingResponseStatus", response)) != S_OK) return hr;
  // Mirrors LoadRecipient, which reads the user's own answer from the item when someone else is
  // the organizer.
  if (Lower(attendee.email()) == Lower(name_) && Lower(name_) != Lower(organizer))
    return WriteLong(item, u"ResponseStatus", response);
  return S_OK;
}

HRESULT Outlook::SetDisplayNamesAndOrganizer(IDispatch* item, const GuestMap& guests, const std::u16string& organizer) {
  Logger::Block block(Logger::VERBOSE, u"Outlook::SetDisplayNamesAndOrganizer");
  if (guests.empty()) return S_OK;
  // The recipients the object model added are in the item's open message:
  // they are patched there and saved with the item, never on their own.
  HRESULT hr = S_OK;
  Verbose(organizer);
  RecipientTableHolder holder;
  RowSetHolder rows;
  ULONG count = 0;
  if ((hr = GetRecipientRows(item, holder, rows.Out(), count)) != S_OK) return hr;
  // Both vectors get their full size here and must not grow later: the list keeps pointers into
  // their elements, and moving a short string would change where its characters are.
  std::vector<std::vector<SPropValue>> patched(rows ? rows->cRows : 0);
  std::vector<std::u16string> names(rows ? rows->cRows : 0);
  // The list's entries point into patched and names: only the list itself
  // is MAPI memory.
  MapiBuffer<ADRLIST> mods;
  if (rows && rows->cRows) {
    if (FAILED(hr = MAPIAllocateBuffer(CbNewADRLIST(rows->cRows), (void**)mods.Out()))) return hr;
    std::memset(mods.Get(), 0, CbNewADRLIST(rows->cRows));
  }
  ULONG n = 0;
  for (ULONG r = 0; rows && r < rows->cRows; ++r) {
    const SRow& row = rows->aRow[r];
    std::u16string address;
    HRESULT a = GetRowEmailAddress(row, address);
    // A recipient the address book does not know keeps its row unpatched; other errors stop the
    // update.
    if (a == kNotFound) continue;
    if (a != S_OK) return a;
    auto g = guests.find(address);
    if (g == guests.end()) continue;
    Verbose(u"Patching recipient's display name " + g->second.name());
    names[r] = g->second.name();
    // MODRECIP_MODIFY replaces the whole row, so the other properties are carried over, including
    // PR_ROWID, which tells MAPI which row is meant. The copies are shallow and point into rows,
    // which must stay alive until ModifyRecipients returns.
    for (ULONG k = 0; k < row.cValues; ++k) {
      SPropValue p = row.lpProps[k];
      // A property the row does not have comes back as an error value, which must not be written
      // back.
      if (PROP_TYPE(p.ulPropTag) == PT_ERROR) continue;
      // Left out because both are appended below; copying them would put them in the row twice.
      if (p.ulPropTag == kPrRecipientFlags || p.ulPropTag == PR_DISPLAY_NAME_W) continue;
      patched[r].push_back(p);
    }
    SPropValue flags{};
    flags.ulPropTag = kPrRecipientFlags;
    flags.Value.l = address == organizer ? 3 : 1;
    patched[r].push_back(flags);
    if (!names[r].empty()) {
      SPropValue dn{};
      dn.ulPropTag = PR_DISPLAY_NAME_W;
      dn.Value.lpszW = (LPWSTR)names[r].c_str();
      patched[r].push_back(dn);
    } else {
      // The guest has no name, so the row's present display name is put back, or the replacement
      // would drop it.
      for (ULONG k = 0; k < row.cValues; ++k)
        if (row.lpProps[k].ulPropTag == PR_DISPLAY_NAME_W) patched[r].push_back(row.lpProps[k]);
    }
    // n counts patched rows only, which keeps the list free of gaps: if row 1 of 0 to 2 is
    // skipped, entries 0 and 1 hold rows 0 and 2.
    mods->aEntries[n].cValues = ULONG(patched[r].size());
    mods->aEntries[n].rgPropVals = patched[r].data();
    ++n;
  }
  if (mods && n) {
    // The count was zero until now; the list has room for every row but may use fewer.
    mods->cEntries = n;
    if ((hr = holder.message->ModifyRecipients(MODRECIP_MODIFY, mods.Get())) != S_OK) return hr;
  }
  mods.Reset();
  rows.Reset();
  auto org = guests.find(organizer);
  // The organizer must be among the guests to supply the sender name. By this point the recipients
  // have already been patched.
  if (org == guests.end()) {
    Severe(u"Cannot find organizer among guests");
    return E_FAIL;
  }
  // Local copies keep the text alive while v points to it through the three writes. Address, name
  // and address type together describe the sender, and GetOrganizerEmail falls back on the
  // address.
  std::u16string orgName = org->second.name(), smtpType = u"SMTP", orgAddr = organizer;
  SPropValue v{};
  v.ulPropTag = PR_SENDER_EMAIL_ADDRESS_W;
  v.Value.lpszW = (LPWSTR)orgAddr.c_str();
  if ((hr = PutMapiProperty(item, &v)) != S_OK) return hr;
  v.ulPropTag = PR_SENDER_NAME_W;
  v.Value.lpszW = (LPWSTR)orgName.c_str();
  if ((hr = PutMapiProperty(item, &v)) != S_OK) return hr;
  v.ulPropTag = PR_SENDER_ADDRTYPE_W;
  v.Value.lpszW = (LPWSTR)smtpType.c_str();
  return PutMapiProperty(item, &v);
}

// Only the value is filled in; the property's type is passed separately as PT_LONG and must match
// the member used, Value.l.
HRESULT Outlook::SetItemSequence(Event* event, IDispatch* item) {
  SPropValue v{};
  v.Value.l = event->sequence_num();
  return PutNamedProperty(item, PSETID_Appointment, 0x8201, &v, PT_LONG);
}

}  // namespace calendar_tidelink_addin
