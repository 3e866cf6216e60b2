// The hosted calendar's write side: inserts with their conflict answers,
// updates with the series' exception entries, and deletes.
#include "Kelvo.h"

#include "KelvoXml.h"
#include "Logger.h"
#include "Recurrence.h"
#include "StringUtils.h"

#include <map>
#include <set>

namespace calendar_tidelink_addin {

using namespace kelvoxml;

namespace {

// A yearly series of one-hour events from 1 January 2020: written over a
// series whose exception entries are no longer all wanted, so that the
// service lets go of them.
const char16_t kPlaceholderRule[] = u"DTSTART:20200101T000000\r\nDURATION:PT3600S\r\nRRULE:FREQ=YEARLY";

// Strict order by time, which lets the map and the set below match exceptions by their original
// date.
struct DateLess {
  bool operator()(const DateTime& a, const DateTime& b) const { return a < b; }
};

// A reply that does not parse, or holds no entry, comes back from the DOM
// helpers as S_FALSE; passed on as it is, the synchroniser would count the
// write as ignored instead of failed.
HRESULT AsFailure(HRESULT hr) { return hr == S_FALSE ? E_FAIL : hr; }

// The rule text as the service compares it: line ends do not count.
std::u16string RuleText(const Event* event) {
  // A null event or one without a recurrence gives empty text.
  // "DURATION:PT3600S\r\nRRULE:FREQ=YEARLY" and the same text with a bare "\n" come out equal.
  std::u16string text = event && event->recurrence() ? event->recurrence()->text() : std::u16string();
  std::u16string out;
  for (char16_t c : text)
    if (c != u'\r') out.push_back(c);
  return out;
}

}  // namespace

// Adds the event as a new entry, or takes over the entry the service already holds when it answers
// 409, and then writes the exceptions under the resulting id. newId and newUpdated are filled
// before the exceptions are tried, so they can be set even when the call fails; the result code
// decides.
HRESULT Kelvo::Import(Event* event, std::u16string& newId, std::unique_ptr<DateTime>& newUpdated,
                      std::u16string& message) {
  Logger::Block block(u"Kelvo::Import");
  if (!event) return E_POINTER;
  std::u16string text;
  HRESULT hr = GetEventXml(event, std::u16string(), text, true, false);
  // Ignored is passed on without a log line, since it is an outcome of its own and not an error.
  if (hr == kCalendarIgnored) return hr;
  if (hr != S_OK) {
    LogMessage(Logger::SEVERE, u"Unable to get XML for event");
    return hr;
  }
  if (!connection_) return E_FAIL;
  std::u16string reply;
  int status = connection_->AddEntry(text, reply, message);
  if (status == 409) {
    // On success reply holds the answer to the update, so the parsing below serves both ways.
    hr = ResolveConflictAndUpdate(event, reply, message);
    if (hr != S_OK) {
      LogMessage(Logger::SEVERE, u"Unable to resolve conflict");
      return hr;
    }
  } else if (status != 201) {
    LogMessage(Logger::SEVERE, u"Unable to add entry for new event");
    return E_FAIL;
  }
  std::unique_ptr<Event> created;
  if ((hr = ParseEntryResponse(reply, created)) != S_OK) return AsFailure(hr);
  if (!created || created->load_failed() || !created->updated()) {
    LogMessage(Logger::SEVERE, u"Could not create event for response");
    return E_FAIL;
  }
  newUpdated = std::make_unique<DateTime>(*created->updated());
  newId = created->id();
  LogMessage(Logger::VERBOSE, u"Successfully imported event with new id: " + newId);

  // The exceptions go under the new series entry.
  const std::u16string oldId = event->id();
  // The event carries the new id only while its exceptions are written; the old one is put back on
  // success and on failure alike.
  event->set_id(newId);
  hr = UpdateExceptions(newId, event, newUpdated, message);
  if (hr != S_OK) {
    std::u16string scratch;
    Delete(newId, scratch);  // the series without its exceptions would be wrong on the service
  }
  event->set_id(oldId);
  return hr;
}

// Answers a 409: fetches the entry that is in the way by its iCal uid, raises the event's sequence
// number above it where needed, and overwrites it. The event keeps the raised number afterwards.
// reply is replaced by the update's answer, which callers parse as if the add had worked.
HRESULT Kelvo::ResolveConflictAndUpdate(Event* event, std::u16string& reply, std::u16string& message) {
  Logger::Block block(u"Kelvo::ResolveConflictAndUpdate");
  if (!event || !connection_) return E_FAIL;
  // An exception shares its uid with the series, so its original date is passed along to tell the
  // two apart; an event without one passes an empty suffix.
  std::u16string suffix = event->original_date() ? DateTime::ToICal(*event->original_date()) : std::u16string();
  std::u16string entryText;
  if (!connection_->GetEntryById(event->ical_uid(), suffix, true, entryText, message)) {
    LogMessage(Logger::SEVERE, u"Unable to fetch entry by id");
    return E_FAIL;
  }
  ComRef<IXMLDOMDocument> document;
  HRESULT hr = ParseDocument(entryText, document);
  if (hr != S_OK) {
    LogMessage(Logger::SEVERE, u"Could not parse response");
    return AsFailure(hr);
  }
  ComRef<IXMLDOMNode> entry;
  if ((hr = Select(document.Get(), u"entry", entry)) != S_OK) {
    LogMessage(Logger::SEVERE, u"No 'entry' in response");
    return AsFailure(hr);
  }
  std::unique_ptr<Event> existing = CreateEventFromEntry(entry.Get());
  if (!existing || existing->load_failed()) {
    LogMessage(Logger::SEVERE, u"Unable to parse generated event");
    return E_FAIL;
  }
  // Stored under the service's id before the calls below, which look the entry up by that same id.
  entryNodes_[existing->id()] = entry;
  // The number must end up higher than the stored one: local 2 against stored 2 becomes 3, while
  // local 5 against stored 2 stays 5.
  if (event->sequence_num() <= existing->sequence_num()) event->set_sequence_num(existing->sequence_num() + 1);
  std::u16string text;
  if ((hr = GetEventXml(event, existing->id(), text, false, false)) != S_OK) {
    LogMessage(Logger::SEVERE, u"Unable to get XML for event");
    return hr;
  }
  Url editUrl;
  if (!GetEditUrl(existing->id(), editUrl) || connection_->UpdateEntry(editUrl, text, true, reply, message) != 200) {
    LogMessage(Logger::SEVERE, u"Unable to update existing canceled event");
    return E_FAIL;
  }
  return S_OK;
}

// S_OK says only that an entry was found: event can still be null or marked as failed to load, so
// callers test both. S_FALSE from the helpers is returned unchanged, and callers turn it into a
// failure with AsFailure.
HRESULT Kelvo::ParseEntryResponse(const std::u16string& reply, std::unique_ptr<Event>& event) {
  ComRef<IXMLDOMDocument> document;
  HRESULT hr = ParseDocument(reply, document);
  if (hr != S_OK) {
    LogMessage(Logger::SEVERE, u"Could not parse response");
    return hr;
  }
  ComRef<IXMLDOMNode> entry;
  if ((hr = Select(document.Get(), u"entry", entry)) != S_OK) {
    LogMessage(Logger::SEVERE, u"No 'entry' in response");
    return hr;
  }
  event = CreateEventFromEntry(entry.Get());
  return S_OK;
}

// Deletes the known exception entries of a series first and the entry itself last. Only the last
// deletion decides the result; a failed exception deletion does not stop the rest. events_ is left
// as it is.
HRESULT Kelvo::Delete(const std::u16string& id, std::u16string& message) {
  Logger::Block block(u"Kelvo::Delete");
  if (!connection_) return E_FAIL;
  // An id that is not in events_, such as that of a series Import has just added, can still be
  // deleted; only the exception step is skipped.
  auto stored = events_.find(id);
  if (stored != events_.end() && stored->second->is_recurring() && stored->second->recurrence()) {
    for (Event* exception : stored->second->recurrence()->GetExceptions()) {
      Url url;
      if (exception->status() != 0 && GetEditUrl(exception->id(), url)) connection_->DeleteEntry(url, message);
    }
  }
  Url url;
  if (!GetEditUrl(id, url)) {
    LogMessage(Logger::SEVERE, u"No edit address for " + id);
    return E_FAIL;
  }
  return connection_->DeleteEntry(url, message) ? S_OK : E_FAIL;
}

// Overwrites a stored entry in three steps: stale exceptions are cleared, the entry itself is
// written, and then its exceptions follow. A failure stops the sequence without undoing what the
// service has already accepted. newId is the id passed in.
HRESULT Kelvo::Update(const std::u16string& id, Event* event, std::u16string& newId,
                      std::unique_ptr<DateTime>& newUpdated, std::u16string& message) {
  Logger::Block block(u"Kelvo::Update");
  if (!event || !connection_) return E_FAIL;
  // Must come before storedRule is read: when it clears anything it sets the stored rule to the
  // placeholder, and the comparison further down then sees a changed rule and has the exceptions
  // written again.
  HRESULT hr = ClearStaleExceptions(id, event, message);
  if (hr != S_OK) return hr;
  auto stored = events_.find(id);
  // An id that is not stored gives an empty rule, so a recurring event with any rule text counts
  // as changed.
  const std::u16string storedRule = stored == events_.end() ? std::u16string() : RuleText(stored->second.get());
  std::u16string text;
  if ((hr = GetEventXml(event, id, text, false, false)) != S_OK) return hr;
  newId = id;
  Url url;
  std::u16string reply;
  if (!GetEditUrl(id, url) || connection_->UpdateEntry(url, text, false, reply, message) != 200) return E_FAIL;
  std::unique_ptr<Event> updated;
  if ((hr = ParseEntryResponse(reply, updated)) != S_OK) return AsFailure(hr);
  if (!updated || updated->load_failed() || !updated->updated()) {
    LogMessage(Logger::SEVERE, u"Could not load update response.");
    return E_FAIL;
  }
  newUpdated = std::make_unique<DateTime>(*updated->updated());
  updated.reset();
  // A series whose rule changed has lost its exception entries on the
  // service: every exception of the local item is written again, as new
  // entries (an entry the service still holds answers 409 and is updated).
  const bool ruleChanged = event->is_recurring() && RuleText(event) != storedRule;
  if (ruleChanged) LogMessage(Logger::INFO, u"Series rule changed, writing its exceptions again");
  // With a changed rule the stored exceptions are left out of the matching, which sends each local
  // one down the add path. newUpdated may move forward here, as each exception written brings its
  // own time.
  hr = UpdateExceptions(id, event, newUpdated, message, !ruleChanged);
  if (hr != S_OK && hr != kCalendarIgnored) LogMessage(Logger::SEVERE, u"Exception update failed");
  return hr;
}

// Pairs local and stored exceptions by original date. One without a partner is added, one with a
// live partner updates it, and one whose partner is cancelled is skipped. With 3 and 10 May stored
// and 10 and 17 May local, the 10th is updated, the 17th is added and the 3rd is not looked at;
// removing that one is the task of ClearStaleExceptions. The first failure ends the loop, and
// exceptions already written stay.
HRESULT Kelvo::UpdateExceptions(const std::u16string& seriesId, Event* event, std::unique_ptr<DateTime>& updated,
                                std::u16string& message, bool useStoredExceptions) {
  Logger::Block block(u"Kelvo::UpdateExceptions");
  if (!event->is_recurring() || !event->recurrence()) return S_OK;
  // The pointers belong to the stored event in events_, so that entry must stay in place during
  // the loop. If two stored exceptions share a date, the first one is kept.
  std::map<DateTime, Event*, DateLess> oldExceptions;
  Event* old = nullptr;
  if (auto it = events_.find(seriesId); it != events_.end()) old = it->second.get();
  if (useStoredExceptions && old && old->is_recurring() && old->recurrence()) {
    for (Event* e : old->recurrence()->GetExceptions())
      if (e->original_date()) oldExceptions.emplace(*e->original_date(), e);
  }
  LogMessage(Logger::VERBOSE, u"Found old exceptions: " + IntToString(int(oldExceptions.size())));

  for (Event* x : event->recurrence()->GetExceptions()) {
    if (!x->original_date()) {
      LogMessage(Logger::SEVERE, u"Unable to create exception");
      return E_FAIL;
    }
    LogMessage(Logger::VERBOSE, u"Processing exception at: " + DateTime::ToICal(*x->original_date()));
    std::u16string reply, text;
    auto found = oldExceptions.find(*x->original_date());
    Event* e = found == oldExceptions.end() ? nullptr : found->second;
    HRESULT hr;
    if (!e) {
      // An exception never goes out with a lower number than its series: 1 under a series at 4 is
      // sent as 4, while 6 stays 6.
      x->set_sequence_num(std::max(x->sequence_num(), event->sequence_num()));
      if ((hr = GenerateXML(x, std::u16string(), seriesId, text, true, true)) != S_OK) {
        LogMessage(Logger::SEVERE, u"Unable to create exception");
        return hr;
      }
      LogMessage(Logger::VERBOSE, u"This exception did not exist");
      int status = connection_->AddEntry(text, reply, message);
      if (status == 409) {
        if ((hr = ResolveConflictAndUpdate(x, reply, message)) != S_OK) {
          LogMessage(Logger::SEVERE, u"Unable to resolve conflict");
          return hr;
        }
      } else if (status != 201) {
        LogMessage(Logger::SEVERE, u"Could not add exception via the feed");
        return E_FAIL;
      }
    } else if (e->status() != kCancelled) {
      LogMessage(Logger::VERBOSE, u"This exception existed");
      if ((hr = GenerateXML(x, e->id(), seriesId, text, false, true)) != S_OK) {
        LogMessage(Logger::SEVERE, u"Unable to update exception");
        return hr;
      }
      Url url;
      // A missing edit address becomes -1, which matches neither 409 nor 200 and so ends in the
      // failure below.
      int status = GetEditUrl(e->id(), url) ? connection_->UpdateEntry(url, text, false, reply, message) : -1;
      Url seriesUrl;
      if (status == 409 && old && GetEditUrl(old->id(), seriesUrl)) {
        // The service may want the exception addressed with the series'
        // version segment.
        LogMessage(Logger::INFO, u"Updating non-specialized exception");
        // Keeps the exception's path up to its last slash and takes the last segment from the
        // series: "/full/x_1/7" with series "/full/x/9" gives "/full/x_1/9". The segment is copied
        // with its slash, so none is added.
        size_t cut = url.path.rfind(u'/');
        size_t from = seriesUrl.path.rfind(u'/');
        Url retry = url;
        retry.path = url.path.substr(0, cut == std::u16string::npos ? 0 : cut) +
                     (from == std::u16string::npos ? seriesUrl.path : seriesUrl.path.substr(from));
        LogMessage(Logger::INFO, u"Using edit url: " + retry.path);
        status = connection_->UpdateEntry(retry, text, false, reply, message);
      }
      if (status != 200) {
        LogMessage(Logger::SEVERE, u"Could not update exception via the feed");
        return E_FAIL;
      }
    } else {
      LogMessage(Logger::VERBOSE, u"This exception existed");
      // A cancelled entry is not brought back: the local exception has to be cancelled too,
      // otherwise the whole call fails.
      if (x->status() != kCancelled) {
        LogMessage(Logger::SEVERE, u"Exception was cancelled, but stopped being so");
        return E_FAIL;
      }
      // Nothing was sent, so there is no reply to parse.
      continue;
    }
    std::unique_ptr<Event> answer;
    if ((hr = ParseEntryResponse(reply, answer)) != S_OK) {
      LogMessage(Logger::SEVERE, u"Could not parse response");
      return AsFailure(hr);
    }
    if (!answer || answer->load_failed() || !answer->updated()) {
      LogMessage(Logger::SEVERE, u"Could not parse response 2");
      return E_FAIL;
    }
    // Keeps the latest time: starting at 10:00, replies of 10:05 and 10:03 leave 10:05. A null
    // start takes the first reply's time.
    if (!updated || *answer->updated() > *updated) updated = std::make_unique<DateTime>(*answer->updated());
  }
  return S_OK;
}

// Acts only when a stored exception has no counterpart in the local event. It then overwrites the
// stored series with the placeholder rule, takes the new edit address from the reply and forgets
// the stored exceptions. In all other cases it returns S_OK without contacting the service.
HRESULT Kelvo::ClearStaleExceptions(const std::u16string& id, Event* event, std::u16string& message) {
  auto it = events_.find(id);
  if (!event->is_recurring() || it == events_.end()) return S_OK;
  Event* stored = it->second.get();
  if (!stored->is_recurring() || !stored->recurrence() || stored->recurrence()->GetExceptions().empty()) return S_OK;
  // Stays empty when the local event has no recurrence, which makes every stored exception stale.
  std::set<DateTime, DateLess> wanted;
  if (event->recurrence())
    for (Event* x : event->recurrence()->GetExceptions())
      if (x->original_date()) wanted.insert(*x->original_date());
  bool stale = false;
  // A stored exception without an original date cannot be matched, so it counts as stale as well.
  for (Event* e : stored->recurrence()->GetExceptions())
    if (!e->original_date() || !wanted.count(*e->original_date())) stale = true;
  if (!stale) return S_OK;

  stored->recurrence()->set_text(kPlaceholderRule);
  std::u16string text;
  HRESULT hr = GetEventXml(stored, stored->id(), text, false, false);
  if (hr != S_OK) return hr;
  Url url;
  std::u16string reply;
  if (!GetEditUrl(id, url) || connection_->UpdateEntry(url, text, false, reply, message) != 200) return E_FAIL;
  ComRef<IXMLDOMDocument> document;
  if ((hr = ParseDocument(reply, document)) != S_OK) {
    LogMessage(Logger::SEVERE, u"Could not parse response for: " + id);
    return AsFailure(hr);
  }
  ComRef<IXMLDOMNode> entry;
  if ((hr = Select(document.Get(), u"entry", entry)) != S_OK) {
    LogMessage(Logger::SEVERE, u"No 'entry' in response for: " + id);
    return AsFailure(hr);
  }
  // Update writes to this same entry right afterwards, so the address must come from the reply and
  // not from before the placeholder was written.
  if ((hr = LoadEditUrl(entry.Get(), stored)) != S_OK) return AsFailure(hr);
  // Done only after the service has accepted the placeholder; a failure before this point leaves
  // the list in place.
  stored->recurrence()->ClearExceptions();
  return S_OK;
}

}  // namespace calendar_tidelink_addin
