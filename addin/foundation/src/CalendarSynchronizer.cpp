/*
 * Keeps two calendars in step by pairing their events by iCal UID and comparing change stamps with
 * those remembered from the last pass. LoadCalendars must succeed first, since SyncCalendars reads
 * a missing event as deleted or not yet copied. SyncCalendars loads the pair memory, hands pairs
 * and lone events to SyncCalendarEvents, which picks an action by mode, and saves the memory at
 * the end. Successful changes update pairs_ and a recovery log, so the next LoadSyncData can make
 * up for a pass that broke off. A trial pass counts actions without changing a calendar.
 */
#include "CalendarSynchronizer.h"

#include "Logger.h"
#include "StringUtils.h"

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

using calendar_tidelink_addin::Calendar;
using calendar_tidelink_addin::Event;
using calendar_tidelink_addin::kCalendarDone;
using calendar_tidelink_addin::kCalendarIgnored;

namespace {

// A stamp with a time, as ToIso8601 writes it, has 24 characters: 2024-05-01T09:30:00.000Z.
// ParseSyncDataLine cuts by this length, so the two must change together.
const size_t kStampLength = 24;
// Two stamps, the space before each and at least one UID character: 2 * 24 + 3 = 51.
const size_t kMinLineLength = 2 * kStampLength + 3;

void Log(int level, const std::u16string& text) { LogMessage(level, text); }

std::u16string NameOf(Calendar& calendar) {
  std::u16string name;
  return calendar.GetName(name);
}

// A UID holding a line end or NUL would split or cut its line in the pairing
// file and the recovery log; an empty one cannot be read back from them.
bool StorableUid(const std::u16string& uid) {
  return !uid.empty() && uid.find_first_of(std::u16string(u"\r\n\0", 3)) == std::u16string::npos;
}

bool ReadLines(const std::string& path, std::vector<std::string>& lines) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return false;
  std::string content;
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof(buf), f)) > 0) content.append(buf, n);
  std::fclose(f);
  size_t pos = 0;
  while (pos < content.size()) {
    size_t end = content.find('\n', pos);
    if (end == std::string::npos) end = content.size();
    std::string line = content.substr(pos, end - pos);
    if (!line.empty() && line.back() == '\r') line.pop_back();  // text-mode line end
    lines.push_back(line);
    pos = end + 1;
  }
  return true;
}

}  // namespace

CalendarSynchronizer::CalendarSynchronizer(Calendar& left, Calendar& right, int mode, const std::string& pairingFilePath)
    : path_(pairingFilePath), left_(left), right_(right), mode_(mode) {}

// ---------------------------------------------------------------- loading

bool CalendarSynchronizer::LoadCalendars(IProgressMonitor* monitor, std::u16string& message) {
  if (!monitor) monitor = GetNullProgressMonitor();
  monitor->BeginTask(u"Loading events", 100);
  SubProgressMonitor leftMonitor(monitor, 50), rightMonitor(monitor, 50);
  bool leftOk = left_.FetchEvents(nullptr, message, &leftMonitor);
  bool cancelled = monitor->IsCanceled();
  leftMonitor.Done();
  bool rightOk = false;
  if (!cancelled && leftOk) rightOk = right_.FetchEvents(nullptr, message, &rightMonitor);
  rightMonitor.Done();
  monitor->Done();
  if (leftOk && rightOk) return true;
  // A cancel is no error and returns false without a log entry. Otherwise the failing side is
  // named; after a left failure the right was never tried.
  if (!monitor->IsCanceled()) Log(Logger::SEVERE, u"Unable to get events from " + NameOf(leftOk ? right_ : left_));
  return false;
}

// ---------------------------------------------------------------- the pass

