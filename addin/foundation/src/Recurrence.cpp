/*
 * Converts iCalendar recurrence text into a Recurrence and back. Parse unfolds and splits the
 * text, gathers the start, length and rule, and then lets RuleReader fill the pattern fields or
 * give a reason for refusal. A rule the fields can't hold exactly is refused rather than
 * approximated. ToICal writes the fields back out and shares DayInEveryMonth with the reader,
 * because both must know whether the chosen day is missing from some month.
 */
#include "Recurrence.h"

#include "Event.h"
#include "Logger.h"
#include "StringUtils.h"

#include <climits>
#include <map>
#include <set>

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

// The text to remove must not be empty, since an empty one is found at 0 forever. Each search
// starts over, so a match formed by joining the two sides goes too.
void RemoveAll(std::u16string& s, const std::u16string& what) {
  for (size_t pos; (pos = s.find(what)) != std::u16string::npos;) s.erase(pos, what.size());
}

// A name's position is its bit in the day mask: SU is 1, MO is 2, SA is 64.
const char16_t* const kDayNames[] = {u"SU", u"MO", u"TU", u"WE", u"TH", u"FR", u"SA"};

// Reads a duration such as PT1H30M or P1DT2H into seconds; false when refused.
bool ReadDuration(const std::u16string& text, int& seconds) {
  // SplitString drops empty pieces, so PT1H30M gives P and 1H30M, while P1D has no time half and
  // is refused.
  std::vector<std::u16string> parts = SplitString(text, u"T");
  if (parts.size() != 2) return false;
  std::u16string date = parts[0];
  if (!date.empty() && date[0] != u'P') date.erase(0, 1);  // a sign is ignored
  if (date.empty() || date[0] != u'P') return false;
  date.erase(0, 1);
  long long total = 0;
  // Digits gather until a unit letter multiplies them: 1H30M gives 3600 + 1800 = 5400. Both number
  // and total are clamped at INT_MAX, which keeps the products well inside long long.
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

// A whole decimal number with an optional sign; false for anything else.
bool StrictInt(const std::u16string& text, int& out) {
  size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == u'+' || text[i] == u'-')) negative = text[i++] == u'-';
  // A bare sign is refused, and at most six digits are taken, so the value can't overflow an int.
  if (i == text.size() || text.size() - i > 6) return false;
  int v = 0;
  for (; i < text.size(); ++i) {
    if (text[i] < u'0' || text[i] > u'9') return false;
    v = v * 10 + (text[i] - u'0');
  }
  out = negative ? -v : v;
  return true;
}

bool IntList(const std::u16string& text, std::vector<int>& out) {
  for (const std::u16string& piece : SplitString(text, u",")) {
    int v;
    if (!StrictInt(piece, v)) return false;
    out.push_back(v);
  }
  // SplitString swallows empty pieces, so a comma at either end has to be looked for in the text.
  // The list must come in empty: its emptiness is what keeps back() and front() off an empty text.
  return !out.empty() && text.back() != u',' && text.front() != u',';
}

int DayIndex(const std::u16string& name) {
  for (int d = 0; d < 7; ++d)
    if (name == kDayNames[d]) return d;
  return -1;
}

// February counts as 28 days, so the 29th is treated as missing from it even though leap years
// have one.
const int kMonthDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};

struct RuleRefusal {
  std::u16string reason;
};

// The parts of an RRULE value, read once the start is known.
class RuleReader {
 public:
  // Both arguments are kept as references and must outlive the reader; Parse holds them as locals
  // around the call.
  RuleReader(const std::map<std::u16string, std::u16string>& parts, Recurrence& rule) : parts_(parts), rule_(rule) {}

