#include "Recurrence.h"

#include "Event.h"
#include "Logger.h"
#include "StringUtils.h"

#include <climits>
#include <map>

namespace calendar_tidelink_addin {

namespace {

void Info(const std::u16string& text) { LogMessage(Logger::INFO, text); }

std::u16string Trim(const std::u16string& s) {
  auto space = [](char16_t c) { return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n' || c == u'\v' || c == u'\f'; };
  size_t b = 0, e = s.size();
  while (b < e && space(s[b])) ++b;
  while (e > b && space(s[e - 1])) --e;
  return s.substr(b, e - b);
}

void RemoveAll(std::u16string& s, const std::u16string& what) {
  for (size_t pos; (pos = s.find(what)) != std::u16string::npos;) s.erase(pos, what.size());
}

// One number; a list of several reads as 0.
int SingleNumber(const std::u16string& value) {
  return value.find(u',') != std::u16string::npos ? 0 : ParseInt(value);
}

const char16_t* const kDayNames[] = {u"SU", u"MO", u"TU", u"WE", u"TH", u"FR", u"SA"};

// Reads a duration such as PT1H30M or P1DT2H into seconds; false when refused.
bool ReadDuration(const std::u16string& text, int& seconds) {
  std::vector<std::u16string> parts = SplitString(text, u"T");
  if (parts.size() != 2) return false;
  std::u16string date = parts[0];
  if (!date.empty() && date[0] != u'P') date.erase(0, 1);  // a sign is ignored
  if (date.empty() || date[0] != u'P') return false;
  date.erase(0, 1);
  long long total = 0;
  auto read = [&total](const std::u16string& piece, const std::map<char16_t, long long>& units) {
    long long number = 0;
    for (char16_t c : piece) {
      if (c >= u'0' && c <= u'9') {
        number = number * 10 + (c - u'0');
        if (number > INT_MAX) number = INT_MAX;
      } else {
        auto unit = units.find(c);
        if (unit == units.end()) return false;
        total += number * unit->second;
        if (total > INT_MAX) total = INT_MAX;
        number = 0;
      }
    }
    return true;
  };
  if (!read(date, {{u'D', 86400}, {u'W', 604800}})) return false;
  if (!read(parts[1], {{u'H', 3600}, {u'M', 60}, {u'S', 1}})) return false;
  seconds = int(total);
  return true;
}

bool ReadByDay(const std::u16string& value, Recurrence& rule) {
  std::vector<std::u16string> pieces = SplitString(value, u",");
  if (pieces.empty()) return false;
  int mask = 0;
  int ordinal = 0;
  for (size_t i = 0; i < pieces.size(); ++i) {
    const std::u16string& piece = pieces[i];
    if (piece.size() < 2) return false;
    std::u16string day = piece.substr(piece.size() - 2);
    std::u16string prefix = piece.substr(0, piece.size() - 2);
    int ord = prefix.empty() ? 0 : ParseInt(prefix);
    if (i == 0) {
      if (ord < -1 || ord > 4) {
        Info(u"Unsupported value of ordwk");
        return false;
      }
      ordinal = ord;
    } else if (ord != ordinal) {
      Info(u"Multiple values of ordwk are not supported");
      return false;
    }
    int bit = -1;
    for (int d = 0; d < 7; ++d)
      if (day == kDayNames[d]) bit = d;
    if (bit < 0) {
      Info(u"Unsupported value of weekday");
      return false;
    }
    mask |= 1 << bit;
  }
  rule.set_day_of_week_mask(mask);
  if (mask == 0) {
    Info(u"Days of week not provided");
    return false;
  }
  if (ordinal == -1)
    rule.set_instance(5);
  else if (ordinal >= 1)
    rule.set_instance(ordinal);
  return true;
}

bool ReadRRule(const std::u16string& value, Recurrence& rule) {
  std::map<std::u16string, std::u16string> parts;
  for (const std::u16string& part : SplitString(value, u";")) {
    size_t eq = part.find(u'=');
    if (eq == std::u16string::npos) continue;
    parts[Trim(part.substr(0, eq))] = Trim(part.substr(eq + 1));
  }
  auto get = [&parts](const char16_t* key) {
    auto it = parts.find(key);
    return it == parts.end() ? std::u16string() : it->second;
  };
  const std::u16string freq = get(u"FREQ");
  if (freq == u"DAILY")
    rule.set_frequency(Recurrence::kDaily);
  else if (freq == u"MONTHLY")
    rule.set_frequency(Recurrence::kMonthly);
  else if (freq == u"WEEKLY")
    rule.set_frequency(Recurrence::kWeekly);
  else if (freq == u"YEARLY")
    rule.set_frequency(Recurrence::kYearly);
  else {
    LogMessage(Logger::SEVERE, u"Unsupported frequency: " + freq);
    return false;
  }
  const int f = rule.frequency();
  const bool monthlyOrYearly = f == Recurrence::kMonthly || f == Recurrence::kYearly;
  if (!get(u"UNTIL").empty()) {
    auto until = DateTime::ParseICal(get(u"UNTIL"), std::u16string());
    if (!until) {
      Info(u"Unable to parse until date");
      return false;
    }
    rule.set_until_date(std::move(until));
  }
  rule.set_count(get(u"COUNT").empty() ? -1 : ParseInt(get(u"COUNT")));
  rule.set_interval(get(u"INTERVAL").empty() ? 1 : ParseInt(get(u"INTERVAL")));
  for (const char16_t* key : {u"BYSECOND", u"BYMINUTE", u"BYHOUR", u"BYWEEKNO", u"BYYEARDAY"}) {
    if (!get(key).empty()) {
      Info(u"Unsuported ical parameter");
      return false;
    }
  }
  if (!get(u"BYDAY").empty()) {
    if (!ReadByDay(get(u"BYDAY"), rule)) {
      Info(u"Unsuported use of BYDAY");
      return false;
    }
  } else if (f == Recurrence::kDaily || f == Recurrence::kWeekly) {
    rule.set_day_of_week_mask(0);
  }
  if (!get(u"BYMONTHDAY").empty()) {
    int day = SingleNumber(get(u"BYMONTHDAY"));
    if (!monthlyOrYearly || day < 1 || day > 31) {
      Info(u"Unsuported use of BYMONTHDAY");
      return false;
    }
    rule.set_day_of_month(day);
  }
  if (!get(u"BYMONTH").empty()) {
    int month = SingleNumber(get(u"BYMONTH"));
    if (f != Recurrence::kYearly || month < 1 || month > 12) {
      Info(u"Unsuported use of BYMONTH");
      return false;
    }
    rule.set_month_of_year(month);
  }
  if (!get(u"BYSETPOS").empty() && monthlyOrYearly) {
    int pos = SingleNumber(get(u"BYSETPOS"));
    if (pos >= 1 && pos <= 4)
      rule.set_instance(pos);
    else if (pos == -1)
      rule.set_instance(5);
  }
  return true;
}

}  // namespace

Recurrence::Recurrence() = default;
Recurrence::~Recurrence() = default;

std::unique_ptr<Recurrence> Recurrence::Clone() const {
  auto r = std::make_unique<Recurrence>();
  r->text_ = text_;
  if (startDate_) r->startDate_ = std::make_unique<DateTime>(*startDate_);
  r->duration_ = duration_;
  r->frequency_ = frequency_;
  if (untilDate_) r->untilDate_ = std::make_unique<DateTime>(*untilDate_);
  for (const auto& ex : exceptions_) r->exceptions_.push_back(ex->Clone());
  r->timeZone_ = timeZone_;
  r->interval_ = interval_;
  r->instance_ = instance_;
  r->dayOfWeekMask_ = dayOfWeekMask_;
  r->dayOfMonth_ = dayOfMonth_;
  r->monthOfYear_ = monthOfYear_;
  r->count_ = count_;
  return r;
}

void Recurrence::AddException(std::unique_ptr<Event> event) {
  if (event) exceptions_.push_back(std::move(event));
}

std::vector<Event*> Recurrence::GetExceptions() const {
  std::vector<Event*> out;
  for (const auto& ex : exceptions_) out.push_back(ex.get());
  return out;
}

void Recurrence::ClearExceptions() { exceptions_.clear(); }

std::unique_ptr<Recurrence> Recurrence::Parse(const std::u16string& input) {
  auto rule = std::make_unique<Recurrence>();
  rule->text_ = input;
  std::u16string text = input;
  for (const char16_t* fold : {u"\r\n ", u"\r\n\t", u"\r\t", u"\r ", u"\n\t", u"\n "}) RemoveAll(text, fold);

  bool sawRule = false;
  bool inTimeZone = false;
  std::u16string endValue;
  bool sawEnd = false;
  for (const std::u16string& token : SplitString(text, u" \t\r\n")) {
    if (inTimeZone) {
      if (token == u"END:VTIMEZONE") inTimeZone = false;
      continue;
    }
    if (token == u"BEGIN:VTIMEZONE") {
      inTimeZone = true;
      continue;
    }
    std::vector<std::u16string> pieces = SplitString(token, u":");
    if (pieces.size() != 2) {
      Info(u"Malformed line");
      return nullptr;
    }
    const std::u16string& name = pieces[0];
    const std::u16string& value = pieces[1];
    if (name.compare(0, 7, u"DTSTART") == 0) {
      rule->timeZone_ = name.find(u"TZID=") != std::u16string::npos && name.size() > 13 ? name.substr(13) : u"";
      rule->startDate_ = DateTime::ParseICal(value, rule->timeZone_);
      if (!rule->startDate_) {
        Info(u"Unable to parse start date");
        return nullptr;
      }
    } else if (name.compare(0, 5, u"DTEND") == 0) {
      // Read once the start and its zone are known, wherever the line stands.
      endValue = value;
      sawEnd = true;
    } else if (name == u"DURATION") {
      if (!ReadDuration(value, rule->duration_)) {
        Info(u"Unable to parse duration");
        return nullptr;
      }
    } else if (name == u"RRULE") {
      sawRule = true;
      if (!ReadRRule(value, *rule)) return nullptr;
    }
  }
  if (!sawRule) {
    Info(u"We don't support recurrence without RRULE.");
    return nullptr;
  }
  if (!rule->startDate_) {
    Info(u"Could not retreive either start date or duration");
    return nullptr;
  }
  if (sawEnd) {
    auto end = DateTime::ParseICal(endValue, rule->timeZone_);
    if (!end) {
      Info(u"Unable to parse end date");
      return nullptr;
    }
    if (*end < *rule->startDate_) {
      // An end before the start would wrap into an enormous length.
      Info(u"End date lies before start date, using duration 0");
      rule->duration_ = 0;
    } else {
      ULONGLONG seconds = DateTime::SecondsSince(*end, *rule->startDate_);
      rule->duration_ = seconds > ULONGLONG(INT_MAX) ? INT_MAX : int(seconds);
    }
  }
  if (rule->dayOfWeekMask_ <= 0 && (rule->frequency_ == kMonthly || rule->frequency_ == kYearly)) {
    SYSTEMTIME local = rule->startDate_->systemTime();
    if (!rule->startDate_->IsDateOnly()) {
      SYSTEMTIME converted;
      if (DateTime::UtcToZoneLocal(*rule->startDate_, rule->timeZone_, converted)) local = converted;
    }
    if (rule->dayOfMonth_ == -1) rule->dayOfMonth_ = local.wDay;
    if (rule->monthOfYear_ == -1 && rule->frequency_ == kYearly) rule->monthOfYear_ = local.wMonth;
  }
  return rule;
}

std::u16string Recurrence::ToICal(const Recurrence& r) {
  std::u16string s;
  if (r.startDate_) {
    if (r.startDate_->IsDateOnly()) {
      s += u"DTSTART;VALUE=DATE:" + DateTime::ToICal(*r.startDate_) + u"\r\n";
      auto end = r.startDate_->AddDays(r.duration_ / 86400);
      s += u"DTEND;VALUE=DATE:" + (end ? DateTime::ToICal(*end) : std::u16string()) + u"\r\n";
    } else {
      s += u"DTSTART;TZID=" + r.timeZone_ + u":" + DateTime::ToICal(*r.startDate_, r.timeZone_) + u"\r\n";
      s += u"DURATION:PT" + IntToString(r.duration_) + u"S\r\n";
    }
  }
  static const char16_t* const kFrequencies[] = {u"DAILY", u"MONTHLY", u"WEEKLY", u"YEARLY"};
  if (r.frequency_ < 0 || r.frequency_ > 3) {
    LogMessage(Logger::SEVERE, u"Unknown frequency" + IntToString(r.frequency_));
    return std::u16string();
  }
  s += u"RRULE:FREQ=";
  s += kFrequencies[r.frequency_];
  if (r.untilDate_)
    s += u";UNTIL=" + DateTime::ToICal(*r.untilDate_);
  else if (r.count_ >= 0)
    s += u";COUNT=" + IntToString(r.count_);
  if (r.interval_ > 1) s += u";INTERVAL=" + IntToString(r.interval_);
  int position = r.instance_ == 5 ? -1 : (r.instance_ >= 1 && r.instance_ <= 4 ? r.instance_ : 0);
  const int m = r.dayOfWeekMask_;
  const bool singleDay = m == 1 || m == 2 || m == 4 || m == 8 || m == 16 || m == 32 || m == 64;
  if (position != 0 && !singleDay) {
    s += u";BYSETPOS=" + IntToString(position);
    position = 0;
  }
  if (m > 0) {
    s += u";BYDAY=";
    bool first = true;
    for (int d = 0; d < 7; ++d) {
      if (!(m & (1 << d))) continue;
      if (!first) s += u",";
      first = false;
      if (position != 0) s += IntToString(position);
      s += kDayNames[d];
    }
  }
  if (r.dayOfMonth_ > 0) s += u";BYMONTHDAY=" + IntToString(r.dayOfMonth_);
  if (r.monthOfYear_ > 0) s += u";BYMONTH=" + IntToString(r.monthOfYear_);
  return s;
}

namespace {

bool ExceptionsEqual(const std::vector<Event*>& a, const std::vector<Event*>& b) {
  if (a.size() != b.size()) return false;
  auto key = [](const DateTime& d) {
    LONGLONG ticks = 0;
    d.ToFileTicks(ticks);
    return ticks / 10000;  // the same instant to the millisecond
  };
  std::map<LONGLONG, Event*> index;
  for (Event* e : a)
    if (e->original_date()) index[key(*e->original_date())] = e;
  for (Event* e : b) {
    if (!e->original_date()) return false;
    auto it = index.find(key(*e->original_date()));
    if (it == index.end() || !it->second->EqualsForSync(*e)) return false;
  }
  return true;
}

}  // namespace

bool Recurrence::Equals(const Recurrence& a, const Recurrence& b) {
  return DateTimeEquals(a.startDate_.get(), b.startDate_.get()) && a.duration_ == b.duration_ &&
         a.frequency_ == b.frequency_ && DateTimeEquals(a.untilDate_.get(), b.untilDate_.get()) &&
         a.count_ == b.count_ && a.interval_ == b.interval_ && a.instance_ == b.instance_ &&
         a.dayOfWeekMask_ == b.dayOfWeekMask_ && a.dayOfMonth_ == b.dayOfMonth_ &&
         a.monthOfYear_ == b.monthOfYear_ && ExceptionsEqual(a.GetExceptions(), b.GetExceptions());
}

bool RecurrenceEquals(const Recurrence* a, const Recurrence* b) {
  if (!a || !b) return !a && !b;
  return Recurrence::Equals(*a, *b);
}

}  // namespace calendar_tidelink_addin