bool CalendarSynchronizer::SyncCalendars(bool trial, IProgressMonitor* monitor, int counts[6]) {
  Logger::Block block(trial ? u"SyncCalendarsTrial" : u"SyncCalendars");
  if (!monitor) monitor = GetNullProgressMonitor();
  for (int i = 0; i < 6; ++i) counts[i] = 0;
  // Skip adds nothing on a trial, so the list from the last real pass survives a trial and
  // SkippedMessage still reports it.
  if (!trial) skipped_.clear();
  LoadSyncData();

  // Snapshots ordered by event id, with borrowed pointers: the calendars must keep these events
  // until the pass ends. Events added by an import during the pass are not visited.
  std::map<std::u16string, Event*> leftEvents, rightEvents;
  for (auto& [id, event] : left_.events()) leftEvents[id] = event.get();
  for (auto& [id, event] : right_.events()) rightEvents[id] = event.get();
  int total = int(leftEvents.size() + rightEvents.size());
  int done = 0;
  monitor->BeginTask(u"Synchronizing events", total);

  std::map<std::u16string, Event*> byUid;
  for (auto& [id, event] : rightEvents) byUid[event->ical_uid()] = event;

  bool cancelled = monitor->IsCanceled();
  for (auto it = leftEvents.begin(); it != leftEvents.end() && !cancelled; ++it) {
    cancelled = monitor->IsCanceled();  // the event at hand is still handled
    Event* left = it->second;
    Event* right = nullptr;
    auto match = byUid.find(left->ical_uid());
    if (match != byUid.end()) {
      right = match->second;
      Log(Logger::VERBOSE, u"found equal iCal UID: " + left->ical_uid());
      byUid.erase(match);
    }
    monitor->Worked(1);
    ++done;
    if (right) {
      monitor->Worked(1);
      ++done;
    }
    Log(Logger::INFO, u"Syncing matched event:" + left->id());
    monitor->SubTask(FormatProgressCount(done, total));
    SyncCalendarEvents(left, right, trial, counts);
  }

  total = int(byUid.size());
  done = 0;
  for (auto it = byUid.begin(); it != byUid.end() && !cancelled; ++it) {
    cancelled = monitor->IsCanceled();
    monitor->Worked(1);
    ++done;
    Log(Logger::INFO, u"Syncing unmatched event:" + it->second->id());
    monitor->SubTask(FormatProgressCount(done, total));
    SyncCalendarEvents(nullptr, it->second, trial, counts);
  }

  // Also runs after a cancel, since the pairs handled so far are already changed in the calendars
  // and must be remembered.
  if (!trial) SaveSyncData();
  monitor->Done();
  return !cancelled;
}