  // The empty text on success, else why the rule was refused.
  std::u16string Read(const SYSTEMTIME& localStart, bool dateOnly) {
    static const char16_t* const kKnown[] = {u"FREQ",     u"UNTIL",   u"COUNT",    u"INTERVAL", u"BYDAY",
                                             u"BYMONTHDAY", u"BYMONTH", u"BYSETPOS", u"WKST"};
    // Runs before anything is stored, so a part such as BYHOUR refuses the rule instead of being
    // dropped and changing its dates.
    for (const auto& [key, value] : parts_) {
      bool known = false;
      for (const char16_t* k : kKnown) known = known || key == k;
      if (!known) return u"the rule part " + key + u" is not supported";
    }
    const std::u16string freq = Get(u"FREQ");
    if (freq == u"DAILY") rule_.set_frequency(Recurrence::kDaily);
    else if (freq == u"MONTHLY") rule_.set_frequency(Recurrence::kMonthly);
    else if (freq == u"WEEKLY") rule_.set_frequency(Recurrence::kWeekly);
    else if (freq == u"YEARLY") rule_.set_frequency(Recurrence::kYearly);
    else {
      LogMessage(Logger::SEVERE, u"Unsupported frequency: " + freq);
      return u"the frequency " + (freq.empty() ? std::u16string(u"(none)") : freq) + u" is not supported";
    }
    const int f = rule_.frequency();
    if (!dateOnly && localStart.wSecond != 0) return u"a start with seconds is not supported";
    if (!Get(u"UNTIL").empty()) {
      if (!Get(u"COUNT").empty()) return u"UNTIL and COUNT together are not allowed";
      auto until = DateTime::ParseICal(Get(u"UNTIL"), std::u16string());
      if (!until) return u"Unable to parse until date";
      rule_.set_until_date(std::move(until));
    }
    if (!Get(u"COUNT").empty()) {
      int count = 0;
      if (!StrictInt(Get(u"COUNT"), count) || count < 1 || count > Recurrence::kMaxCount)
        return u"COUNT=" + Get(u"COUNT") + u" is outside 1 to " + IntToString(Recurrence::kMaxCount);
      rule_.set_count(count);
    }
    if (!Get(u"INTERVAL").empty()) {
      int interval = 0;
      // The frequency has to be known by now, because yearly rules have their own limit.
      const int most = f == Recurrence::kYearly ? Recurrence::kMaxYearlyInterval : Recurrence::kMaxInterval;
      if (!StrictInt(Get(u"INTERVAL"), interval) || interval < 1 || interval > most)
        return u"INTERVAL=" + Get(u"INTERVAL") + u" is outside 1 to " + IntToString(most);
      rule_.set_interval(interval);
    }
    if (!Get(u"WKST").empty()) {
      int day = DayIndex(Get(u"WKST"));
      if (day < 0) return u"WKST=" + Get(u"WKST") + u" is not a day";
      rule_.set_week_start(day);
    }
    // BYDAY: days, each with an optional ordinal.
    std::vector<std::pair<int, int>> days;  // ordinal (0 none), day index
    if (!Get(u"BYDAY").empty()) {
      const std::u16string value = Get(u"BYDAY");
      // Tested on the whole value, because SplitString would hide an empty first or last entry.
      if (value.front() == u',' || value.back() == u',') return u"BYDAY=" + value + u" is malformed";
      for (const std::u16string& piece : SplitString(value, u",")) {
        if (piece.size() < 2) return u"BYDAY=" + value + u" is malformed";
        // The last two characters name the day and whatever precedes them is the ordinal: -1FR
        // gives ordinal -1 and day 5. A written ordinal of 0 is refused, since 0 stands for no
        // ordinal here.
        int day = DayIndex(piece.substr(piece.size() - 2));
        int ordinal = 0;
        std::u16string prefix = piece.substr(0, piece.size() - 2);
        if (day < 0 || (!prefix.empty() && (!StrictInt(prefix, ordinal) || ordinal == 0)))
          return u"BYDAY=" + value + u" is malformed";
        days.push_back({ordinal, day});
      }
    }
    bool ordinals = false;
    int mask = 0;
    for (auto [ordinal, day] : days) {
      ordinals = ordinals || ordinal != 0;
      // MO,WE gives 2 | 8 = 10.
      mask |= 1 << day;
    }
    std::vector<int> monthDays;
    if (!Get(u"BYMONTHDAY").empty() && !IntList(Get(u"BYMONTHDAY"), monthDays))
      return u"BYMONTHDAY=" + Get(u"BYMONTHDAY") + u" is malformed";
    // Stays -1 when BYMONTH is absent, which the yearly branch below tests for.
    int month = -1;
    if (!Get(u"BYMONTH").empty()) {
      if (!StrictInt(Get(u"BYMONTH"), month) || month < 1 || month > 12)
        return u"BYMONTH=" + Get(u"BYMONTH") + u" is not supported (one month from 1 to 12)";
    }
    int setPos = 0;
    if (!Get(u"BYSETPOS").empty() && !StrictInt(Get(u"BYSETPOS"), setPos))
      return u"BYSETPOS=" + Get(u"BYSETPOS") + u" is not supported (one position)";

    if (f == Recurrence::kDaily || f == Recurrence::kWeekly) {
      // Daily and weekly patterns are described by interval and day mask alone, so these parts
      // would have nowhere to go.
      if (!monthDays.empty() || month > 0 || setPos != 0)
        return u"BYMONTHDAY, BYMONTH and BYSETPOS are not supported in a daily or weekly rule";
      if (ordinals) return u"numbered days are not allowed in a daily or weekly rule";
      if (f == Recurrence::kDaily && mask && rule_.interval() > 1 && mask != 127)
        return u"a daily rule with an interval and days of the week is not supported";
      // All seven days (127) filter nothing in a daily rule, so it is stored like one without
      // BYDAY. A weekly rule keeps its mask as given.
      rule_.set_day_of_week_mask(f == Recurrence::kDaily && mask == 127 ? 0 : mask);
      return std::u16string();
    }

    // Monthly and yearly rules.
    const bool yearly = f == Recurrence::kYearly;
    if (!yearly && month > 0) return u"BYMONTH is not supported in a monthly rule";
    // The pattern holds a single month. Only a yearly rule without day parts may borrow it from
    // the start, because BYDAY or BYMONTHDAY alone would range over more than that month.
    if (yearly && month < 0) {
      if (!days.empty() || !monthDays.empty())
        return u"a yearly rule with BYDAY or BYMONTHDAY needs one BYMONTH";
      month = localStart.wMonth;
    }
    if (yearly) rule_.set_month_of_year(month);
    if (!days.empty() && !monthDays.empty()) return u"BYDAY together with BYMONTHDAY is not supported";
    if (!days.empty()) {
      if (ordinals) {
        // There is one instance field for the whole mask, so 1MO,3WE could not be kept apart.
        if (days.size() != 1) return u"a list of numbered days is not supported";
        if (setPos != 0) return u"BYSETPOS with a numbered day is not supported";
        int ordinal = days[0].first;
        if (ordinal < -1 || ordinal > 4) return u"the day number " + IntToString(ordinal) + u" is not supported";
        // The instance field uses 5 for the last such day: -1FR becomes instance 5 with mask 32.
        // That is why an ordinal of 5 is refused above; it would turn into "last".
        rule_.set_instance(ordinal == -1 ? 5 : ordinal);
      } else {
        // BYDAY=MO alone means every Monday of the month, which a single instance can't express.
        if (setPos == 0) return u"every such day of the month is not supported (only one numbered day)";
        if (setPos < -1 || setPos > 4) return u"BYSETPOS=" + IntToString(setPos) + u" is not supported";
        // BYDAY=MO,TU,WE,TH,FR with BYSETPOS=-1 becomes mask 62 and instance 5, the last weekday
        // of the month.
        rule_.set_instance(setPos == -1 ? 5 : setPos);
      }
      rule_.set_day_of_week_mask(mask);
      return std::u16string();
    }
    // Without BYMONTHDAY the rule repeats on the start's own local day.
    int day = localStart.wDay;
    if (!monthDays.empty()) {
      // The set sorts the days and drops duplicates, so its ends are the lowest and highest day
      // and its size counts distinct days.
      std::set<int> given(monthDays.begin(), monthDays.end());
      const int most = *given.rbegin();
      // Holds when the days run from 28 to n without a gap: 28,29,30 has 3 entries and 30 - 27 =
      // 3, so day 30 is stored. With 28,30 the count is 2 and the form is refused below. ToICal
      // writes this same form.
      bool clampForm = setPos == -1 && *given.begin() == 28 && most >= 29 && most <= 31 &&
                       int(given.size()) == most - 27;
      if (clampForm) {
        // "day n, else the last day": the latest of 28 to n that the month has.
        rule_.set_day_of_month(most);
        return std::u16string();
      }
      if (setPos != 0 || given.size() != 1) return u"BYMONTHDAY=" + Get(u"BYMONTHDAY") + u" is not supported";
      day = *given.begin();
      if (day == -1) {
        rule_.set_day_of_month(31);  // the pattern's day 31 falls on every month's last day
        return std::u16string();
      }
      if (day < 1 || day > 31) return u"BYMONTHDAY=" + Get(u"BYMONTHDAY") + u" is not supported";
    } else if (setPos != 0) {
      return u"BYSETPOS is only supported with BYDAY";
    }
    // A rule skips a month that lacks the day, while the stored pattern falls on that month's last
    // day. The two agree only if each month the rule visits has the day.
    if (!Recurrence::DayInEveryMonth(day, f, localStart.wMonth, rule_.interval(), month))
      return u"day " + IntToString(day) + u" is missing from some months, which the rule skips";
    rule_.set_day_of_month(day);
    return std::u16string();
  }

