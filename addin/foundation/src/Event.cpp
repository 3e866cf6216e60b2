/*
 * Holds one calendar event with its guests and compares, copies and prints it. CompareTo checks
 * field by field and returns a bit mask, which Equals reduces to the yes or no that tells the
 * synchronizer whether a pair needs a write; EqualsForSync has a shorter test for cancelled
 * events. Dates and the recurrence are held through pointers that may be null, so copying goes
 * through Clone, and comparing and printing allow for missing values.
 */
#include "Event.h"

#include "Logger.h"
#include "Recurrence.h"
#include "StringUtils.h"

namespace calendar_tidelink_addin {

namespace {

// Changes only A to Z; accented and other letters stay as they are.
std::u16string ToLower(const std::u16string& s) {
  std::u16string out = s;
  for (char16_t& c : out)
    if (c >= u'A' && c <= u'Z') c = char16_t(c - u'A' + u'a');
  return out;
}

std::unique_ptr<DateTime> Copy(const DateTime* v) { return v ? std::make_unique<DateTime>(*v) : nullptr; }

std::u16string Flag(bool v) { return v ? u"1" : u"0"; }

}  // namespace

Attendee::Attendee(const std::u16string& email, const std::u16string& name, int attendanceType, int responseStatus)
    : email_(ToLower(email)), name_(name), attendanceType_(attendanceType), responseStatus_(responseStatus) {}

bool Attendee::operator==(const Attendee& o) const {
  // The name is not compared. An organizer's response is ignored too, so two organizer entries
  // that differ only in response status are equal.
  return email_ == o.email_ && attendanceType_ == o.attendanceType_ &&
         (responseStatus_ == o.responseStatus_ || attendanceType_ == kOrganizer);
}

Event::Event() = default;
Event::~Event() = default;

std::unique_ptr<Event> Event::Clone() const {
  // Fields are copied one by one, so a new field must be added here too. Dates and the recurrence
  // are duplicated, leaving the copy independent of the original.
  auto e = std::make_unique<Event>();
  e->id_ = id_;
  e->updated_ = Copy(updated_.get());
  e->title_ = title_;
  e->location_ = location_;
  e->body_ = body_;
  e->allDay_ = allDay_;
  e->start_ = Copy(start_.get());
  e->end_ = Copy(end_.get());
  e->busyStatus_ = busyStatus_;
  e->status_ = status_;
  e->guests_ = guests_;
  e->isRecurring_ = isRecurring_;
  if (recurrence_) e->recurrence_ = recurrence_->Clone();
  e->reminderSet_ = reminderSet_;
  e->reminderSeconds_ = reminderSeconds_;
  e->sequenceNum_ = sequenceNum_;
  e->originalDate_ = Copy(originalDate_.get());
  e->icalUid_ = icalUid_;
  e->loadFailed_ = loadFailed_;
  e->loadProblem_ = loadProblem_;
  return e;
}

void Event::set_recurrence(std::unique_ptr<Recurrence> v) { recurrence_ = std::move(v); }

void Event::AddGuest(const std::u16string& email, const std::u16string& name, int attendanceType, int responseStatus) {
  guests_.emplace(email, Attendee(email, name, attendanceType, responseStatus));
}

bool Event::IsOrganizer(const std::u16string& email) const {
  auto it = guests_.find(email);
  return it != guests_.end() && it->second.attendance_type() == kOrganizer;
}

int Event::CompareTo(const Event& o) const {
  Logger::Block block(u"Event::CompareTo");
  // A set bit means equal, so this is no ordering, and 0 means that nothing matched.
  int mask = 0;
  auto set = [&mask](int bit, bool equal) {
    if (equal) mask |= 1 << bit;
  };
  set(kUpdatedBit, DateTimeEquals(updated_.get(), o.updated_.get()));
  set(kTitleBit, EqualIgnoringLayout(title_, o.title_));
  set(kLocationBit, EqualIgnoringLayout(location_, o.location_));
  set(kBodyBit, EqualIgnoringLayout(body_, o.body_));
  set(kAllDayBit, allDay_ == o.allDay_);
  // If only one event is recurring, neither branch runs and the start, end and recurrence bits
  // stay 0.
  if (!isRecurring_ && !o.isRecurring_) {
    set(kRecurrenceBit, true);
    set(kStartBit, DateTimeEquals(start_.get(), o.start_.get()));
    set(kEndBit, DateTimeEquals(end_.get(), o.end_.get()));
  } else if (isRecurring_ && o.isRecurring_) {
    // The rule carries the series' own start.
    set(kStartBit, true);
    set(kEndBit, true);
    set(kRecurrenceBit, RecurrenceEquals(recurrence_.get(), o.recurrence_.get()));
  }
  set(kBusyStatusBit, busyStatus_ == o.busyStatus_);
  set(kStatusBit, status_ == o.status_);
  set(kGuestsBit, guests_ == o.guests_);
  set(kReminderBit, reminderSet_ == o.reminderSet_ && (!reminderSet_ || reminderSeconds_ == o.reminderSeconds_));
  set(kSequenceBit, sequenceNum_ == o.sequenceNum_);
  std::u16string bits;
  for (int bit = kSequenceBit; bit >= 0; --bit) bits += (mask & (1 << bit)) ? u'1' : u'0';
  LogMessage(Logger::INFO, u"comparison = " + bits);
  return mask;
}

// 0xFFE covers bits 1 to 11 and leaves out bit 0 and those above 11: 0xFFF passes, 0xFFC fails as
// bit 1 is clear. The numbering of the bit constants thus decides which fields count.
bool Event::Equals(const Event& o) const { return (CompareTo(o) & 0xFFE) == 0xFFE; }

bool Event::EqualsForSync(const Event& o) const {
  // Once either side is cancelled, only status and original date count. Two cancelled events with
  // the same original date are equal whatever their titles; a cancelled and a live one differ in
  // status.
  if (status_ != kCancelled && o.status_ != kCancelled) return Equals(o);
  return status_ == o.status_ && DateTimeEquals(originalDate_.get(), o.originalDate_.get());
}

std::u16string Event::Dump() const {
  std::u16string s;
  auto line = [&s](const std::u16string& label, const std::u16string& value) { s += label + value + u"\n"; };
  line(u"id = ", id_);
  if (updated_) line(u"updated = ", DateTime::ToICal(*updated_));
  line(u"title = ", title_);
  line(u"location = ", location_);
  line(u"all_day = ", Flag(allDay_));
  line(u"is_recurring = ", Flag(isRecurring_));
  if (isRecurring_) {
    line(u"recurrence = ", recurrence_ ? Recurrence::ToICal(*recurrence_) : std::u16string());
    s += u"EXCEPTIONS\n";
    // Exceptions are listed by original date alone, with an empty line where one has none.
    if (recurrence_)
      for (Event* ex : recurrence_->GetExceptions())
        s += (ex->original_date() ? DateTime::ToICal(*ex->original_date()) : std::u16string()) + u"\n";
  } else if (start_) {
    line(u"start = ", DateTime::ToICal(*start_));
    if (end_) line(u"end = ", DateTime::ToICal(*end_));
  }
  if (originalDate_) line(u"original_date = ", DateTime::ToICal(*originalDate_));
  line(u"body = ", body_);
  line(u"busy_status = ", IntToString(busyStatus_));
  line(u"status = ", IntToString(status_));
  line(u"reminder_set = ", Flag(reminderSet_));
  line(u"reminder_seconds = ", IntToString(reminderSeconds_));
  line(u"ical_uid = ", icalUid_);
  line(u"sequence_num = ", IntToString(sequenceNum_));
  line(u"load_failed = ", Flag(loadFailed_));
  if (!guests_.empty()) {
    s += u"Guests:\n";
    for (const auto& [key, guest] : guests_)
      s += u"name = " + guest.name() + u" email = " + key + u" response_status = " +
           IntToString(guest.response_status()) + u" attendance_type = " + IntToString(guest.attendance_type()) + u"\n";
  }
  return s;
}

}  // namespace calendar_tidelink_addin
