// One calendar event in the neutral model that both calendars fill and the
// synchroniser compares, and its guests.
#pragma once

#include "DateTime.h"

#include <map>
#include <memory>
#include <string>

namespace calendar_tidelink_addin {

class Recurrence;

enum BusyStatus { kBusy = 1, kFree = 2 };
enum EventStatus { kCancelled = 1, kConfirmed = 2, kTentative = 3 };
enum AttendanceType { kOptional = 1, kRequired = 2, kOrganizer = 3 };
enum ResponseStatus { kInvited = 1, kAccepted = 2, kDeclined = 3, kResponseTentative = 4 };

class Attendee {
 public:
  // The e-mail address is kept in lower case.
  Attendee(const std::u16string& email, const std::u16string& name, int attendanceType, int responseStatus);

  const std::u16string& email() const { return email_; }
  const std::u16string& name() const { return name_; }
  int attendance_type() const { return attendanceType_; }
  int response_status() const { return responseStatus_; }

  // The name is not compared, nor an organizer's response.
  bool operator==(const Attendee& other) const;
  bool operator!=(const Attendee& other) const { return !(*this == other); }

 private:
  std::u16string email_;
  std::u16string name_;
  int attendanceType_;
  int responseStatus_;
};

// Keyed by the e-mail text exactly as it was passed in; walked in key order,
// so equal guests compare equal whatever order they were added in.
using GuestMap = std::map<std::u16string, Attendee>;

class Event {
 public:
  // Bits of CompareTo: set when that part is equal.
  enum CompareBit {
    kUpdatedBit = 0, kTitleBit, kLocationBit, kBodyBit, kAllDayBit, kStartBit, kEndBit, kBusyStatusBit,
    kStatusBit, kGuestsBit, kRecurrenceBit, kReminderBit, kSequenceBit
  };

  Event();
  virtual ~Event();
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;
  // A deep copy: times, guests, rule and the rule's exceptions.
  std::unique_ptr<Event> Clone() const;

  const std::u16string& id() const { return id_; }
  void set_id(const std::u16string& v) { id_ = v; }
  const DateTime* updated() const { return updated_.get(); }
  void set_updated(std::unique_ptr<DateTime> v) { updated_ = std::move(v); }
  const std::u16string& title() const { return title_; }
  void set_title(const std::u16string& v) { title_ = v; }
  const std::u16string& location() const { return location_; }
  void set_location(const std::u16string& v) { location_ = v; }
  const std::u16string& body() const { return body_; }
  void set_body(const std::u16string& v) { body_ = v; }
  bool all_day() const { return allDay_; }
  void set_all_day(bool v) { allDay_ = v; }
  const DateTime* start() const { return start_.get(); }
  void set_start(std::unique_ptr<DateTime> v) { start_ = std::move(v); }
  const DateTime* end() const { return end_.get(); }
  void set_end(std::unique_ptr<DateTime> v) { end_ = std::move(v); }
  int busy_status() const { return busyStatus_; }
  void set_busy_status(int v) { busyStatus_ = v; }
  int status() const { return status_; }
  void set_status(int v) { status_ = v; }
  bool is_recurring() const { return isRecurring_; }
  void set_is_recurring(bool v) { isRecurring_ = v; }
  Recurrence* recurrence() const { return recurrence_.get(); }
  void set_recurrence(std::unique_ptr<Recurrence> v);
  bool reminder_set() const { return reminderSet_; }
  void set_reminder_set(bool v) { reminderSet_ = v; }
  int reminder_seconds() const { return reminderSeconds_; }
  void set_reminder_seconds(int v) { reminderSeconds_ = v; }
  int sequence_num() const { return sequenceNum_; }
  void set_sequence_num(int v) { sequenceNum_ = v; }
  const DateTime* original_date() const { return originalDate_.get(); }
  void set_original_date(std::unique_ptr<DateTime> v) { originalDate_ = std::move(v); }
  bool has_original_date() const { return originalDate_ != nullptr; }
  const std::u16string& ical_uid() const { return icalUid_; }
  void set_ical_uid(const std::u16string& v) { icalUid_ = v; }
  bool load_failed() const { return loadFailed_; }
  void set_load_failed(bool v) { loadFailed_ = v; }
  // Why the load failed, in the user's words; empty when not known.
  const std::u16string& load_problem() const { return loadProblem_; }
  void set_load_problem(const std::u16string& v) { loadProblem_ = v; }

  // A guest whose key is present already is not replaced.
  void AddGuest(const std::u16string& email, const std::u16string& name, int attendanceType, int responseStatus);
  bool HasGuests() const { return !guests_.empty(); }
  bool HasGuest(const std::u16string& email) const { return guests_.count(email) != 0; }
  bool IsOrganizer(const std::u16string& email) const;
  const GuestMap& guests() const { return guests_; }
  GuestMap& guests() { return guests_; }

  // 13 bits, bit n set when part n is equal (CompareBit).
  int CompareTo(const Event& other) const;
  // Every part but updated and sequence_num is equal.
  bool Equals(const Event& other) const;
  // For exception events: cancelled ones compare by status and original date only.
  bool EqualsForSync(const Event& other) const;
  std::u16string Dump() const;

 private:
  std::u16string id_;
  std::unique_ptr<DateTime> updated_;
  std::u16string title_;
  std::u16string location_;
  std::u16string body_;
  bool allDay_ = false;
  std::unique_ptr<DateTime> start_;
  std::unique_ptr<DateTime> end_;
  int busyStatus_ = 0;  // not set until a calendar fills the event
  int status_ = 0;
  GuestMap guests_;
  bool isRecurring_ = false;
  std::unique_ptr<Recurrence> recurrence_;
  bool reminderSet_ = false;
  int reminderSeconds_ = 0;
  int sequenceNum_ = 0;
  std::unique_ptr<DateTime> originalDate_;
  std::u16string icalUid_;
  bool loadFailed_ = false;
  std::u16string loadProblem_;
};

}  // namespace calendar_tidelink_addin