 private:
  // A missing part and one with an empty value both come back empty, so COUNT= is treated as if it
  // were not there.
  std::u16string Get(const char16_t* key) const {
    auto it = parts_.find(key);
    return it == parts_.end() ? std::u16string() : it->second;
  }
  const std::map<std::u16string, std::u16string>& parts_;
  Recurrence& rule_;
};

// Pieces without an equals sign are passed over, and a repeated key keeps its last value. Keys are
// matched as written, so freq in lower case is not known to the reader.
std::map<std::u16string, std::u16string> RuleParts(const std::u16string& value) {
  std::map<std::u16string, std::u16string> parts;
  for (const std::u16string& part : SplitString(value, u";")) {
    size_t eq = part.find(u'=');
    if (eq == std::u16string::npos) continue;
    parts[Trim(part.substr(0, eq))] = Trim(part.substr(eq + 1));
  }
  return parts;
}

}  // namespace

Recurrence::Recurrence() = default;
Recurrence::~Recurrence() = default;

// Copies by hand, with new objects for dates and exceptions, so the two share nothing they own. A
// field added to the class must be added here too, or clones will lose it.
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
  r->weekStart_ = weekStart_;
  return r;
}

// Takes ownership. Nulls are dropped, since Clone and ExceptionsEqual use the stored pointers
// unchecked.
void Recurrence::AddException(std::unique_ptr<Event> event) {
  if (event) exceptions_.push_back(std::move(event));
}