// Carries out at most one action for a pair or a lone event. At least one of the two must be
// non-null; a null side means that calendar has no such event. The counts go up in trial runs as
// well.
void CalendarSynchronizer::SyncCalendarEvents(Event* left, Event* right, bool trial, int counts[6]) {
  Logger::Block block(u"SyncCalendarEvents");
  std::u16string message;
  if (left && right && left->ical_uid() != right->ical_uid()) {
    Log(Logger::SEVERE, u"Attempt to sync events with non-equal iCal UIDs");
    return;
  }
  const std::u16string key = left ? left->ical_uid() : right->ical_uid();
  // Checked before any change: a pair that cannot be written to the pairing file could not be
  // recognised by the next pass.
  if (!StorableUid(key)) {
    Log(Logger::SEVERE, u"Skipping event sync since its iCal UID is empty or holds a line break or NUL: " +
                            (left ? left->id() : right->id()));
    return;
  }
  std::unique_ptr<DateTime> leftStamp, rightStamp;
  if (left) {
    // An event that could not be read must not be copied over the other side, so both sides are
    // left alone and the reason is kept for the user.
    if (left->load_failed()) {
      Log(Logger::SEVERE, u"Skipping event sync since load failed for lhs");
      Skip(trial, left, left->load_problem().empty() ? u"it could not be read from " + NameOf(left_)
                                                     : left->load_problem());
      return;
    }
    leftStamp = left_.GetUpdated(left);
  }
  if (right) {
    if (right->load_failed()) {
      Log(Logger::SEVERE, u"Skipping event sync since load failed for rhs");
      Skip(trial, right, right->load_problem().empty() ? u"it could not be read from " + NameOf(right_)
                                                       : right->load_problem());
      return;
    }
    rightStamp = right_.GetUpdated(right);
  }
  if ((left && !leftStamp) || (right && !rightStamp)) {
    Log(Logger::SEVERE, u"Skipping event sync since an event has no change stamp");
    return;
  }

  auto saved = pairs_.find(key);
  const SyncPairState* state = saved == pairs_.end() ? nullptr : &saved->second;
  if (left && right && state && *leftStamp == state->left && *rightStamp == state->right) {
    Log(Logger::VERBOSE, u"skipping not changed events: " + left->id() + u" and " + right->id());
    Dump(left, right);
    return;
  }
  // Without a saved pair both sides count as changed. For a lone event these flags only feed the
  // log; the decision below uses state and mode.
  const bool leftChanged = left && (!state || *leftStamp != state->left);
  const bool rightChanged = right && (!state || *rightStamp != state->right);
  if (leftChanged) Log(Logger::INFO, u"left has changed");
  if (rightChanged) Log(Logger::INFO, u"right has changed");

  // A trial does not load details and so cannot compare contents: a pair with a changed stamp
  // counts as an update even if a real pass would find it equal.
  if (!trial) {
    if (left) left_.LoadEvent(left);
    if (right) right_.LoadEvent(right);
    Dump(left, right);
  }

  auto updateLeft = [&] {
    Log(Logger::INFO, u"right is master -> update left");
    CalendarUpdateEvent(right_, left_, right, left, trial, message, counts[kLeftUpdates]);
  };
  auto updateRight = [&] {
    Log(Logger::INFO, u"left is master -> update right");
    CalendarUpdateEvent(left_, right_, left, right, trial, message, counts[kRightUpdates]);
  };
  auto importLeft = [&] {
    Log(Logger::INFO, u"sync to right -> import left event to right calendar");
    CalendarImportEvent(left_, right_, left, trial, message, counts[kRightImports]);
  };
  auto importRight = [&] {
    Log(Logger::INFO, u"sync to right -> import right event to left calendar");
    CalendarImportEvent(right_, left_, right, trial, message, counts[kLeftImports]);
  };
  auto deleteLeft = [&] {
    Log(Logger::INFO, u"sync to right -> delete left");
    CalendarDeleteEvent(left_, left, trial, message, counts[kLeftDeletes]);
  };
  auto deleteRight = [&] {
    CalendarDeleteEvent(right_, right, trial, message, counts[kRightDeletes]);
    Log(Logger::INFO, u"sync to left -> delete right");
  };

  if (left && right) {
    Log(Logger::VERBOSE, u"there are left and right -> testing equivalence");
    // Equal contents need no write, but the new stamps are stored, or the next pass would load and
    // compare the pair again.
    if (!trial && left->Equals(*right)) {
      RecordUpdate(key, left_, *leftStamp, *rightStamp);
    } else {
      Log(Logger::INFO, u"not equivalent or trial run!");
      // In the master modes the master wins even if only the other side changed.
      if (mode_ == kLeftMaster) {
        updateRight();
      } else if (mode_ == kRightMaster) {
        updateLeft();
      } else if (mode_ == kBothWays) {
        // If only one side changed, it wins. If both did, the later stamp wins: left at 10:00 and
        // right at 10:05 updates the left.
        if (leftChanged && !rightChanged)
          updateRight();
        else if (rightChanged && !leftChanged)
          updateLeft();
        else if (*rightStamp > *leftStamp)
          updateLeft();
        else
          updateRight();  // equal stamps: the left side wins
      }
    }
  } else if (left) {
    // A saved pair tells that the right side once had this event, so its absence now means it was
    // deleted there; without one the event is new. Two-way mode deletes or imports accordingly. A
    // left master imports either way, and a right master keeps an event that was never paired.
    if (mode_ == kLeftMaster)
      importLeft();
    else if (mode_ == kRightMaster && state)
      deleteLeft();
    else if (mode_ == kRightMaster)
      Log(Logger::INFO, u"keep existing event to the left");
    else if (mode_ == kBothWays && state)
      deleteLeft();
    else if (mode_ == kBothWays)
      importLeft();
  } else {
    if (mode_ == kLeftMaster && state)
      deleteRight();
    else if (mode_ == kLeftMaster)
      Log(Logger::INFO, u"keep existing event to the right");
    else if (mode_ == kRightMaster)
      importRight();
    else if (mode_ == kBothWays && state)
      deleteRight();
    else if (mode_ == kBothWays)
      importRight();
  }
  if (!message.empty()) Log(Logger::VERBOSE, u"Message: " + message);
}

