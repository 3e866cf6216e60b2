// Brings two calendars in step, one way or both ways. Events are paired by
// their iCalendar UID; the stamps each pair had when last in step are kept
// in a pairing file, and every change to that memory is first appended to a
// recovery log beside it (the same path with ".LOG").
#pragma once

#include "Calendar.h"
#include "DateTime.h"
#include "ProgressMonitor.h"

#include <map>
#include <string>
#include <vector>

struct SyncPairState {
  DateTime left;
  DateTime right;
  SyncPairState() = default;
  SyncPairState(const DateTime& l, const DateTime& r) : left(l), right(r) {}
};

class CalendarSynchronizer {
 public:
  enum Mode { kLeftMaster = 1, kRightMaster = 2, kBothWays = 3 };
  // Indexes of the counts array.
  enum Count { kLeftImports = 0, kLeftUpdates, kLeftDeletes, kRightImports, kRightUpdates, kRightDeletes };

  CalendarSynchronizer(calendar_tidelink_addin::Calendar& left, calendar_tidelink_addin::Calendar& right, int mode,
                       const std::string& pairingFilePath);

  bool LoadCalendars(IProgressMonitor* monitor, std::u16string& message);
  // A trial run only counts. False when the run was cancelled.
  bool SyncCalendars(bool trial, IProgressMonitor* monitor, int counts[6]);

  const std::map<std::u16string, SyncPairState>& pairs() const { return pairs_; }
  // The events the last run left as they were because one side could not
  // be read or written, one line each with the event's title and why.
  const std::vector<std::u16string>& skipped() const { return skipped_; }
  // The text for the user about the skipped events; empty when none.
  std::u16string SkippedMessage() const;
  std::string recoveryLogPath() const { return path_ + ".LOG"; }

  // One pairing-file line, read from its right end; false when it is ignored.
  static bool ParseSyncDataLine(const std::string& line, std::u16string& uid, SyncPairState& state);

 private:
  using Calendar = calendar_tidelink_addin::Calendar;
  using Event = calendar_tidelink_addin::Event;

  void SyncCalendarEvents(Event* left, Event* right, bool trial, int counts[6]);
  void CalendarImportEvent(Calendar& source, Calendar& target, Event* event, bool trial, std::u16string& message,
                           int& count);
  void CalendarUpdateEvent(Calendar& source, Calendar& target, Event* source_event, Event* target_event, bool trial,
                           std::u16string& message, int& count);
  void CalendarDeleteEvent(Calendar& calendar, Event* event, bool trial, std::u16string& message, int& count);
  void RecordUpdate(const std::u16string& key, Calendar& source, const DateTime& sourceStamp,
                    const DateTime& targetStamp);
  void RecordDelete(const std::u16string& key);
  void LoadSyncData();
  bool MergeFromRecoveryLog();
  void ApplyRecoveryLogLine(const std::string& line);
  bool SaveSyncData();
  void AppendRecoveryLog(const std::u16string& key);
  void DeleteRecoveryLog();
  void Dump(Event* left, Event* right);
  std::string PairLine(const std::u16string& key, const SyncPairState& state) const;

  void Skip(bool trial, const Event* event, const std::u16string& why);

  std::map<std::u16string, SyncPairState> pairs_;
  std::vector<std::u16string> skipped_;
  std::string path_;
  Calendar& left_;
  Calendar& right_;
  int mode_;
};