// The events still belong to the recurrence, so the pointers die with it or at ClearExceptions.
std::vector<Event*> Recurrence::GetExceptions() const {
  std::vector<Event*> out;
  for (const auto& ex : exceptions_) out.push_back(ex.get());
  return out;
}

void Recurrence::ClearExceptions() { exceptions_.clear(); }

// Returns null when refused, with the reason logged and copied to why if given; why is untouched
// on success. DTSTART is read as it is met, but the rule waits until after the loop because it
// needs the start's local date.
std::unique_ptr<Recurrence> Recurrence::Parse(const std::u16string& input, std::u16string* why) {
  auto refuse = [why](const std::u16string& reason) -> std::unique_ptr<Recurrence> {
    Info(reason);
    if (why) *why = reason;
    return nullptr;
  };
  auto rule = std::make_unique<Recurrence>();
  rule->text_ = input;
  std::u16string text = input;
  // Unfolding must precede the split on blanks, or a folded line would fall into two tokens. The
  // three-character forms go first; removing the line feed and space alone would leave a carriage
  // return behind that still splits the line.
  for (const char16_t* fold : {u"\r\n ", u"\r\n\t", u"\r\t", u"\r ", u"\n\t", u"\n "}) RemoveAll(text, fold);

  bool sawRule = false;
  bool inTimeZone = false;
  std::u16string endValue, ruleValue;
  bool sawEnd = false;
  for (const std::u16string& token : SplitString(text, u" \t\r\n")) {
    // A time zone block has its own DTSTART and RRULE lines, which would otherwise be taken for
    // those of the event.
    if (inTimeZone) {
      if (token == u"END:VTIMEZONE") inTimeZone = false;
      continue;
    }
    if (token == u"BEGIN:VTIMEZONE") {
      inTimeZone = true;
      continue;
    }
    std::vector<std::u16string> pieces = SplitString(token, u":");
    // Needs text on both sides of exactly one colon; an empty value such as RRULE: yields one
    // piece and is refused.
    if (pieces.size() != 2) return refuse(u"Malformed line");
    const std::u16string& name = pieces[0];
    const std::u16string& value = pieces[1];
    if (name.compare(0, 7, u"DTSTART") == 0) {
      // 13 is the length of DTSTART;TZID=, so the zone is expected as the first parameter, with
      // nothing after it.
      rule->timeZone_ = name.find(u"TZID=") != std::u16string::npos && name.size() > 13 ? name.substr(13) : u"";
      rule->startDate_ = DateTime::ParseICal(value, rule->timeZone_);
      if (!rule->startDate_) return refuse(u"Unable to parse start date");
    } else if (name.compare(0, 5, u"DTEND") == 0) {
      // Read once the start and its zone are known, wherever the line stands.
      endValue = value;
      sawEnd = true;
    } else if (name == u"DURATION") {
      if (!ReadDuration(value, rule->duration_)) return refuse(u"Unable to parse duration");
    } else if (name == u"RRULE") {
      if (sawRule) return refuse(u"More than one RRULE is not supported");
      sawRule = true;
      ruleValue = value;
    } else if (name == u"RDATE" || name == u"EXDATE" || name == u"EXRULE") {
      // These add or remove dates beyond the rule, so skipping them would give a wrong series.
      return refuse(u"The property " + name + u" is not supported");
    }
  }
  if (!sawRule) return refuse(u"We don't support recurrence without RRULE.");
  if (!rule->startDate_) return refuse(u"Could not retreive either start date or duration");
  // When both DTEND and DURATION are given, the end decides, whatever their order in the text.
  if (sawEnd) {
    auto end = DateTime::ParseICal(endValue, rule->timeZone_);
    if (!end) return refuse(u"Unable to parse end date");
    if (*end < *rule->startDate_) {
      // An end before the start would wrap into an enormous length.
      Info(u"End date lies before start date, using duration 0");
      rule->duration_ = 0;
    } else {
      ULONGLONG seconds = DateTime::SecondsSince(*end, *rule->startDate_);
      // A start at 10:00 and an end at 11:30 give 5400; a longer span than an int can hold is
      // clamped.
      rule->duration_ = seconds > ULONGLONG(INT_MAX) ? INT_MAX : int(seconds);
    }
  }
  // The rule's days are those of the start's local date.
  SYSTEMTIME local = rule->startDate_->systemTime();
  // Late evening in UTC may already be the next day in the zone, which would change the default
  // day and month of the rule. A date-only start has no zone to apply and is used as it stands.
  if (!rule->startDate_->IsDateOnly() && !DateTime::UtcToZoneLocal(*rule->startDate_, rule->timeZone_, local))
    return refuse(u"Unknown time zone: " + rule->timeZone_);
  const auto parts = RuleParts(ruleValue);
  std::u16string reason = RuleReader(parts, *rule).Read(local, rule->startDate_->IsDateOnly());
  if (!reason.empty()) return refuse(u"Unsupported recurrence rule (" + ruleValue + u"): " + reason);
  return rule;
}

