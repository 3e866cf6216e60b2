// The service's entry format, both directions.
#include "Kelvo.h"

#include "KelvoFeedCache.h"
#include "KelvoXml.h"
#include "Logger.h"
#include "Recurrence.h"
#include "StringUtils.h"

#include <algorithm>
#include <climits>

namespace calendar_tidelink_addin {

using namespace kelvoxml;

namespace {

// Values in this format are full names, the namespace followed by a fragment, so both writers and
// readers compare and store the joined string.
std::u16string Kvd(const char16_t* fragment) { return std::u16string(kKvdNamespace) + fragment; }

// Changes A to Z only and leaves other characters alone, so the result does not depend on the
// locale.
std::u16string ToLowerAscii(std::u16string text) {
  for (char16_t& c : text)
    if (c >= u'A' && c <= u'Z') c = char16_t(c - u'A' + u'a');
  return text;
}

// Attribute lookups answer S_FALSE when the attribute is missing; a reader
// that requires it fails with that code.
HRESULT Attribute(IXMLDOMNode* node, const std::u16string& name, std::u16string& value) {
  return GetAttributeText(node, name, value);
}

}  // namespace

// ---------------------------------------------------------------- writing

HRESULT Kelvo::GetEventXml(Event* event, const std::u16string& entryId, std::u16string& text, bool newEntry,
                           bool exception) {
  return GenerateXML(event, entryId, std::u16string(), text, newEntry, exception);
}

// Chooses the element to edit, applies the event to it and serializes the result. A new entry
// starts from a bare element; a known one starts from the stored XML, so elements the writers do
// not touch are kept. The output text is assigned only at the end, after each writer has
// succeeded.
HRESULT Kelvo::GenerateXML(Event* event, const std::u16string& entryId, const std::u16string& seriesId,
                           std::u16string& text, bool newEntry, bool exception) {
  Logger::Block block(u"Kelvo::GenerateXML");
  if (!event) return E_POINTER;
  ComRef<IXMLDOMDocument> document;
  HRESULT hr = CreateDOMDocument(document.Out());
  if (FAILED(hr)) return hr;
  ComRef<IXMLDOMNode> entry;
  auto stored = newEntry ? entryNodes_.end() : entryNodes_.find(entryId);
  if (newEntry) {
    hr = CreateEntryElement(document.Get(), entry);
  } else if (stored == entryNodes_.end()) {
    // An update whose entry was never stored still goes ahead from a bare element, so it carries
    // only what the writers below produce.
    LogMessage(Logger::SEVERE, u"No entry found for event " + event->id());
    hr = CreateEntryElement(document.Get(), entry);
  } else {
    // A deep copy in the new document: the stored node stays as fetched.
    std::u16string storedXml;
    hr = GetXmlWithoutEmptyNamespaces(stored->second.Get(), storedXml);
    if (SUCCEEDED(hr)) {
      VARIANT_BOOL ok = VARIANT_FALSE;
      hr = document->loadXML(Bstr(storedXml), &ok);
      // loadXML can report malformed XML through the flag with a code that is not a failure, so
      // the flag is turned into E_FAIL here.
      if (SUCCEEDED(hr) && ok != VARIANT_TRUE) hr = E_FAIL;
    }
    if (SUCCEEDED(hr)) {
      ComRef<IXMLDOMElement> root;
      hr = document->get_documentElement(root.Out());
      // S_FALSE means the document has no root element. It counts as a success code, hence the
      // separate conversion to E_FAIL.
      if (hr == S_OK) entry = ComRef<IXMLDOMNode>(root.Get());
      else if (SUCCEEDED(hr)) hr = E_FAIL;
    }
  }
  if (FAILED(hr)) return hr;
  hr = UpdateXML(event, document.Get(), entry.Get(), exception);
  // Compared with S_OK rather than tested with FAILED, so that kCalendarIgnored from the attendee
  // step also stops here and reaches the caller.
  if (hr != S_OK) return hr;
  // GetEventXml passes an empty series id and skips this. A non-empty one marks the entry as a
  // changed occurrence of that series.
  if (!seriesId.empty()) {
    hr = UpdateOriginalEvent(event, document.Get(), entry.Get(), seriesId);
    if (hr != S_OK) return hr;
  }
  hr = GetXmlWithoutEmptyNamespaces(entry.Get(), text);
  return FAILED(hr) ? hr : S_OK;
}

HRESULT Kelvo::CreateEntryElement(IXMLDOMDocument* document, ComRef<IXMLDOMNode>& entry) {
  HRESULT hr = CreateNode(document, nullptr, NODE_ELEMENT, u"entry", kAtomNamespace, entry.Out());
  if (FAILED(hr)) return hr;
  // The prefixes are declared on the root because the child elements and attribute values written
  // later use kvd and kelvo names.
  if ((hr = SetAttribute(document, entry.Get(), u"xmlns:kvd", kKvdNamespace)) != S_OK) return hr;
  if ((hr = SetAttribute(document, entry.Get(), u"xmlns:kelvo", kKelvoNamespace)) != S_OK) return hr;
  ComRef<IXMLDOMNode> category;
  if (FAILED(hr = Append(document, entry.Get(), u"category", category))) return hr;
  if ((hr = SetAttribute(document, category.Get(), u"scheme", Kvd(u"#kind"))) != S_OK) return hr;
  return SetAttribute(document, category.Get(), u"term", Kvd(u"#event"));
}

// Runs the writers in table order and stops at the first result other than S_OK. The order
// matters: UpdateTime creates or removes kvd:when, and UpdateReminder then places the reminder
// according to what is left. The entry may be half edited after a failure, so the caller has to
// discard it.
HRESULT Kelvo::UpdateXML(Event* event, IXMLDOMDocument* document, IXMLDOMNode* entry, bool exception) {
  Logger::Block block(u"Kelvo::UpdateXML");
  if (!event || !document || !entry) return E_POINTER;
  using Writer = HRESULT (Kelvo::*)(Event*, IXMLDOMDocument*, IXMLDOMNode*);
  // A null writer stands for UpdateSendEventNotifications, which takes no event and so does not
  // fit the member pointer type.
  struct Step {
    Writer writer;
    const char16_t* failure;
  };
  const Step steps[] = {
      {nullptr, u"Kelvo::UpdateSendEventNotifications FAILED"},
      {&Kelvo::UpdateBasicInfo, u"Kelvo::UpdateBasicInfo FAILED"},
      {&Kelvo::SetIcalUID, u"Kelvo::SetIcalUID FAILED"},
      {&Kelvo::UpdateTime, u"Kelvo::UpdateTime FAILED"},
      {&Kelvo::UpdateTransparency, u"Kelvo::UpdateTransparency FAILED"},
      {&Kelvo::UpdateEventStatus, u"Kelvo::UpdateEventStatus FAILED"},
      {&Kelvo::AddAllAttendees, u"Kelvo::UpdateAttendees FAILED"},
      {&Kelvo::UpdateRecurrence, u"Kelvo::UpdateRecurrence FAILED"},
      {&Kelvo::UpdateReminder, u"Kelvo::UpdateReminder FAILED"},
      {&Kelvo::UpdateSequenceNumber, u"Kelvo::UpdateSequenceNumber FAILED"},
  };
  for (const Step& step : steps) {
    HRESULT hr;
    if (!step.writer) {
      hr = UpdateSendEventNotifications(document, entry);
    } else {
      // A single changed occurrence has no repeat rule of its own to write, so the recurrence step
      // is passed over, including its removal of an existing node.
      if (exception && step.writer == &Kelvo::UpdateRecurrence) continue;
      hr = (this->*step.writer)(event, document, entry);
    }
    // Being ignored is an expected outcome, so it is handed up without an error in the log, and
    // the remaining writers do not run.
    if (hr == kCalendarIgnored && step.writer == &Kelvo::AddAllAttendees) return hr;
    if (hr != S_OK) {
      LogMessage(Logger::SEVERE, step.failure);
      return hr;
    }
  }
  return S_OK;
}

// Overwrites whatever the stored entry says, so an entry fetched with the value true is sent back
// with false.
HRESULT Kelvo::UpdateSendEventNotifications(IXMLDOMDocument* doc, IXMLDOMNode* entry) {
  ComRef<IXMLDOMNode> node;
  HRESULT hr = Child(doc, entry, u"kelvo:sendEventNotifications", node, true);
  if (FAILED(hr)) return hr;
  return SetAttribute(doc, node.Get(), u"value", u"false");
}

// Title and location are written even when empty, which clears old values on the service. The body
// comes last because a link body returns early; a field added after it would be skipped for such
// events.
HRESULT Kelvo::UpdateBasicInfo(Event* event, IXMLDOMDocument* doc, IXMLDOMNode* entry) {
  ComRef<IXMLDOMNode> title, where, content;
  HRESULT hr = Child(doc, entry, u"title", title, true);
  if (FAILED(hr)) return hr;
  if ((hr = SetAttribute(doc, title.Get(), u"type", u"text")) != S_OK) return hr;
  if ((hr = SetText(title.Get(), event->title())) != S_OK) return hr;
  if (FAILED(hr = Child(doc, entry, u"kvd:where", where, true))) return hr;
  if ((hr = SetAttribute(doc, where.Get(), u"valueString", event->location())) != S_OK) return hr;
  // The service's own link text is not the user's body.
  if (StartsWith(event->body(), kHyperlinkPrefix)) return S_OK;
  if (FAILED(hr = Child(doc, entry, u"content", content, true))) return hr;
  if ((hr = SetAttribute(doc, content.Get(), u"type", u"text")) != S_OK) return hr;
  return SetText(content.Get(), event->body());
}

HRESULT Kelvo::SetIcalUID(Event* event, IXMLDOMDocument* doc, IXMLDOMNode* entry) {
  ComRef<IXMLDOMNode> sync, uid;
  HRESULT hr = Child(doc, entry, u"kelvo:syncEvent", sync, true);
  if (FAILED(hr)) return hr;
  if ((hr = SetAttribute(doc, sync.Get(), u"value", u"true")) != S_OK) return hr;
  if (FAILED(hr = Child(doc, entry, u"kelvo:uid", uid, true))) return hr;
  const std::u16string& full = event->ical_uid();
  // Only the part before the first bar is sent: "abc|7" gives "abc". Without a bar, find returns
  // npos and substr keeps the whole string.
  return SetAttribute(doc, uid.Get(), u"value", full.substr(0, full.find(u'|')));
}

HRESULT Kelvo::UpdateTime(Event* event, IXMLDOMDocument* doc, IXMLDOMNode* entry) {
  ComRef<IXMLDOMNode> when;
  HRESULT hr = Child(doc, entry, u"kvd:when", when, true);
  if (FAILED(hr)) return hr;
  // A series carries its times in the recurrence text, so kvd:when is taken out, even if the
  // lookup above has just created it.
  if (event->is_recurring()) return Remove(when.Get());
  // A missing start or end falls back to the original date of the occurrence. If that is missing
  // too, the attribute keeps its stored value.
  const DateTime* start = event->start() ? event->start() : event->original_date();
  const DateTime* end = event->end() ? event->end() : event->original_date();
  if (start && (hr = SetAttribute(doc, when.Get(), u"startTime", DateTime::ToIso8601(*start))) != S_OK) return hr;
  if (end && (hr = SetAttribute(doc, when.Get(), u"endTime", DateTime::ToIso8601(*end))) != S_OK) return hr;
  return S_OK;
}

// Any busy status except kFree is written as opaque, and LoadTransparency reads opaque back as
// kBusy, so finer grades do not survive a round trip.
HRESULT Kelvo::UpdateTransparency(Event* event, IXMLDOMDocument* doc, IXMLDOMNode* entry) {
  ComRef<IXMLDOMNode> node;
  HRESULT hr = Child(doc, entry, u"kvd:transparency", node, true);
  if (FAILED(hr)) return hr;
  return SetAttribute(doc, node.Get(), u"value",
                      Kvd(event->busy_status() == kFree ? u"#event.transparent" : u"#event.opaque"));
}

// Any status other than cancelled or tentative is sent as confirmed.
HRESULT Kelvo::UpdateEventStatus(Event* event, IXMLDOMDocument* doc, IXMLDOMNode* entry) {
  ComRef<IXMLDOMNode> node;
  HRESULT hr = Child(doc, entry, u"kvd:eventStatus", node, true);
  if (FAILED(hr)) return hr;
  const char16_t* value = event->status() == kCancelled   ? u"#event.canceled"
                          : event->status() == kTentative ? u"#event.tentative"
                                                          : u"#event.confirmed";
  return SetAttribute(doc, node.Get(), u"value", Kvd(value));
}

// Rebuilds the guest list: existing kvd:who nodes are removed except the organizer's, then the
// event's guests are appended. If there are guests but the account is not among them, the answer
// is kCalendarIgnored and the entry is not to be sent. An event without guests passes.
HRESULT Kelvo::AddAllAttendees(Event* event, IXMLDOMDocument* doc, IXMLDOMNode* entry) {
  Logger::Block block(u"Kelvo::AddAllAttendees");
  std::vector<ComRef<IXMLDOMNode>> whos;
  HRESULT hr = SelectAll(entry, u"kvd:who", whos);
  if (FAILED(hr)) return hr;
  bool keptOrganizer = false;
  for (auto& who : whos) {
    std::u16string rel;
    hr = Attribute(who.Get(), u"rel", rel);
    // A missing attribute answers S_FALSE, which callers would take for
    // "ignored": the broken entry is a failure instead.
    if (hr != S_OK) return FAILED(hr) ? hr : E_FAIL;
    if (rel == Kvd(u"#event.organizer")) {
      keptOrganizer = true;
    } else if ((hr = Remove(who.Get())) != S_OK) {
      return FAILED(hr) ? hr : E_FAIL;
    }
  }
  bool accountIsGuest = false;
  for (const auto& [email, guest] : event->guests()) {
    // An exact comparison: name_ must be spelled in the same case as the guest key. LoadAttendee
    // lower-cases addresses before adding them.
    if (email == name_) accountIsGuest = true;
    // The organizer's node was left in place above, so appending it again would list the organizer
    // twice.
    if (guest.attendance_type() == kOrganizer && keptOrganizer) continue;
    if ((hr = AddAttendee(doc, entry, email, guest)) != S_OK) return FAILED(hr) ? hr : E_FAIL;
  }
  if (event->HasGuests() && !accountIsGuest) {
    LogMessage(Logger::INFO, u"Participant is not an attendee");
    return kCalendarIgnored;
  }
  return S_OK;
}

// Appends one kvd:who node. The attendee type is written for guests only, since an organizer is
// recognized by rel alone.
HRESULT Kelvo::AddAttendee(IXMLDOMDocument* doc, IXMLDOMNode* entry, const std::u16string& email,
                           const Attendee& guest) {
  ComRef<IXMLDOMNode> who, type, status;
  HRESULT hr = Append(doc, entry, u"kvd:who", who);
  if (FAILED(hr)) return hr;
  bool organizer = guest.attendance_type() == kOrganizer;
  if ((hr = SetAttribute(doc, who.Get(), u"valueString", guest.name())) != S_OK) return hr;
  if ((hr = SetAttribute(doc, who.Get(), u"email", email)) != S_OK) return hr;
  if ((hr = SetAttribute(doc, who.Get(), u"rel", Kvd(organizer ? u"#event.organizer" : u"#event.attendee"))) != S_OK)
    return hr;
  if (!organizer) {
    if (FAILED(hr = Append(doc, who.Get(), u"kvd:attendeeType", type))) return hr;
    // Anything but kRequired goes out as optional, whereas LoadAttendee treats anything but
    // optional as required. A new attendance type needs a case in both places.
    const char16_t* value = guest.attendance_type() == kRequired ? u"#event.required" : u"#event.optional";
    if ((hr = SetAttribute(doc, type.Get(), u"value", Kvd(value))) != S_OK) return hr;
  }
  if (FAILED(hr = Append(doc, who.Get(), u"kvd:attendeeStatus", status))) return hr;
  // A response that is neither accepted, declined nor tentative is written as invited, matching
  // the default used when reading.
  const char16_t* value = guest.response_status() == kAccepted             ? u"#event.accepted"
                          : guest.response_status() == kDeclined           ? u"#event.declined"
                          : guest.response_status() == kResponseTentative ? u"#event.tentative"
                                                                           : u"#event.invited";
  return SetAttribute(doc, status.Get(), u"value", Kvd(value));
}

HRESULT Kelvo::UpdateRecurrence(Event* event, IXMLDOMDocument* doc, IXMLDOMNode* entry) {
  ComRef<IXMLDOMNode> node;
  // The last argument asks for creation only when the event repeats, so a plain event merely looks
  // for a leftover rule to delete.
  HRESULT hr = Child(doc, entry, u"kvd:recurrence", node, event->is_recurring());
  // Settled before hr is examined, because finding no node is the normal case for an event that
  // does not repeat.
  if (!event->is_recurring()) return node ? Remove(node.Get()) : S_OK;
  if (FAILED(hr)) return hr;
  // An event flagged as recurring without a parsed rule, which LoadRecurrence can leave behind,
  // fails here instead of sending an empty rule.
  if (!event->recurrence()) return E_FAIL;
  return SetText(node.Get(), event->recurrence()->text());
}

// Replaces the alert reminder. For a series it sits directly under the entry, as UpdateTime has
// removed kvd:when; otherwise it belongs inside kvd:when. LoadReminder looks in the same two
// places.
HRESULT Kelvo::UpdateReminder(Event* event, IXMLDOMDocument* doc, IXMLDOMNode* entry) {
  ComRef<IXMLDOMNode> parent;
  if (event->is_recurring()) {
    parent = ComRef<IXMLDOMNode>(entry);
  } else if (FAILED(Child(doc, entry, u"kvd:when", parent, event->reminder_set())) || !parent) {
    return S_OK;  // no times and no reminder: nothing to do
  }
  ComRef<IXMLDOMNode> old;
  // Only a reminder with the method "alert" is looked up and removed, so reminders using other
  // methods stay in the entry.
  HRESULT hr = FindElementByAttribute(doc, parent.Get(), u"kvd:reminder", kKvdNamespace, u"method", u"alert",
                                      old.Out(), false);
  if (SUCCEEDED(hr) && old && (hr = Remove(old.Get())) != S_OK) return FAILED(hr) ? hr : E_FAIL;
  if (!event->reminder_set()) return S_OK;
  ComRef<IXMLDOMNode> reminder;
  if (FAILED(hr = Append(doc, parent.Get(), u"kvd:reminder", reminder))) return hr;
  if ((hr = SetAttribute(doc, reminder.Get(), u"method", u"alert")) != S_OK) return hr;
  // Whole minutes only, with the remainder dropped: 5400 seconds gives 90, and 90 seconds gives 1.
  return SetAttribute(doc, reminder.Get(), u"minutes", IntToString(event->reminder_seconds() / 60));
}

// Keeps the sequence number from going backwards: with 5 stored and 3 in the event, 5 is written.
// A missing or negative stored value counts as 0.
HRESULT Kelvo::UpdateSequenceNumber(Event* event, IXMLDOMDocument* doc, IXMLDOMNode* entry) {
  ComRef<IXMLDOMNode> node;
  HRESULT hr = Child(doc, entry, u"kelvo:sequence", node, true);
  if (FAILED(hr)) return hr;
  std::u16string current;
  int known = Attribute(node.Get(), u"value", current) == S_OK ? std::max(0, ParseInt(current)) : 0;
  return SetAttribute(doc, node.Get(), u"value", IntToString(std::max(event->sequence_num(), known)));
}

// Links a changed occurrence to its series, with the full series id in href and its last path
// segment in id. The start time written is the occurrence's original date, not its new one,
// because that tells which occurrence is replaced. Without that date the entry fails.
HRESULT Kelvo::UpdateOriginalEvent(Event* event, IXMLDOMDocument* doc, IXMLDOMNode* entry,
                                   const std::u16string& seriesId) {
  if (!event->original_date()) return E_FAIL;
  ComRef<IXMLDOMNode> original, when;
  HRESULT hr = Child(doc, entry, u"kvd:originalEvent", original, true);
  if (FAILED(hr)) return hr;
  if ((hr = SetAttribute(doc, original.Get(), u"id", GetLastPathSegment(seriesId))) != S_OK) return hr;
  if ((hr = SetAttribute(doc, original.Get(), u"href", seriesId)) != S_OK) return hr;
  if (FAILED(hr = Child(doc, original.Get(), u"kvd:when", when, true))) return hr;
  return SetAttribute(doc, when.Get(), u"startTime", DateTime::ToIso8601(*event->original_date()));
}

// ---------------------------------------------------------------- reading

std::unique_ptr<Event> Kelvo::CreateEventFromEntry(IXMLDOMNode* entry) {
  // Null is returned only when the id, edit link or update time could not be read. An event whose
  // later fields failed is still returned, so callers must look at its load-failed flag.
  auto event = std::make_unique<Event>();
  if (LoadEventFromEntry(entry, event.get()) != S_OK) {
    if (IsLoggable(Logger::VERBOSE)) {
      std::u16string xml;
      if (entry) GetXmlWithoutEmptyNamespaces(entry, xml);
      LogMessage(Logger::VERBOSE, u"Problematic entry: " + xml);
    }
    return nullptr;
  }
  return event;
}

// Works in two tiers. Id, edit URL and update time are mandatory and their failure is returned.
// After that, the first reader to fail flags the event and ends the loop, yet the result is S_OK;
// fields handled by later readers then keep their initial values.
HRESULT Kelvo::LoadEventFromEntry(IXMLDOMNode* entry, Event* event) {
  if (!entry || !event) return E_POINTER;
  // Has to come first: LoadEditUrl uses the event's id as its map key, and the log messages quote
  // it.
  HRESULT hr = LoadID(entry, event);
  if (hr != S_OK) {
    LogMessage(Logger::SEVERE, u"Kelvo::LoadID FAILED");
    return hr;
  }
  LogMessage(Logger::VERBOSE, u"Loading kelvo event:" + event->id());
  if ((hr = LoadEditUrl(entry, event)) != S_OK) {
    LogMessage(Logger::SEVERE, u"Kelvo::LoadEditUrl FAILED");
    return hr;
  }
  if ((hr = LoadUpdated(entry, event)) != S_OK) {
    LogMessage(Logger::SEVERE, u"Kelvo::LoadUpdated FAILED");
    return hr;
  }
  using Reader = HRESULT (Kelvo::*)(IXMLDOMNode*, Event*);
  // LoadTime must stay ahead of LoadRecurrence: both set the all-day flag, and for a series the
  // start date of the rule has the final say.
  const std::pair<Reader, const char16_t*> readers[] = {
      {&Kelvo::LoadIcalUID, u"Kelvo::LoadIcalUID"},
      {&Kelvo::LoadOriginalEvent, u"Kelvo::LoadOriginalEvent"},
      {&Kelvo::LoadBasicInfo, u"Kelvo::LoadBasicInfo"},
      {&Kelvo::LoadTime, u"Kelvo::LoadTime"},
      {&Kelvo::LoadTransparency, u"Kelvo::LoadTransparency"},
      {&Kelvo::LoadEventStatus, u"Kelvo::LoadEventStatus"},
      {&Kelvo::LoadAttendees, u"Kelvo::LoadAttendees"},
      {&Kelvo::LoadRecurrence, u"Kelvo::LoadRecurrence"},
      {&Kelvo::LoadReminder, u"Kelvo::LoadReminder"},
      {&Kelvo::LoadSequenceNumber, u"Kelvo::LoadSequenceNumber"},
  };
  for (const auto& [reader, name] : readers) {
    hr = (this->*reader)(entry, event);
    if (hr != S_OK) {
      ReportLoadFailure(name, hr, event);
      break;
    }
  }
  return S_OK;
}

// The code is logged as a signed decimal: E_FAIL (0x80004005) appears as -2147467259, and S_FALSE
// from a missing attribute as 1.
void Kelvo::ReportLoadFailure(const std::u16string& reader, HRESULT hr, Event* event) {
  if (event) event->set_load_failed(true);
  LogMessage(Logger::SEVERE, reader + u" FAILED : hr=" + IntToString(int(hr)));
}

HRESULT Kelvo::LoadID(IXMLDOMNode* entry, Event* event) {
  std::u16string id;
  HRESULT hr = SelectNodeText(entry, u"id", id);
  if (hr != S_OK) return hr;
  // An empty id is rejected because it would serve as a shared key in editUrls_ for unrelated
  // entries.
  if (id.empty()) return E_FAIL;
  event->set_id(id);
  return S_OK;
}

HRESULT Kelvo::LoadEditUrl(IXMLDOMNode* entry, Event* event) {
  std::u16string href;
  HRESULT hr = SelectNodeAttributeText(entry, u"link[@rel='edit']", u"href", href);
  if (hr != S_OK) return hr;
  Url url;
  if (!Url::Parse(href, url)) return E_FAIL;
  // Kept in the connector, not in the event. Reading the same id again replaces the URL, and the
  // URL stays recorded even if a later reader fails.
  editUrls_[event->id()] = url;
  return S_OK;
}

HRESULT Kelvo::LoadUpdated(IXMLDOMNode* entry, Event* event) {
  std::u16string text;
  HRESULT hr = SelectNodeText(entry, u"updated", text);
  if (hr != S_OK) return hr;
  auto updated = DateTime::ParseIso8601(text);
  if (!updated) return E_FAIL;
  event->set_updated(std::move(updated));
  return S_OK;
}

HRESULT Kelvo::LoadIcalUID(IXMLDOMNode* entry, Event* event) {
  std::u16string uid;
  HRESULT hr = SelectNodeAttributeText(entry, u"kelvo:uid", u"value", uid);
  if (hr != S_OK) return hr;
  event->set_ical_uid(uid);
  return S_OK;
}

// No kvd:originalEvent simply means the entry is not a changed occurrence. If the element is
// present, it must hold a readable start time, or the reader fails.
HRESULT Kelvo::LoadOriginalEvent(IXMLDOMNode* entry, Event* event) {
  ComRef<IXMLDOMNode> original;
  HRESULT hr = Select(entry, u"kvd:originalEvent", original);
  if (FAILED(hr)) return hr;
  if (!original) return S_OK;
  std::u16string start;
  if ((hr = SelectNodeAttributeText(original.Get(), u"kvd:when", u"startTime", start)) != S_OK) return hr;
  auto date = DateTime::ParseIso8601(start);
  if (!date) return E_FAIL;
  event->set_original_date(std::move(date));
  return S_OK;
}

// These fields are optional: a missing title, place or content leaves the event's value alone, and
// the result is S_OK in any case.
HRESULT Kelvo::LoadBasicInfo(IXMLDOMNode* entry, Event* event) {
  ComRef<IXMLDOMNode> node;
  std::u16string text;
  if (Select(entry, u"title", node) == S_OK && NodeText(node.Get(), text) == S_OK) event->set_title(text);
  std::vector<ComRef<IXMLDOMNode>> wheres;
  if (SUCCEEDED(SelectAll(entry, u"kvd:where", wheres))) {
    for (auto& where : wheres) {
      std::u16string rel;
      // Places with another rel are passed over. The first one without a rel, or with the plain
      // event rel, is used and ends the search, even if it has no valueString.
      if (Attribute(where.Get(), u"rel", rel) == S_OK && rel != Kvd(u"#event")) continue;
      if (Attribute(where.Get(), u"valueString", text) == S_OK) event->set_location(text);
      break;
    }
  }
  if (Select(entry, u"content", node) == S_OK && NodeText(node.Get(), text) == S_OK) event->set_body(text);
  return S_OK;
}

HRESULT Kelvo::LoadTime(IXMLDOMNode* entry, Event* event) {
  std::u16string startText, endText;
  // Entries without kvd:when are accepted, since a series keeps its times in the recurrence text.
  if (SelectNodeAttributeText(entry, u"kvd:when", u"startTime", startText) != S_OK) return S_OK;
  // A bare date in the form YYYY-MM-DD has exactly ten characters; a value with a time of day is
  // longer.
  event->set_all_day(startText.size() == 10);
  auto start = DateTime::ParseIso8601(startText);
  if (!start) {
    LogMessage(Logger::SEVERE, u"No start time in event " + event->id());
    return E_FAIL;
  }
  HRESULT hr = SelectNodeAttributeText(entry, u"kvd:when", u"endTime", endText);
  if (hr != S_OK) return hr;
  auto end = DateTime::ParseIso8601(endText);
  if (!end) {
    LogMessage(Logger::SEVERE, u"No end time in event " + event->id());
    return E_FAIL;
  }
  // A bare date paired with a timed value cannot form one event. Start and end are stored only
  // after this check, so a failure sets neither.
  if (start->IsDateOnly() != end->IsDateOnly()) {
    LogMessage(Logger::SEVERE, u"start and end times have different all_day properties");
    return E_FAIL;
  }
  event->set_start(std::move(start));
  event->set_end(std::move(end));
  return S_OK;
}

HRESULT Kelvo::LoadTransparency(IXMLDOMNode* entry, Event* event) {
  std::u16string value;
  HRESULT hr = SelectNodeAttributeText(entry, u"kvd:transparency", u"value", value);
  if (hr != S_OK) return hr;
  event->set_busy_status(value == Kvd(u"#event.transparent") ? kFree : kBusy);
  return S_OK;
}

HRESULT Kelvo::LoadEventStatus(IXMLDOMNode* entry, Event* event) {
  std::u16string value;
  HRESULT hr = SelectNodeAttributeText(entry, u"kvd:eventStatus", u"value", value);
  if (hr != S_OK) return hr;
  // An unknown status value is not an error; the event keeps the status it already had.
  if (value == Kvd(u"#event.canceled")) event->set_status(kCancelled);
  else if (value == Kvd(u"#event.confirmed")) event->set_status(kConfirmed);
  else if (value == Kvd(u"#event.tentative")) event->set_status(kTentative);
  return S_OK;
}

// Reads in two passes, because whether the organizer counts as a guest depends on the whole list:
// a sole organizer without a status adds no guests, while one listed beside others is added too.
HRESULT Kelvo::LoadAttendees(IXMLDOMNode* entry, Event* event) {
  std::vector<ComRef<IXMLDOMNode>> whos;
  HRESULT hr = SelectAll(entry, u"kvd:who", whos);
  if (FAILED(hr)) return hr;
  struct Who {
    // A borrowed pointer; the references in whos keep the nodes alive until the second loop is
    // done.
    IXMLDOMNode* node;
    bool organizer;
    std::u16string status;
  };
  std::vector<Who> read;
  for (auto& who : whos) {
    std::u16string rel, status;
    // A missing rel fails the whole reader, while the result of the status lookup is ignored: an
    // absent status stays empty and later counts as invited.
    if ((hr = Attribute(who.Get(), u"rel", rel)) != S_OK) return hr;
    SelectNodeAttributeText(who.Get(), u"kvd:attendeeStatus", u"value", status);
    read.push_back({who.Get(), rel == Kvd(u"#event.organizer"), status});
  }
  // An event the user made alone names only its organizer, without status.
  if (read.size() == 1 && read[0].organizer && read[0].status.empty()) return S_OK;
  for (const Who& who : read) {
    if ((hr = LoadAttendee(who.node, who.organizer, who.status, event)) != S_OK) return hr;
  }
  return S_OK;
}

HRESULT Kelvo::LoadAttendee(IXMLDOMNode* who, bool organizer, const std::u16string& statusText, Event* event) {
  std::u16string email, name, type;
  Attribute(who, u"email", email);
  email = ToLowerAscii(email);
  Attribute(who, u"valueString", name);
  // A guest without a display name is shown by address.
  if (name.empty()) name = email;
  int attendance = kOrganizer;
  if (!organizer) {
    SelectNodeAttributeText(who, u"kvd:attendeeType", u"value", type);
    attendance = type == Kvd(u"#event.optional") ? kOptional : kRequired;
  }
  int response = statusText == Kvd(u"#event.accepted")    ? kAccepted
                 : statusText == Kvd(u"#event.declined")  ? kDeclined
                 : statusText == Kvd(u"#event.tentative") ? kResponseTentative
                                                          : kInvited;
  event->AddGuest(email, name, attendance, response);
  return S_OK;
}

HRESULT Kelvo::LoadRecurrence(IXMLDOMNode* entry, Event* event) {
  ComRef<IXMLDOMNode> node;
  HRESULT hr = Select(entry, u"kvd:recurrence", node);
  if (FAILED(hr)) return hr;
  // Set before the rule is parsed, so an event whose rule is refused still counts as recurring,
  // but with no recurrence attached.
  event->set_is_recurring(bool(node));
  if (!node) return S_OK;
  std::u16string text;
  if ((hr = NodeText(node.Get(), text)) != S_OK) return hr;
  std::u16string why;
  auto rule = Recurrence::Parse(text, &why);
  if (!rule) {
    // The series stays as it is on both sides; the user hears why.
    event->set_load_problem(u"its repeat rule cannot be held by an Outlook series (" + why + u")");
    return E_FAIL;
  }
  // Replaces the flag set by LoadTime and must precede the next line, which moves the rule away.
  event->set_all_day(rule->start_date() && rule->start_date()->IsDateOnly());
  event->set_recurrence(std::move(rule));
  return S_OK;
}

// Adds up days, hours and minutes: 1 day, 2 hours and 30 minutes give 86400 + 7200 + 1800 = 95400
// seconds. A missing part counts as 0. A total of zero or less means no reminder, stored as -1.
HRESULT Kelvo::LoadReminder(IXMLDOMNode* entry, Event* event) {
  ComRef<IXMLDOMNode> parent, reminder;
  if (Select(entry, u"kvd:when", parent) != S_OK) parent = ComRef<IXMLDOMNode>(entry);
  long long seconds = 0;
  if (SUCCEEDED(FindElementByAttribute(nullptr, parent.Get(), u"kvd:reminder", u"", u"method", u"alert",
                                       reminder.Out(), false)) &&
      reminder) {
    std::u16string text;
    long long days = 0, hours = 0, minutes = 0;
    if (Attribute(reminder.Get(), u"days", text) == S_OK) days = ParseInt(text);
    if (Attribute(reminder.Get(), u"hours", text) == S_OK) hours = ParseInt(text);
    if (Attribute(reminder.Get(), u"minutes", text) == S_OK) minutes = ParseInt(text);
    seconds = days * 86400 + hours * 3600 + minutes * 60;
  }
  if (seconds > 0) {
    event->set_reminder_set(true);
    // The sum is held in a long long and capped here, so a huge number of days cannot wrap into a
    // negative int.
    event->set_reminder_seconds(int(std::min<long long>(seconds, INT_MAX)));
  } else {
    event->set_reminder_set(false);
    event->set_reminder_seconds(-1);
  }
  return S_OK;
}

// A missing or negative number fails the reader. As it is last in the table, the other fields are
// already loaded and the event is merely flagged.
HRESULT Kelvo::LoadSequenceNumber(IXMLDOMNode* entry, Event* event) {
  std::u16string text;
  HRESULT hr = SelectNodeAttributeText(entry, u"kelvo:sequence", u"value", text);
  if (hr != S_OK) return hr;
  int sequence = ParseInt(text);
  if (sequence < 0) {
    LogMessage(Logger::SEVERE, u"Negative sequence number read");
    return E_FAIL;
  }
  event->set_sequence_num(sequence);
  return S_OK;
}

}  // namespace calendar_tidelink_addin
