// The abstract calendar the synchroniser works on. A calendar owns the
// events its backend loaded, keyed by each event's id in that backend.
#pragma once

#include "DateTime.h"
#include "Event.h"
#include "ProgressMonitor.h"

#include <map>
#include <memory>
#include <string>

namespace calendar_tidelink_addin {

// Results of Import, Update and Delete besides a failing HRESULT.
constexpr HRESULT kCalendarDone = 0;
constexpr HRESULT kCalendarIgnored = 1;  // nothing written, not a failure

using EventMap = std::map<std::u16string, std::unique_ptr<Event>>;

class Calendar {
 public:
  explicit Calendar(const std::u16string& name) : name_(name) {}
  virtual ~Calendar() = default;
  Calendar(const Calendar&) = delete;
  Calendar& operator=(const Calendar&) = delete;

  // The backend's short name ("Kelvo", "Outlook").
  virtual std::u16string& GetName(std::u16string& name) = 0;
  // Fills the event map. since (may be null) lets a backend skip events not
  // changed after it. message: the text for the user when loading fails.
  virtual bool FetchEvents(const DateTime* since, std::u16string& message, IProgressMonitor* progress) = 0;
  // Completes an event loaded in brief; a failure sets its load_failed.
  virtual bool LoadEvent(Event* event) = 0;
  virtual HRESULT Import(Event* event, std::u16string& newId, std::unique_ptr<DateTime>& newUpdated,
                         std::u16string& message) = 0;
  virtual HRESULT Update(const std::u16string& id, Event* event, std::u16string& newId,
                         std::unique_ptr<DateTime>& newUpdated, std::u16string& message) = 0;
  virtual HRESULT Delete(const std::u16string& id, std::u16string& message) = 0;
  // The change stamp the synchroniser stores for this event; always a new value.
  virtual std::unique_ptr<DateTime> GetUpdated(Event* event) = 0;

  const std::u16string& name() const { return name_; }
  EventMap& events() { return events_; }
  const EventMap& events() const { return events_; }

 protected:
  std::u16string name_;
  EventMap events_;
};

}  // namespace calendar_tidelink_addin