// ---------------------------------------------------------------- mutations

void CalendarSynchronizer::CalendarImportEvent(Calendar& source, Calendar& target, Event* event, bool trial,
                                               std::u16string& message, int& count) {
  Logger::Block block(u"CalendarImportEvent");
  // Counts attempts, not successes, so imports that fail or are ignored below are included.
  ++count;
  if (!trial && event->load_failed())
    Skip(trial, event, event->load_problem().empty() ? u"it could not be read from " + NameOf(source)
                                                     : event->load_problem());
  if (trial || event->load_failed()) return;
  std::u16string text = u"Mutating: " + NameOf(target);
  std::u16string newId;
  std::unique_ptr<DateTime> newUpdated;
  HRESULT hr = target.Import(event, newId, newUpdated, message);
  if (hr == kCalendarDone) {
    text += u" imported ";
    std::unique_ptr<DateTime> sourceStamp = source.GetUpdated(event);
    // If a stamp is missing, no pair is saved; a later pass that finds both events then compares
    // them and records them if equal.
    if (sourceStamp && newUpdated)
      RecordUpdate(event->ical_uid(), source, *sourceStamp, *newUpdated);
    else
      Log(Logger::SEVERE, u"No change stamp for the imported event " + event->ical_uid());
  } else if (hr == kCalendarIgnored) {
    text += u" ignored ";
  } else {
    text += u" unable to import ";
    Skip(trial, event, message.empty() ? u"it could not be written to " + NameOf(target) : message);
  }
  Log(Logger::INFO, text + event->ical_uid());
}

// Writes the source event over the target event, which is addressed by its own id. After a failed
// or ignored update the old stamps stay in pairs_, so the next pass sees the difference again.
void CalendarSynchronizer::CalendarUpdateEvent(Calendar& source, Calendar& target, Event* sourceEvent,
                                               Event* targetEvent, bool trial, std::u16string& message, int& count) {
  ++count;
  if (!trial && sourceEvent->load_failed())
    Skip(trial, sourceEvent, sourceEvent->load_problem().empty() ? u"it could not be read from " + NameOf(source)
                                                                 : sourceEvent->load_problem());
  if (trial || sourceEvent->load_failed()) return;
  std::u16string text = u"Mutating: " + NameOf(target);
  std::u16string newId;
  std::unique_ptr<DateTime> newUpdated;
  HRESULT hr = target.Update(targetEvent->id(), sourceEvent, newId, newUpdated, message);
  if (hr == kCalendarDone) {
    std::unique_ptr<DateTime> sourceStamp = source.GetUpdated(sourceEvent);
    if (sourceStamp && newUpdated)
      RecordUpdate(sourceEvent->ical_uid(), source, *sourceStamp, *newUpdated);
    else
      Log(Logger::SEVERE, u"No change stamp for the updated event " + sourceEvent->ical_uid());
    text += u" updated ";
  } else if (hr == kCalendarIgnored) {
    text += u" ignored ";
  } else {
    text += u" unable to update ";
    Skip(trial, sourceEvent, message.empty() ? u"it could not be written to " + NameOf(target) : message);
  }
  Log(Logger::INFO, text + targetEvent->ical_uid());
}

