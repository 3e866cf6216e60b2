// Random recurrence rules through the add-in's rule reader, the pattern
// writer (an import into the object model) and the pattern's own expansion,
// compared with python-dateutil (tests/rrule_reference.py, fixed seeds).
// A rule is either refused by the reader or kept with exactly the reference's
// dates; the reader never keeps a rule that the pattern then refuses.
#include "MapiPropHelpers.h"
#include "OutlookCalendar.h"
#include "OutlookBackendTest.h"
#include "OutlookTestHelpers.h"
#include "MapiProps.h"
#include "Recurrence.h"
#include "RecurrenceState.h"
#include "StringUtils.h"
#include "outlook.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>

using namespace calendar_tidelink_addin;
using namespace outlook_test;

namespace {

// Empty pieces inside the text are kept, but getline yields nothing after a final separator:
// "a\tb\t" gives two pieces, not three. An empty text gives an empty vector.
std::vector<std::string> Split(const std::string& text, char separator) {
  std::vector<std::string> out;
  std::stringstream s(text);
  std::string piece;
  while (std::getline(s, piece, separator)) out.push_back(piece);
  return out;
}

// Collects what the script writes to standard output. The exit status is not looked at; an empty
// result is the failure sign the test asserts on.
std::string RunReference(int seed, int count) {
  std::string command = std::string("python3 ") + RRULE_REFERENCE + " " + std::to_string(seed) + " " +
                        std::to_string(count);
  std::string out;
  if (FILE* p = popen(command.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
  }
  return out;
}

// The first occurrences of the stored pattern, as local start times.
std::string Expand(const Platform::Outlook::RecurrenceState& p, size_t first) {
  std::string out;
  size_t found = 0;
  int y0, m0, d0, w0;
  Platform::Outlook::DayParts(p.startDay, y0, m0, d0, w0);
  // Exclusive bound that ends the scan for patterns without an end: a start on 15 March 2021 stops
  // before 1 January 2071.
  const LONG limit = Platform::Outlook::DayNumber(y0 + 50, 1, 1);  // the reference's horizon
  for (LONG day = p.startDay; day < limit && found < first; ++day) {
    // endDay is itself still a possible occurrence, and it is read only when the pattern has an
    // end.
    if (p.endType != Platform::Outlook::kEndNever && day > p.endDay) break;
    // Deleted days are passed over without counting towards first.
    if (!p.IsOccurrenceDay(day) || p.deletedDays.count(day)) continue;
    int y, m, d, w;
    Platform::Outlook::DayParts(day, y, m, d, w);
    char text[32];
    // The text is compared whole with the reference's, so the format must match exactly: minute
    // 570 on 5 January 2024 gives 20240105T0930.
    std::snprintf(text, sizeof text, "%04d%02d%02dT%02d%02d", y, m, d, int(p.startMinute / 60),
                  int(p.startMinute % 60));
    out += (found ? " " : "") + std::string(text);
    ++found;
  }
  return out;
}

class RRuleDifferential : public OutlookBackendTest {
 protected:
  void SetUp() override {
    OutlookBackendTest::SetUp();
    // A fatal assertion in the base SetUp only returns from that function, so this check keeps
    // outlook_ from being used after a failed set-up.
    if (HasFatalFailure()) return;
    outlook_->set_zone_write_pause(std::chrono::milliseconds(0));
  }
  // The stored pattern of the series the rule's import made.
  bool Stored(const std::u16string& id, Platform::Outlook::RecurrenceState& state) {
    IDispatch* item = nullptr;
    if (outlook_->GetItemFromID(id, &item) != S_OK || !item) return false;
    LPSPropValue v = nullptr;
    HRESULT hr = GetNamedProperty(item, PSETID_Appointment, 0x8216, &v);
    // Value is a union, so the type is checked before bin is read. The explicit length keeps zero
    // bytes in the blob, and the string copies it before the buffer is freed.
    bool ok = hr == S_OK && v && PROP_TYPE(v->ulPropTag) == PT_BINARY &&
              state.Decode(std::string(reinterpret_cast<const char*>(v->Value.bin.lpb), v->Value.bin.cb));
    if (v) MAPIFreeBuffer(v);
    item->Release();
    return ok;
  }
};

TEST_F(RRuleDifferential, KeptRulesGiveTheReferenceDatesAndTheRestIsRefused) {
  int total = 0, kept = 0, wrong = 0, refusedByPattern = 0;
  std::string report;
  for (int seed : {7, 1999}) {
    std::string cases = RunReference(seed, 1500);
    ASSERT_FALSE(cases.empty()) << "python3 with dateutil is needed";
    for (const std::string& line : Split(cases, '\n')) {
      std::vector<std::string> f = Split(line, '\t');
      if (f.size() == 2) f.push_back("");  // no date at all
      ASSERT_EQ(3u, f.size()) << line;
      ++total;
      std::string text = f[1];
      // Each case is one line of output, so line breaks inside the rule travel as '|': "A|B"
      // becomes "A\r\nB".
      for (size_t at; (at = text.find('|')) != std::string::npos;) text.replace(at, 1, "\r\n");
      auto rule = Recurrence::Parse(FromUtf8(text));
      // A refusal counts only in total; the last expectation limits how many there may be.
      if (!rule) continue;
      const std::string& expected = f[2];
      if (expected.rfind("INVALID", 0) == 0) {
        ++wrong;
        report += "kept a rule the reference calls invalid: " + line + "\n";
        continue;
      }
      Event event;
      // total runs on across both seeds, so each imported event gets its own UID.
      event.set_ical_uid(u"rule-" + FromUtf8(std::to_string(total)) + u"@example.org");
      event.set_title(u"Rule " + FromUtf8(std::to_string(total)));
      event.set_is_recurring(true);
      event.set_recurrence(std::move(rule));
      std::u16string id, message;
      std::unique_ptr<DateTime> updated;
      if (outlook_->Import(&event, id, updated, message) != S_OK) {
        ++refusedByPattern;
        report += "kept by the reader, refused by the pattern (" + ToUtf8(message) + "): " + line + "\n";
        continue;
      }
      Platform::Outlook::RecurrenceState state;
      ASSERT_TRUE(Stored(id, state)) << line;
      const std::string got = Expand(state, 25);
      if (got != expected) {
        ++wrong;
        // Caps the report, not the count; kept invalid rules also use up the 20.
        if (wrong <= 20) report += "other dates: " + line + "\n   got " + got + "\n";
      } else {
        ++kept;
      }
    }
  }
  std::printf("rules: %d, kept with the same dates: %d (%.1f%%), other dates: %d, refused by the pattern: %d\n",
              total, kept, 100.0 * kept / (total ? total : 1), wrong, refusedByPattern);
  EXPECT_EQ(0, wrong) << report;
  EXPECT_EQ(0, refusedByPattern) << report;
  // Without this a reader refusing everything would pass both checks above. With 3000 cases, at
  // least 601 must be kept.
  EXPECT_GT(kept, total / 5) << "the reader refuses too much";
}

}  // namespace
