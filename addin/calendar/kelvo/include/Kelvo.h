// The hosted calendar as a Calendar: the service's feed (full or only what
// changed since the cached copy), the encrypted feed cache, the entry format
// in both directions, and inserts, updates and deletes with a series'
// exception entries and the service's conflict answers.
#pragma once

#include "Calendar.h"
#include "KelvoConnection.h"
#include "KelvoDom.h"

#include <map>
#include <memory>
#include <string>

namespace calendar_tidelink_addin {

// The service's namespaces and its value prefix ("kvd" + "#event...").
extern const char16_t kAtomNamespace[];
extern const char16_t kKvdNamespace[];
extern const char16_t kKelvoNamespace[];
// A body that begins with this is the service's own link text; it is never written back.
extern const char16_t kHyperlinkPrefix[];

class Kelvo : public Calendar {
 public:
  // Takes ownership of the connection (may be null: every request then fails).
  Kelvo(KelvoConnection* connection, const std::u16string& email, const std::u16string& calendarId);
  ~Kelvo() override;

  // Where the feed cache lives (the add-in's data folder); set by the driver.
  void set_data_folder(const std::string& folder) { dataFolder_ = folder; }
  std::string GetCachePath() const;

  std::u16string& GetName(std::u16string& name) override;
  bool FetchEvents(const DateTime* since, std::u16string& message, IProgressMonitor* progress) override;
  bool LoadEvent(Event* event) override;
  HRESULT Import(Event* event, std::u16string& newId, std::unique_ptr<DateTime>& newUpdated,
                 std::u16string& message) override;
  HRESULT Update(const std::u16string& id, Event* event, std::u16string& newId, std::unique_ptr<DateTime>& newUpdated,
                 std::u16string& message) override;
  HRESULT Delete(const std::u16string& id, std::u16string& message) override;
  std::unique_ptr<DateTime> GetUpdated(Event* event) override;

  // Read side.
  HRESULT ApplyDelta(IXMLDOMNode* baseFeed, IXMLDOMNode* deltaFeed);
  bool ProcessFeed(IXMLDOMNode* feed, EventMap& events, std::u16string& message, IProgressMonitor* monitor);
  std::unique_ptr<Event> CreateEventFromEntry(IXMLDOMNode* entry);
  HRESULT LoadEventFromEntry(IXMLDOMNode* entry, Event* event);
  HRESULT LoadEditUrl(IXMLDOMNode* entry, Event* event);
  bool GetEditUrl(const std::u16string& id, Url& url) const;
  static std::u16string GetLastPathSegment(const std::u16string& url);
  static std::unique_ptr<DateTime> ReadLastFullFetchTime();
  static void WriteLastFullFetchTime();
  void ReportLoadFailure(const std::u16string& reader, HRESULT hr, Event* event);

  // Write side: entry texts.
  HRESULT GetEventXml(Event* event, const std::u16string& entryId, std::u16string& text, bool newEntry,
                      bool exception);
  HRESULT GenerateXML(Event* event, const std::u16string& entryId, const std::u16string& seriesId,
                      std::u16string& text, bool newEntry, bool exception);
  HRESULT CreateEntryElement(IXMLDOMDocument* document, ComRef<IXMLDOMNode>& entry);
  HRESULT UpdateXML(Event* event, IXMLDOMDocument* document, IXMLDOMNode* entry, bool exception);

  // Write side: the service.
  HRESULT ResolveConflictAndUpdate(Event* event, std::u16string& reply, std::u16string& message);
  HRESULT ParseEntryResponse(const std::u16string& reply, std::unique_ptr<Event>& event);
  // useStoredExceptions false: the service holds none of the series'
  // exception entries any more, each one is posted as new.
  HRESULT UpdateExceptions(const std::u16string& seriesId, Event* event, std::unique_ptr<DateTime>& updated,
                           std::u16string& message, bool useStoredExceptions = true);
  HRESULT ClearStaleExceptions(const std::u16string& id, Event* event, std::u16string& message);

  KelvoConnection* connection() const { return connection_.get(); }
  const std::map<std::u16string, Url>& editUrls() const { return editUrls_; }
  std::map<std::u16string, ComRef<IXMLDOMNode>>& entryNodes() { return entryNodes_; }

 private:
  // Writers of the entry format.
  HRESULT UpdateSendEventNotifications(IXMLDOMDocument* doc, IXMLDOMNode* entry);
  HRESULT UpdateBasicInfo(Event* event, IXMLDOMDocument* doc, IXMLDOMNode* entry);
  HRESULT SetIcalUID(Event* event, IXMLDOMDocument* doc, IXMLDOMNode* entry);
  HRESULT UpdateTime(Event* event, IXMLDOMDocument* doc, IXMLDOMNode* entry);
  HRESULT UpdateTransparency(Event* event, IXMLDOMDocument* doc, IXMLDOMNode* entry);
  HRESULT UpdateEventStatus(Event* event, IXMLDOMDocument* doc, IXMLDOMNode* entry);
  HRESULT AddAllAttendees(Event* event, IXMLDOMDocument* doc, IXMLDOMNode* entry);
  HRESULT AddAttendee(IXMLDOMDocument* doc, IXMLDOMNode* entry, const std::u16string& email, const Attendee& guest);
  HRESULT UpdateRecurrence(Event* event, IXMLDOMDocument* doc, IXMLDOMNode* entry);
  HRESULT UpdateReminder(Event* event, IXMLDOMDocument* doc, IXMLDOMNode* entry);
  HRESULT UpdateSequenceNumber(Event* event, IXMLDOMDocument* doc, IXMLDOMNode* entry);
  HRESULT UpdateOriginalEvent(Event* event, IXMLDOMDocument* doc, IXMLDOMNode* entry, const std::u16string& seriesId);

  // Readers of the entry format.
  HRESULT LoadID(IXMLDOMNode* entry, Event* event);
  HRESULT LoadUpdated(IXMLDOMNode* entry, Event* event);
  HRESULT LoadIcalUID(IXMLDOMNode* entry, Event* event);
  HRESULT LoadOriginalEvent(IXMLDOMNode* entry, Event* event);
  HRESULT LoadBasicInfo(IXMLDOMNode* entry, Event* event);
  HRESULT LoadTime(IXMLDOMNode* entry, Event* event);
  HRESULT LoadTransparency(IXMLDOMNode* entry, Event* event);
  HRESULT LoadEventStatus(IXMLDOMNode* entry, Event* event);
  HRESULT LoadAttendees(IXMLDOMNode* entry, Event* event);
  HRESULT LoadAttendee(IXMLDOMNode* who, bool organizer, const std::u16string& statusText, Event* event);
  HRESULT LoadRecurrence(IXMLDOMNode* entry, Event* event);
  HRESULT LoadReminder(IXMLDOMNode* entry, Event* event);
  HRESULT LoadSequenceNumber(IXMLDOMNode* entry, Event* event);

  std::unique_ptr<KelvoConnection> connection_;
  std::map<std::u16string, Url> editUrls_;
  std::map<std::u16string, ComRef<IXMLDOMNode>> entryNodes_;
  std::u16string calendarId_;
  std::string dataFolder_;
};

}  // namespace calendar_tidelink_addin
