// The hosted calendar's read side: the feed, its encrypted cache, the merge
// of what changed, and the events made of it.
#include "Kelvo.h"

#include "Environment.h"
#include "KelvoFeedCache.h"
#include "KelvoXml.h"
#include "Logger.h"
#include "Recurrence.h"
#include "StringUtils.h"

#include <cstdio>
#include <list>
#include <map>
#include <set>
#include <vector>

namespace calendar_tidelink_addin {

using namespace kelvoxml;

namespace {

constexpr ULONGLONG kMaxDeltaAgeSeconds = 604800;        // 7 days
constexpr ULONGLONG kMaxFullFetchAgeSeconds = 2592000;  // 30 days

std::u16string CancelledStatus() { return std::u16string(kKvdNamespace) + u"#event.canceled"; }

// Whether one of the prefixes (each ends in "_") begins id: only the
// beginnings of id up to one of its own "_" can be such a prefix, so those
// few are looked up rather than every prefix compared (a delta that cancels
// half of a long series and changes the rest took minutes that way).
bool HasPrefix(const std::set<std::u16string>& prefixes, const std::u16string& id) {
  if (prefixes.empty()) return false;
  for (size_t at = id.find(u'_'); at != std::u16string::npos; at = id.find(u'_', at + 1))
    if (prefixes.count(id.substr(0, at + 1))) return true;
  return false;
}

// Removes from the feed and the index every entry whose id begins with prefix.
HRESULT RemoveEntriesWithPrefix(IXMLDOMNode* feed, std::map<std::u16string, ComRef<IXMLDOMNode>>& index,
                                const std::u16string& prefix) {
  ComRef<IXMLDOMNode> removed;
  for (auto it = index.lower_bound(prefix); it != index.end() && it->first.compare(0, prefix.size(), prefix) == 0;) {
    HRESULT hr = feed->removeChild(it->second.Get(), removed.Out());
    if (FAILED(hr)) return hr;
    it = index.erase(it);
  }
  return S_OK;
}

// Feeds the cached feed's bytes to the document in pieces, as it parses them.
bool LoadDocumentFromBytes(IXMLDOMDocument* document, const std::string& bytes) {
  ComRef<IStream> stream;
  if (FAILED(document->QueryInterface(IID_IStream, reinterpret_cast<void**>(stream.Out()))) || !stream) return false;
  for (size_t at = 0; at < bytes.size(); at += 8192) {
    ULONG piece = ULONG(std::min<size_t>(8192, bytes.size() - at));
    ULONG written = 0;
    if (stream->Write(bytes.data() + at, piece, &written) != S_OK || written != piece) return false;
  }
  return SUCCEEDED(stream->Commit(0));
}

}  // namespace

Kelvo::Kelvo(KelvoConnection* connection, const std::u16string& email, const std::u16string& calendarId)
    : Calendar(email), connection_(connection), calendarId_(calendarId) {}

Kelvo::~Kelvo() {
  entryNodes_.clear();
  editUrls_.clear();
}

std::string Kelvo::GetCachePath() const {
  std::string folder = dataFolder_.empty() ? ToUtf8(GetDataFilesDir()) : dataFolder_;
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  return FeedCachePath(folder, name_, calendarId_);
}

std::u16string& Kelvo::GetName(std::u16string& name) { return name = u"Kelvo"; }

bool Kelvo::LoadEvent(Event*) { return true; }

std::unique_ptr<DateTime> Kelvo::GetUpdated(Event* event) {
  if (!event) return nullptr;
  std::unique_ptr<DateTime> result = event->updated() ? std::make_unique<DateTime>(*event->updated()) : nullptr;
  if (event->is_recurring() && event->recurrence()) {
    for (Event* exception : event->recurrence()->GetExceptions()) {
      if (exception->updated() && (!result || *exception->updated() > *result))
        result = std::make_unique<DateTime>(*exception->updated());
    }
  }
  return result;
}

bool Kelvo::GetEditUrl(const std::u16string& id, Url& url) const {
  auto it = editUrls_.find(id);
  if (it == editUrls_.end()) return false;
  url = it->second;
  return true;
}

std::u16string Kelvo::GetLastPathSegment(const std::u16string& url) {
  return calendar_tidelink_addin::GetLastPathSegment(url);
}
std::unique_ptr<DateTime> Kelvo::ReadLastFullFetchTime() { return calendar_tidelink_addin::ReadLastFullFetchTime(); }
void Kelvo::WriteLastFullFetchTime() { calendar_tidelink_addin::WriteLastFullFetchTime(); }

bool Kelvo::FetchEvents(const DateTime*, std::u16string& message, IProgressMonitor* progress) {
  Logger::Block block(u"Kelvo::FetchEvents");
  if (!progress) progress = GetNullProgressMonitor();
  progress->BeginTask(LoadResString(IDS_LOADING_EVENTS), 100);
  SubProgressMonitor fetchMonitor(progress, 50);
  SubProgressMonitor processMonitor(progress, 50);

  ComRef<IXMLDOMDocument> baseDocument;
  if (FAILED(CreateDOMDocument(baseDocument.Out())) || !baseDocument) {
    message = LoadResString(IDS_XML_ERROR);
    return false;
  }
  const std::string cachePath = GetCachePath();

  // The cached feed and the time from which only changes are asked for.
  std::unique_ptr<DateTime> baseTime;
  ComRef<IXMLDOMNode> baseFeed;
  std::string cached;
  if (ReadFeedCache(cachePath, cached) && LoadDocumentFromBytes(baseDocument.Get(), cached) &&
      Select(baseDocument.Get(), u"feed", baseFeed) == S_OK) {
    std::u16string stamp;
    if (SelectNodeText(baseFeed.Get(), u"updated", stamp) == S_OK) baseTime = DateTime::ParseIso8601(stamp);
  }
  cached.clear();
  if (baseTime) {
    LogMessage(Logger::INFO, u"Base time: " + DateTime::ToIso8601(*baseTime));
    baseTime = baseTime->AddSeconds(1);
    std::unique_ptr<DateTime> now = DateTime::Now();
    if (!baseTime || !now || DateTime::SecondsSince(*now, *baseTime) > kMaxDeltaAgeSeconds) baseTime.reset();
    std::unique_ptr<DateTime> last = ReadLastFullFetchTime();
    if (baseTime && last && DateTime::SecondsSince(*now, *last) > kMaxFullFetchAgeSeconds) baseTime.reset();
  }

  ComRef<IXMLDOMDocument> fetched;
  if (FAILED(CreateDOMDocument(fetched.Out())) || !fetched) {
    message = LoadResString(IDS_XML_ERROR);
    return false;
  }
  if (!connection_ || !connection_->GetKelvoXML(baseTime.get(), fetched.Get(), message, &fetchMonitor)) return false;
  if (!baseTime) WriteLastFullFetchTime();

  ComRef<IXMLDOMNode> fetchedFeed;
  if (Select(fetched.Get(), u"feed", fetchedFeed) != S_OK) {
    message = FormatErrorMessage(ERROR_CODE_NO_FEED);
    return false;
  }
  IXMLDOMDocument* resultDocument = fetched.Get();
  ComRef<IXMLDOMNode> resultFeed = fetchedFeed;
  if (baseTime) {
    ApplyDelta(baseFeed.Get(), fetchedFeed.Get());  // what merged stays merged
    resultDocument = baseDocument.Get();
    resultFeed = baseFeed;
  }

  // The merged feed becomes the next run's cache.
  ByteArrayWriteStream saved;
  VARIANT destination;
  VariantInit(&destination);
  destination.vt = VT_UNKNOWN;
  destination.punkVal = static_cast<IStream*>(&saved);
  if (FAILED(resultDocument->save(destination))) {
    message = FormatErrorMessage(ERROR_CODE_FEED_CACHE);
    return false;
  }
  // A cache that was not written would make the next run ask only for
  // changes since a feed it does not hold.
  if (!WriteFeedCache(cachePath, saved.GetBytes())) {
    LogMessage(Logger::SEVERE, u"Kelvo::WriteFeedCache FAILED");
    return false;
  }

  return ProcessFeed(resultFeed.Get(), events_, message, &processMonitor);
}

HRESULT Kelvo::ApplyDelta(IXMLDOMNode* baseFeed, IXMLDOMNode* deltaFeed) {
  Logger::Block block(u"Kelvo::ApplyDelta");
  if (!baseFeed || !deltaFeed) return E_POINTER;
  ComRef<IXMLDOMDocument> baseDocument;
  HRESULT hr = baseFeed->get_ownerDocument(baseDocument.Out());
  if (hr != S_OK) return FAILED(hr) ? hr : E_FAIL;

  std::vector<ComRef<IXMLDOMNode>> entries;
  if ((hr = SelectAll(baseFeed, u"entry", entries)) != S_OK) return hr;
  LogMessage(Logger::INFO, u"Base feed contains " + IntToString(int(entries.size())) + u" entries");
  std::map<std::u16string, ComRef<IXMLDOMNode>> index;
  for (auto& entry : entries) {
    std::u16string id;
    if ((hr = SelectNodeText(entry.Get(), u"id", id)) != S_OK) return hr;
    LogMessage(Logger::VERBOSE, u"Processing base node: " + id);
    index[id] = entry;
  }

  if ((hr = SelectAll(deltaFeed, u"entry", entries)) != S_OK) return hr;
  LogMessage(Logger::INFO, u"Delta feed contains " + IntToString(int(entries.size())) + u" entries");
  std::map<std::u16string, std::list<ComRef<IXMLDOMNode>>> cancelledExceptions;
  // "<id>_" of every cancelled entry of the delta, whatever its place in it.
  std::set<std::u16string> cancelledSeries;
  for (auto& entry : entries) {
    std::u16string id, status;
    if (SelectNodeText(entry.Get(), u"id", id) == S_OK &&
        SelectNodeAttributeText(entry.Get(), u"kvd:eventStatus", u"value", status) == S_OK &&
        status == CancelledStatus())
      cancelledSeries.insert(id + u"_");
  }
  ComRef<IXMLDOMNode> removed;
  for (auto& entry : entries) {
    std::u16string id, status, original;
    if ((hr = SelectNodeText(entry.Get(), u"id", id)) != S_OK) return hr;
    LogMessage(Logger::VERBOSE, u"Processing delta node: " + id);
    if ((hr = SelectNodeAttributeText(entry.Get(), u"kvd:eventStatus", u"value", status)) != S_OK) return hr;
    auto known = index.find(id);
    if (known != index.end()) {
      ComRef<IXMLDOMNode> old = known->second;
      if (FAILED(hr = baseFeed->removeChild(old.Get(), removed.Out()))) return hr;
      index.erase(known);
      ComRef<IXMLDOMNode> recurrence;
      if (Select(entry.Get(), u"kvd:recurrence", recurrence) == S_OK) {
        std::u16string newSequence, oldSequence;
        SelectNodeAttributeText(entry.Get(), u"kelvo:sequence", u"value", newSequence);
        SelectNodeAttributeText(old.Get(), u"kelvo:sequence", u"value", oldSequence);
        LogMessage(Logger::VERBOSE, u"New sequence: " + newSequence);
        LogMessage(Logger::VERBOSE, u"Old sequence: " + oldSequence);
        int now = ParseInt(newSequence), before = ParseInt(oldSequence);
        // A live series whose sequence moved: its exception entries (ids of
        // the series id, "_" and the original start) are no longer valid.
        if (now != before && FAILED(hr = RemoveEntriesWithPrefix(baseFeed, index, id + u"_"))) return hr;
      }
    }
    // A cancelled series takes its exceptions with it, whatever its sequence
    // says: left behind, a moved occurrence would come back as an event.
    if (status == CancelledStatus() && FAILED(hr = RemoveEntriesWithPrefix(baseFeed, index, id + u"_"))) return hr;
    SelectNodeAttributeText(entry.Get(), u"kvd:originalEvent", u"id", original);
    if (!original.empty() && status != CancelledStatus() && HasPrefix(cancelledSeries, id)) {
      // A changed occurrence of a series that this delta cancels stays out.
      LogMessage(Logger::VERBOSE, u"Dropping exception of a cancelled series: " + id);
      continue;
    }
    if (!original.empty() || status != CancelledStatus()) {
      LogMessage(Logger::VERBOSE, u"Appending delta node: " + id);
      ComRef<IXMLDOMNode> copy, appended;
      if (FAILED(hr = ImportNode(baseDocument.Get(), entry.Get(), copy))) return hr;
      if (FAILED(hr = baseFeed->appendChild(copy.Get(), appended.Out()))) return hr;
      if (status == CancelledStatus()) cancelledExceptions[original].push_back(appended);
    }
  }

  // A cancelled exception whose series is not in the merged feed goes again.
  if ((hr = SelectAll(baseFeed, u"entry", entries)) != S_OK) return hr;
  for (auto& entry : entries) {
    std::u16string id;
    if (SelectNodeText(entry.Get(), u"id", id) == S_OK) cancelledExceptions.erase(GetLastPathSegment(id));
  }
  for (auto& [original, orphans] : cancelledExceptions)
    for (auto& orphan : orphans) baseFeed->removeChild(orphan.Get(), removed.Out());

  // The merged feed carries the delta's stamp.
  std::u16string stamp;
  if ((hr = SelectNodeText(deltaFeed, u"updated", stamp)) != S_OK) return hr;
  ComRef<IXMLDOMNode> oldStamp, newStamp, text;
  if (Select(baseFeed, u"updated", oldStamp) == S_OK && FAILED(hr = baseFeed->removeChild(oldStamp.Get(), removed.Out())))
    return hr;
  if (FAILED(hr = AppendElement(baseDocument.Get(), baseFeed, u"updated", kAtomNamespace, newStamp.Out()))) return hr;
  if (FAILED(hr = SetText(newStamp.Get(), stamp))) return hr;
  return S_OK;
}

bool Kelvo::ProcessFeed(IXMLDOMNode* feed, EventMap& events, std::u16string& message, IProgressMonitor* monitor) {
  if (!monitor) monitor = GetNullProgressMonitor();
  ComRef<IXMLDOMNodeList> list;
  long count = 0;
  if (!feed || FAILED(feed->selectNodes(Bstr(u"entry"), list.Out())) || !list || FAILED(list->get_length(&count))) {
    message = LoadResString(IDS_XML_ERROR);
    LogMessage(Logger::SEVERE, u"could not process XML data");
    return false;
  }
  monitor->BeginTask(LoadResString(IDS_ANALYZING_EVENTS), int(count));
  LogMessage(Logger::INFO, IntToString(int(count)) + u" entries read");
  bool cancelled = monitor->IsCanceled();

  struct PendingException {
    std::unique_ptr<Event> event;
    std::u16string seriesHref;
  };
  std::vector<PendingException> exceptions;
  int kept = 0;
  for (long i = 0; i < count && !cancelled; ++i) {
    cancelled = monitor->IsCanceled();
    monitor->Worked(1);
    ComRef<IXMLDOMNode> entry;
    if (list->get_item(i, entry.Out()) != S_OK || !entry) {
      message = LoadResString(IDS_XML_ERROR);
      LogMessage(Logger::SEVERE, u"could not process XML data");
      monitor->Done();
      return false;
    }
    std::unique_ptr<Event> event = CreateEventFromEntry(entry.Get());
    if (!event) {
      LogMessage(Logger::SEVERE, u"could not create Kelvo event");
      return false;
    }
    std::u16string href;
    SelectNodeAttributeText(entry.Get(), u"kvd:originalEvent", u"href", href);
    bool isException = !href.empty();
    if (event->status() == kCancelled && !isException) continue;
    auto self = event->guests().find(name_);
    if (self != event->guests().end() && self->second.response_status() == kDeclined) {
      if (!isException) continue;
      event->set_status(kCancelled);
    }
    const std::u16string id = event->id();
    if (isException) {
      exceptions.push_back({std::move(event), href});
    } else {
      events[id] = std::move(event);
    }
    ++kept;
    monitor->SubTask(FormatProgressCount(int(i) + 1, int(count)));
    LogMessage(Logger::VERBOSE, u"Saving xml entry " + id);
    entryNodes_[id] = entry;
  }

  for (PendingException& pending : exceptions) {
    auto series = events.find(pending.seriesHref);
    if (series != events.end() && series->second->recurrence()) {
      if (pending.event->load_failed()) series->second->set_load_failed(true);
      series->second->recurrence()->AddException(std::move(pending.event));
      continue;
    }
    if (pending.event->status() == kCancelled) continue;  // nothing left to cancel
    // An exception without its series stands as an event of its own, under a
    // UID of its own: the series UID and the day it stood for.
    if (const DateTime* original = pending.event->original_date()) {
      SYSTEMTIME local{};
      if (DateTime::UtcToLocal(*original, local)) {
        char day[16];
        std::snprintf(day, sizeof day, "%04d%02d%02d", local.wYear, local.wMonth, local.wDay);
        pending.event->set_ical_uid(pending.event->ical_uid() + u"|" + FromUtf8(day));
      }
    }
    const std::u16string id = pending.event->id();
    events[id] = std::move(pending.event);
  }
  LogMessage(Logger::INFO, IntToString(kept) + u" entries processed");
  monitor->Done();
  return true;
}

}  // namespace calendar_tidelink_addin
