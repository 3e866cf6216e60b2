// The add-in's one log writer: levels, no time stamps, indentation by
// nested scope blocks. One instance per process, kept by the logger holder.
#pragma once

#include <memory>
#include <mutex>
#include <string>

class Logger {
 public:
  enum Level { VERBOSE = 0, PROGRESS = 1, INFO = 2, SEVERE = 3, NONE = 4 };

  Logger(int level, const std::u16string& directory, const std::u16string& fileName);

  bool IsLoggable(int level) const;
  void Log(int level, const std::u16string& message);
  void Log(int level, const std::string& utf8Message);
  void Info(const std::u16string& message) { Log(INFO, message); }
  // Re-reads the level from ".level" (else "level.txt") in the log folder.
  void LoadLevel();

  int level() const;
  std::u16string path() const;

  // Traces entry to and exit from a scope; everything logged inside is
  // indented by two more spaces. Reads the logger from the holder.
  class Block {
   public:
    explicit Block(const std::u16string& name);
    Block(int level, const std::u16string& name);
    virtual ~Block();
    Block(const Block&) = delete;
    Block& operator=(const Block&) = delete;

   private:
    std::u16string name_;
    Logger* logger_;
    int level_;
  };

 private:
  void WriteEntry(int level, const std::u16string& message);  // lock held
  void OpenBlock(int level, const std::u16string& name);
  void CloseBlock(int level, const std::u16string& name);

  // The sync thread and the host's callbacks both log: one lock keeps the
  // level and the indentation consistent and every entry a whole line.
  mutable std::recursive_mutex lock_;
  std::u16string directory_;
  std::u16string fileName_;
  int level_;
  std::u16string indentation_;
};

// The process-wide holder. Without a logger every log call does nothing.
Logger* GetLogger();
// Installs a logger (the holder owns it) and returns the previous one.
std::unique_ptr<Logger> SetLogger(std::unique_ptr<Logger> logger);

// Shorthand through the holder.
void LogMessage(int level, const std::u16string& message);
void LogMessage(int level, const std::string& utf8Message);
bool IsLoggable(int level);
