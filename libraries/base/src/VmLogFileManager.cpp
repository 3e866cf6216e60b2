/*
 * Chooses the file a log is written to and keeps the number of log files within a limit. The
 * constructors scan the folder for names of the dated form and sort them, so that the oldest file
 * is at the front of m_files and the newest at the back. GetCurrentFile reuses the newest file if
 * it is from today and below the size limit; otherwise NewFile adds the next one and Prune deletes
 * from the front.
 */
#include "VmLogFileManager.h"

#include <strings.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>

#include "VmFileFind.h"
#include "VmHelpers.h"

namespace Error {

namespace {

int64_t NowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(Platform::Now().time_since_epoch()).count();
}

std::tm LocalDate(int64_t seconds) {
  std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm {};
  localtime_r(&t, &tm);
  return tm;
}

// Local midnight of the date; 0 when the numbers do not form a date.
int64_t LocalMidnight(int year, int month, int day) {
  if (year < 1900 || year > 9999 || month < 1 || month > 12 || day < 1 || day > 31) return 0;
  std::tm tm {};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  // A negative value lets mktime work out whether summer time applies on that date.
  tm.tm_isdst = -1;
  std::time_t t = std::mktime(&tm);
  // mktime normalizes impossible dates instead of failing: 31 April comes back as 1 May, so a
  // changed field means the input was no date.
  if (t == static_cast<std::time_t>(-1) || tm.tm_year != year - 1900 || tm.tm_mon != month - 1 || tm.tm_mday != day)
    return 0;
  return static_cast<int64_t>(t);
}

}  // namespace

VmLogFileManager::VmLogFileManager(int32_t fileLimit, DWORD sizeLimit, const std::string& extension,
                                   const std::string& folderName)
    : m_folder(VmFsPath::GetModuleFilePath(nullptr).GetFolder().Combine(folderName)),
      m_fileLimit(fileLimit),
      m_sizeLimit(sizeLimit),
      m_extension(extension) {
  Scan();
}

VmLogFileManager::VmLogFileManager(const VmFsPath& folder, int32_t fileLimit, DWORD sizeLimit,
                                   const std::string& extension)
    : m_folder(folder), m_fileLimit(fileLimit), m_sizeLimit(sizeLimit), m_extension(extension) {
  Scan();
}

std::string VmLogFileManager::MakeName(int64_t time, int32_t sequence) {
  std::tm tm = LocalDate(time);
  // The zero padding makes the order of names the order of time, which the sort in Scan relies on:
  // without it _10 would sort before _9. A name looks like 2024.03.05_00007.log.
  return FormatStr("%d.%02d.%02d_%05d.%s", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, sequence,
                   m_extension.c_str());
}

bool VmLogFileManager::ParseName(const std::string& title, int& year, int& month, int& day, int& sequence) {
  // Needs all four numbers but not the padding, and ignores whatever follows the sequence.
  return std::sscanf(title.c_str(), "%d.%d.%d_%d", &year, &month, &day, &sequence) == 4;
}

void VmLogFileManager::Scan() {
  m_files.clear();
  // Without a folder the list stays empty, and NewFile then starts at sequence 1.
  if (!m_folder.CreateDirectories()) return;
  VmFileFind find(m_folder.Combine("*." + m_extension));
  while (find.FindNext()) {
    if (find.IsDots() || find.IsDirectory()) continue;
    VmFsPath path = find.GetFilePath();
    int year = 0, month = 0, day = 0, sequence = 0;
    // Files whose names are not ours are neither reused nor deleted.
    if (!ParseName(path.GetFileTitle(), year, month, day, sequence)) continue;
    VmLogFileDesc desc;
    desc.path = path;
    desc.size = static_cast<DWORD>(find.GetFileSize() & 0xFFFFFFFFu);
    desc.date = LocalMidnight(year, month, day);
    desc.sequence = sequence;
    // Years 1971 to 2090 are accepted. A file skipped here does not count towards the limit and is
    // not deleted by Prune.
    if (desc.date == 0 || year <= 1970 || year > 2090) continue;
    m_files.push_back(desc);
  }
  m_files.sort([](const VmLogFileDesc& a, const VmLogFileDesc& b) {
    return strcasecmp(a.path.c_str(), b.path.c_str()) < 0;
  });
}

bool VmLogFileManager::IsToday(int64_t date) const {
  // Compares local calendar days, so it works both for the midnight that Scan stores and for the
  // time of day that NewFile stores.
  std::tm a = LocalDate(date);
  std::tm b = LocalDate(NowSeconds());
  return a.tm_year == b.tm_year && a.tm_mon == b.tm_mon && a.tm_mday == b.tm_mday;
}

VmFsPath VmLogFileManager::GetCurrentFile() {
  if (!m_files.empty() && m_files.back().size < m_sizeLimit && IsToday(m_files.back().date))
    return VmFsPath(m_files.back().path);
  return NewFile();
}

VmFsPath VmLogFileManager::NewFile() {
  int64_t now = NowSeconds();
  int32_t sequence = 1;
  // The sequence restarts at 1 each day; after today's 00003 comes 00004.
  if (!m_files.empty() && IsToday(m_files.back().date)) sequence = m_files.back().sequence + 1;
  VmFsPath path = m_folder.Combine(MakeName(now, sequence));
  VmLogFileDesc desc;
  desc.path = path;
  desc.size = 0;
  desc.date = now;
  desc.sequence = sequence;
  m_files.push_back(desc);
  // Runs after the new entry is added, so that entry counts: with a limit of 5 and five files
  // present, the oldest goes. A limit of 0 drops the new entry too, but its path is still
  // returned.
  Prune();
  return path;
}

void VmLogFileManager::Prune() {
  // A negative limit turns pruning off.
  while (m_fileLimit >= 0 && m_files.size() > static_cast<size_t>(m_fileLimit)) {
    ::unlink(m_files.front().path.c_str());
    m_files.pop_front();
  }
}

}  // namespace Error