// The pair is forgotten only once the calendar confirms the delete. After a failure it stays, so
// the next pass repeats the attempt; forgetting it early would make the event look new in two-way
// mode and bring it back.
void CalendarSynchronizer::CalendarDeleteEvent(Calendar& calendar, Event* event, bool trial, std::u16string& message,
                                               int& count) {
  ++count;
  if (trial) return;
  std::u16string text = u"Mutating: " + NameOf(calendar);
  if (calendar.Delete(event->id(), message) == kCalendarDone) {
    text += u" deleted ";
    RecordDelete(event->ical_uid());
  } else {
    text += u" unable to delete ";
  }
  Log(Logger::INFO, text + event->ical_uid());
}

void CalendarSynchronizer::Skip(bool trial, const Event* event, const std::u16string& why) {
  if (trial) return;
  std::u16string line = u"\"" + event->title() + u"\": " + why;
  Log(Logger::SEVERE, u"Event not synchronised: " + line);
  skipped_.push_back(line);
}

// Empty when nothing was skipped. At most ten events are listed: with 13 skipped, the last line
// says 3 more.
std::u16string CalendarSynchronizer::SkippedMessage() const {
  if (skipped_.empty()) return std::u16string();
  std::u16string text = IntToString(int(skipped_.size())) + u" event(s) were left as they are on both sides:";
  const size_t shown = skipped_.size() < 10 ? skipped_.size() : 10;
  for (size_t i = 0; i < shown; ++i) text += u"\n" + skipped_[i];
  if (shown < skipped_.size()) text += u"\n... and " + IntToString(int(skipped_.size() - shown)) + u" more (see the log)";
  return text;
}

// ---------------------------------------------------------------- pair memory

void CalendarSynchronizer::RecordUpdate(const std::u16string& key, Calendar& source, const DateTime& sourceStamp,
                                        const DateTime& targetStamp) {
  // Callers think in source and target, the pair in left and right. The address decides, so source
  // must be the very object left_ or right_ names, not a copy.
  if (&source == &left_)
    pairs_[key] = SyncPairState(sourceStamp, targetStamp);
  else
    pairs_[key] = SyncPairState(targetStamp, sourceStamp);
  // Must follow the change to pairs_, because AppendRecoveryLog looks the key up there to choose
  // between UPDATE and DELETE.
  AppendRecoveryLog(key);
}

void CalendarSynchronizer::RecordDelete(const std::u16string& key) {
  pairs_.erase(key);
  AppendRecoveryLog(key);
}

// The UID may hold spaces, since ParseSyncDataLine cuts from the end. Both stamps need a time
// part; a date-only one has 10 characters instead of 24 and would not be read back.
std::string CalendarSynchronizer::PairLine(const std::u16string& key, const SyncPairState& state) const {
  return ToUtf8(key) + " " + ToUtf8(DateTime::ToIso8601(state.left)) + " " + ToUtf8(DateTime::ToIso8601(state.right));
}

// Opens and closes the log for each change, so the entry is kept even if the process ends before
// SaveSyncData. If the log cannot be opened, the change is held only in pairs_.
void CalendarSynchronizer::AppendRecoveryLog(const std::u16string& key) {
  FILE* f = std::fopen(recoveryLogPath().c_str(), "ab");
  if (!f) return;
  auto it = pairs_.find(key);
  std::string line = it != pairs_.end() ? "UPDATE " + PairLine(key, it->second) : "DELETE " + ToUtf8(key);
  line += "\r\n";
  std::fwrite(line.data(), 1, line.size(), f);
  std::fclose(f);
}

// Cuts by fixed lengths from the end. In a 60 character line the right stamp starts at 36, the
// left one at 60 - 49 = 11, and the UID is the first 60 - 50 = 10 characters. On failure uid and
// state stay untouched.
bool CalendarSynchronizer::ParseSyncDataLine(const std::string& line, std::u16string& uid, SyncPairState& state) {
  if (line.size() < kMinLineLength) return false;
  auto right = DateTime::ParseIso8601(FromUtf8(line.substr(line.size() - kStampLength)));
  auto left = DateTime::ParseIso8601(FromUtf8(line.substr(line.size() - 2 * kStampLength - 1, kStampLength)));
  if (!left || !right) return false;
  uid = FromUtf8(line.substr(0, line.size() - 2 * kStampLength - 2));
  state = SyncPairState(*left, *right);
  return true;
}