// The first day of the week changes the dates only when a weekly rule skips weeks. Otherwise, or
// when the stored value is out of range, Monday (1) is returned, so Equals and ToICal ignore a
// setting that has no effect.
int Recurrence::EffectiveWeekStart() const {
  return frequency_ == kWeekly && interval_ > 1 && weekStart_ >= 0 && weekStart_ <= 6 ? weekStart_ : 1;
}

// Days up to 28 always pass. Above that, an unknown month or frequency gives false, the cautious
// answer for both callers.
bool Recurrence::DayInEveryMonth(int day, int frequency, int startMonth, int interval, int monthOfYear) {
  if (day <= 28) return true;
  if (frequency == kYearly) return monthOfYear >= 1 && monthOfYear <= 12 && day <= kMonthDays[monthOfYear - 1];
  if (frequency != kMonthly || startMonth < 1 || startMonth > 12 || interval < 1) return false;
  // The months visited repeat after at most 12 steps. Day 31 from January with interval 2 reaches
  // September and fails; day 30 on the same path passes.
  for (int k = 0; k < 12; ++k)
    if (day > kMonthDays[(startMonth - 1 + k * interval) % 12]) return false;
  return true;
}

std::u16string Recurrence::ToICal(const Recurrence& r) {
  std::u16string s;
  if (r.startDate_) {
    if (r.startDate_->IsDateOnly()) {
      s += u"DTSTART;VALUE=DATE:" + DateTime::ToICal(*r.startDate_) + u"\r\n";
      // The end date is exclusive and counted in whole days: 86400 seconds gives the day after the
      // start.
      auto end = r.startDate_->AddDays(r.duration_ / 86400);
      s += u"DTEND;VALUE=DATE:" + (end ? DateTime::ToICal(*end) : std::u16string()) + u"\r\n";
    } else {
      s += u"DTSTART;TZID=" + r.timeZone_ + u":" + DateTime::ToICal(*r.startDate_, r.timeZone_) + u"\r\n";
      // Written in seconds only, such as PT5400S, a form ReadDuration reads back.
      s += u"DURATION:PT" + IntToString(r.duration_) + u"S\r\n";
    }
  }
  // Indexed by the frequency value, so the order must match the constants; the range check below
  // protects the lookup.
  static const char16_t* const kFrequencies[] = {u"DAILY", u"MONTHLY", u"WEEKLY", u"YEARLY"};
  // An unknown frequency discards the start lines already built, so the caller gets empty text
  // rather than half a result.
  if (r.frequency_ < 0 || r.frequency_ > 3) {
    LogMessage(Logger::SEVERE, u"Unknown frequency" + IntToString(r.frequency_));
    return std::u16string();
  }
  s += u"RRULE:FREQ=";
  s += kFrequencies[r.frequency_];
  // At most one limit is written, and the end date wins; a negative count means none.
  if (r.untilDate_)
    s += u";UNTIL=" + DateTime::ToICal(*r.untilDate_);
  else if (r.count_ >= 0)
    s += u";COUNT=" + IntToString(r.count_);
  if (r.interval_ > 1) s += u";INTERVAL=" + IntToString(r.interval_);
  // Turns the instance back into a position: 5 becomes -1, 1 to 4 stay, and anything else means
  // none.
  int position = r.instance_ == 5 ? -1 : (r.instance_ >= 1 && r.instance_ <= 4 ? r.instance_ : 0);
  const int m = r.dayOfWeekMask_;
  const bool singleDay = m == 1 || m == 2 || m == 4 || m == 8 || m == 16 || m == 32 || m == 64;
  // A single day carries its position as a prefix, such as -1FR. Several days need BYSETPOS for
  // the set as a whole, and position is cleared so that the loop doesn't also number each day.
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
  if (r.dayOfMonth_ > 0) {
    // The pattern puts a day the month lacks on its last day: say so in
    // words the service reads the same way.
    int startMonth = 0;
    if (r.startDate_) {
      SYSTEMTIME local = r.startDate_->systemTime();
      // If the conversion fails the month stays 0, and a monthly day above 28 then takes one of
      // the fallback forms below.
      if (r.startDate_->IsDateOnly() || DateTime::UtcToZoneLocal(*r.startDate_, r.timeZone_, local))
        startMonth = local.wMonth;
    }
    if (DayInEveryMonth(r.dayOfMonth_, r.frequency_, startMonth, r.interval_, r.monthOfYear_)) {
      s += u";BYMONTHDAY=" + IntToString(r.dayOfMonth_);
    } else if (r.dayOfMonth_ >= 31) {
      s += u";BYMONTHDAY=-1";
    } else {
      // Day 30 becomes 28,29,30 with BYSETPOS=-1: April yields the 30th, and February its 28th, or
      // the 29th in a leap year.
      s += u";BYMONTHDAY=28";
      for (int d = 29; d <= r.dayOfMonth_; ++d) s += u"," + IntToString(d);
      s += u";BYSETPOS=-1";
    }
  }
  if (r.monthOfYear_ > 0) s += u";BYMONTH=" + IntToString(r.monthOfYear_);
  // Monday is the standard's default and needs no WKST.
  if (r.EffectiveWeekStart() != 1) s += u";WKST=" + std::u16string(kDayNames[r.EffectiveWeekStart()]);
  return s;
}

namespace {

// Matches events by original date, so their order doesn't matter. An event in b without that date
// makes the lists unequal, as it can't be paired.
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

// The source text and the zone name are not compared, so rules that differ only there count as
// equal.
bool Recurrence::Equals(const Recurrence& a, const Recurrence& b) {
  return DateTimeEquals(a.startDate_.get(), b.startDate_.get()) && a.duration_ == b.duration_ &&
         a.frequency_ == b.frequency_ && DateTimeEquals(a.untilDate_.get(), b.untilDate_.get()) &&
         a.count_ == b.count_ && a.interval_ == b.interval_ && a.instance_ == b.instance_ &&
         a.dayOfWeekMask_ == b.dayOfWeekMask_ && a.dayOfMonth_ == b.dayOfMonth_ &&
         a.monthOfYear_ == b.monthOfYear_ && a.EffectiveWeekStart() == b.EffectiveWeekStart() &&
         ExceptionsEqual(a.GetExceptions(), b.GetExceptions());
}

bool RecurrenceEquals(const Recurrence* a, const Recurrence* b) {
  if (!a || !b) return !a && !b;
  return Recurrence::Equals(*a, *b);
}

}  // namespace calendar_tidelink_addin
