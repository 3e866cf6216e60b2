// A calendar kept in memory, for tests of the synchroniser and its callers.
// Its "stored" events stand for what the backend holds; FetchEvents copies
// them into the event map, and every write counts and changes only the store.
#pragma once

#include "Calendar.h"
#include "DateTime.h"
#include "Event.h"

#include <map>
#include <memory>
#include <set>
#include <string>

// Tests steer it through the public members: a non-zero result makes that kind of write fail with
// the value and leaves the store alone, and the counters show how often it was called.
class MemoryCalendar : public calendar_tidelink_addin::Calendar {
 public:
  using Event = calendar_tidelink_addin::Event;

  MemoryCalendar(const std::u16string& shortName) : Calendar(u"user@example.org"), shortName_(shortName) {}

  // Puts an event into the store with the given stamp (seconds after a fixed day).
  Event* Put(const std::u16string& id, const std::u16string& uid, const std::u16string& title, int stampSeconds) {
    auto e = std::make_unique<Event>();
    e->set_id(id);
    e->set_ical_uid(uid);
    e->set_title(title);
    e->set_busy_status(calendar_tidelink_addin::kBusy);
    e->set_status(calendar_tidelink_addin::kConfirmed);
    e->set_start(std::make_unique<DateTime>(5, 1, 2010, 10, 0, 0, 0));
    e->set_end(std::make_unique<DateTime>(5, 1, 2010, 11, 0, 0, 0));
    e->set_updated(Stamp(stampSeconds));
    // Taken before the move so that a test can go on editing the stored event. The store owns it:
    // the pointer dies when the id is deleted, updated or put again.
    Event* raw = e.get();
    store_[id] = std::move(e);
    return raw;
  }
  static std::unique_ptr<DateTime> Stamp(int seconds) {
    return DateTime(1, 6, 2020, 0, 0, 0, 0).AddSeconds(seconds);
  }

  std::u16string& GetName(std::u16string& name) override { return name = shortName_; }
  bool FetchEvents(const DateTime*, std::u16string& message, IProgressMonitor* progress) override {
    // A failed fetch leaves the event map as it was and reports no progress.
    if (failFetch_) {
      message = u"fetch failed";
      return false;
    }
    progress->BeginTask(u"fetch", 1);
    events_.clear();
    for (auto& [id, e] : store_) events_[id] = e->Clone();
    progress->Worked(1);
    // The fetch still returns true with a full map, so a caller has to ask the monitor to notice
    // the cancelling.
    if (cancelDuringFetch_) progress->SetCanceled(true);
    return true;
  }
  bool LoadEvent(Event* event) override {
    ++loads_;
    if (failLoad_.count(event->id())) event->set_load_failed(true);
    // An event already marked as failed stays so, even if its id is not in failLoad_.
    return !event->load_failed();
  }
  HRESULT Import(Event* event, std::u16string& newId, std::unique_ptr<DateTime>& newUpdated,
                 std::u16string& message) override {
    // Counted before the result is checked, so refused writes count too.
    ++writes_;
    if (importResult_ != 0) return importResult_;
    auto copy = event->Clone();
    // Ids follow the order of imports: a calendar named "X" hands out "X-a", then "X-b".
    newId = shortName_ + u"-" + std::u16string(1, char16_t(u'a' + nextId_++));
    copy->set_id(newId);
    // The first write is stamped 1001 s after the fixed day, later than an event put with a small
    // stamp. Updates start from 2000.
    copy->set_updated(Stamp(1000 + writes_));
    newUpdated = std::make_unique<DateTime>(*copy->updated());
    message = u"imported " + event->ical_uid();
    store_[newId] = std::move(copy);
    return 0;
  }
  HRESULT Update(const std::u16string& id, Event* event, std::u16string& newId, std::unique_ptr<DateTime>& newUpdated,
                 std::u16string&) override {
    ++writes_;
    if (updateResult_ != 0) return updateResult_;
    auto copy = event->Clone();
    copy->set_id(id);
    copy->set_updated(Stamp(2000 + writes_));
    newId = id;
    newUpdated = std::make_unique<DateTime>(*copy->updated());
    // An id the store does not hold is added, not refused.
    store_[id] = std::move(copy);
    return 0;
  }
  HRESULT Delete(const std::u16string& id, std::u16string&) override {
    ++writes_;
    if (deleteResult_ != 0) return deleteResult_;
    // Deleting an unknown id also succeeds.
    store_.erase(id);
    return 0;
  }
  std::unique_ptr<DateTime> GetUpdated(Event* event) override {
    // Reads the stamp of the event passed in, not of its stored counterpart.
    return event->updated() ? std::make_unique<DateTime>(*event->updated()) : nullptr;
  }

  std::map<std::u16string, std::unique_ptr<Event>>& store() { return store_; }
  const Event* StoredByUid(const std::u16string& uid) const {
    // Goes through the store in id order, so the lowest id wins if several events share a uid.
    for (auto& [id, e] : store_)
      if (e->ical_uid() == uid) return e.get();
    return nullptr;
  }

  int writes_ = 0;
  int loads_ = 0;
  HRESULT importResult_ = 0, updateResult_ = 0, deleteResult_ = 0;
  bool failFetch_ = false;
  bool cancelDuringFetch_ = false;
  std::set<std::u16string> failLoad_;

 private:
  std::u16string shortName_;
  std::map<std::u16string, std::unique_ptr<Event>> store_;
  int nextId_ = 0;
};
