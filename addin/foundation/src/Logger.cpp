/*
 * Appends leveled entries, indented by nesting, to one UTF-8 file and holds the process-wide
 * logger used by the free functions. Until SetLogger installs a logger, LogMessage and Block write
 * nothing and the free IsLoggable answers false. A Block writes an opening entry when built and
 * the matching closing entry when destroyed. A recursive lock inside each logger guards its level
 * and indentation, while a separate mutex guards only the pointer to the current logger.
 */
#include "Logger.h"

#include "StringUtils.h"

#include <cstdio>

namespace {
// Covers the reading and swapping of the pointer, not its later use: whoever replaces a logger has
// to keep the old one alive while a Block or another thread may still hold it.
std::mutex g_holderLock;
std::unique_ptr<Logger> g_logger;
}  // namespace

Logger::Logger(int level, const std::u16string& directory, const std::u16string& fileName)
    : directory_(directory), fileName_(fileName), level_(level) {}

bool Logger::IsLoggable(int level) const {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  return level >= level_;
}

int Logger::level() const {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  return level_;
}

std::u16string Logger::path() const { return directory_ + u"/" + fileName_; }

void Logger::Log(int level, const std::string& utf8Message) { Log(level, FromUtf8(utf8Message)); }

void Logger::Log(int level, const std::u16string& message) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  if (level < level_) return;
  WriteEntry(level, message);
}

// Expects the caller to hold lock_ and to have checked the level. A file that can't be opened
// drops the entry silently.
void Logger::WriteEntry(int level, const std::u16string& message) {
  // Opened per entry so that a deleted or rotated file is simply recreated.
  FILE* f = std::fopen(ToUtf8(path()).c_str(), "ab");
  if (!f) return;
  std::u16string text;
  for (char16_t c : message) {
    if (c == u'\n')
      text += u"\r\n" + indentation_;
    else
      text += c;
  }
  std::string line = ToUtf8(indentation_);
  if (level == SEVERE) line += "SEVERE: ";
  line += ToUtf8(text);
  line += "\r\n";
  std::fwrite(line.data(), 1, line.size(), f);
  std::fflush(f);
  std::fclose(f);
}

// A missing file or an unknown word leaves the level as it was; the match is exact, including
// case.
void Logger::LoadLevel() {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  FILE* f = std::fopen(ToUtf8(directory_ + u"/.level").c_str(), "rb");
  if (!f) f = std::fopen(ToUtf8(directory_ + u"/level.txt").c_str(), "rb");
  if (!f) return;
  std::string raw;
  bool ok = false;
  int c;
  while ((c = std::fgetc(f)) != EOF) {
    ok = true;
    if (c == '\n') break;
    raw += char(c);
  }
  std::fclose(f);
  if (!raw.empty() && raw.back() == '\r') raw.pop_back();  // text-mode line end
  std::u16string line;
  if (ok)
    for (unsigned char b : raw) line += char16_t(b);  // widened one for one
  if (ok) {
    if (line == u"VERBOSE")
      level_ = VERBOSE;
    else if (line == u"INFO")
      level_ = INFO;
    else if (line == u"SEVERE")
      level_ = SEVERE;
    else if (line == u"PROGRESS")
      level_ = PROGRESS;
    else if (line == u"NONE")
      level_ = NONE;
  }
  // Judged by the level just loaded, so the line is echoed only if verbose entries now pass.
  if (VERBOSE >= level_) WriteEntry(VERBOSE, line);
}

void Logger::OpenBlock(int level, const std::u16string& name) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  if (level_ <= level) {
    WriteEntry(level, name + u" {");
    indentation_ += u"  ";
  }
}

void Logger::CloseBlock(int level, const std::u16string& name) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  if (level_ <= level) {
    // Shortened before writing, so the closing brace lines up with its opening entry.
    indentation_.erase(0, indentation_.size() < 2 ? indentation_.size() : 2);
    WriteEntry(level, u"} //" + name);
  }
}

Logger::Block::Block(const std::u16string& name) : Block(VERBOSE, name) {}

// Keeps the pointer, so the closing entry goes to the same logger even if SetLogger swaps it
// meanwhile.
Logger::Block::Block(int level, const std::u16string& name) : name_(name), logger_(GetLogger()), level_(level) {
  if (logger_) logger_->OpenBlock(level_, name_);
}

Logger::Block::~Block() {
  if (logger_) logger_->CloseBlock(level_, name_);
}

Logger* GetLogger() {
  std::lock_guard<std::mutex> guard(g_holderLock);
  return g_logger.get();
}

// After the swap the parameter holds the former logger, whose ownership passes to the caller;
// passing null turns logging off.
std::unique_ptr<Logger> SetLogger(std::unique_ptr<Logger> logger) {
  std::lock_guard<std::mutex> guard(g_holderLock);
  std::swap(g_logger, logger);
  return logger;
}

void LogMessage(int level, const std::u16string& message) {
  if (Logger* logger = GetLogger()) logger->Log(level, message);
}

void LogMessage(int level, const std::string& utf8Message) {
  if (Logger* logger = GetLogger()) logger->Log(level, utf8Message);
}

bool IsLoggable(int level) {
  Logger* logger = GetLogger();
  return logger && logger->IsLoggable(level);
}