void CalendarSynchronizer::ApplyRecoveryLogLine(const std::string& line) {
  if (line.size() < 8) return;
  std::string kind = line.substr(0, 6);
  std::string argument = line.substr(7);
  if (kind == "UPDATE") {
    std::u16string uid;
    SyncPairState state;
    if (ParseSyncDataLine(argument, uid, state)) pairs_[uid] = state;
  } else if (kind == "DELETE") {
    pairs_.erase(FromUtf8(argument));
  }
}

// The recovery log is replayed over the pairing file because its entries are newer. Without either
// file the memory is empty and events look as if never paired.
void CalendarSynchronizer::LoadSyncData() {
  Logger::Block block(u"LoadSyncData");
  pairs_.clear();
  std::vector<std::string> lines;
  if (ReadLines(path_, lines)) {
    for (const std::string& line : lines) {
      std::u16string uid;
      SyncPairState state;
      if (ParseSyncDataLine(line, uid, state)) pairs_[uid] = state;
    }
  }
  // Saving folds the log into the pairing file. If that fails the log stays, and replaying it
  // later gives the same pairs, as UPDATE sets and DELETE erases an entry.
  if (MergeFromRecoveryLog()) SaveSyncData();
}

bool CalendarSynchronizer::MergeFromRecoveryLog() {
  Logger::Block block(u"MergeFromRecoveryLog");
  std::vector<std::string> lines;
  if (!ReadLines(recoveryLogPath(), lines)) return false;
  // File order matters, as the last entry for a UID decides: UPDATE followed by DELETE leaves no
  // pair.
  for (const std::string& line : lines) ApplyRecoveryLogLine(line);
  return true;
}

bool CalendarSynchronizer::SaveSyncData() {
  Logger::Block block(u"SaveSyncData");
  std::string content;
  for (const auto& [uid, state] : pairs_) content += PairLine(uid, state) + "\r\n";
  // Write beside the old file and rename over it, so a failed write never
  // leaves a cut pairing file; the recovery log goes only once it is in.
  std::string temp = path_ + ".XXXXXX";
  // mkstemp fills in the X characters in place, so it needs a writable buffer, and temp then holds
  // the real name for the rename.
  int fd = mkstemp(temp.data());
  bool ok = fd >= 0;
  if (ok) {
    size_t written = 0;
    while (ok && written < content.size()) {
      ssize_t n = write(fd, content.data() + written, content.size() - written);
      if (n <= 0) ok = false; else written += size_t(n);
    }
    ok = ok && fsync(fd) == 0;
    // close stands first in the condition so that the descriptor is released even after an error.
    ok = close(fd) == 0 && ok;
    ok = ok && std::rename(temp.c_str(), path_.c_str()) == 0;
    if (!ok) std::remove(temp.c_str());
  }
  if (!ok) {
    Log(Logger::SEVERE, u"Unable to write the pairing file " + FromUtf8(path_) + u"; its changes stay in the recovery log");
    return false;
  }
  DeleteRecoveryLog();
  return true;
}

void CalendarSynchronizer::DeleteRecoveryLog() { std::remove(recoveryLogPath().c_str()); }

void CalendarSynchronizer::Dump(Event* left, Event* right) {
  if (!IsLoggable(Logger::VERBOSE)) return;
  Logger::Block block(u"Dump");
  if (left && !left->load_failed()) {
    Log(Logger::VERBOSE, u"left <<<");
    Log(Logger::VERBOSE, left->Dump());
    Log(Logger::VERBOSE, u">>> left");
  }
  if (right && !right->load_failed()) {
    Log(Logger::VERBOSE, u"right <<<");
    Log(Logger::VERBOSE, right->Dump());
    Log(Logger::VERBOSE, u">>> right");
  }
}
