// SQLite helpers shared by the store and profile databases: connections
// opened the same way, and statements taken from a per-connection cache.
#pragma once

#include <sqlite3.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

namespace pwmapi {

// Opens a database in WAL mode with a busy time-out; nullptr on failure.
sqlite3* OpenDb(const std::string& path, bool create);
// Closes a connection with the statements cached for it.
void CloseDb(sqlite3* db);
bool ExecSql(sqlite3* db, const char* sql);

// Copies a store file's write-ahead log into the file on a thread of its
// own, with a connection of its own, so that a commit does not wait for the
// log's pages to be written back and synced. A commit is as safe as before:
// it is in the log when the commit returns, and the log outlives the process.
// The thread starts with the first commit that leaves kPages in the log. A
// commit that finds kMaxPages (the thread cannot keep up) copies the log
// itself, so the log stays bounded.
class WalCheckpointer {
 public:
  static constexpr int kPages = 1000;      // SQLite's own default
  static constexpr int kMaxPages = 16000;  // 64 MB of 4 KB pages
  // Takes the place of the connection's own checkpoints; path names its file.
  WalCheckpointer(sqlite3* db, std::string path);
  // Stops the thread and gives the connection its own checkpoints back.
  ~WalCheckpointer();
  WalCheckpointer(const WalCheckpointer&) = delete;
  WalCheckpointer& operator=(const WalCheckpointer&) = delete;

 private:
  static int Committed(void* self, sqlite3* db, const char* name, int pages);
  void Run();

  sqlite3* db_;
  std::string path_;
  std::mutex mu_;
  std::condition_variable wake_;
  bool due_ = false;
  bool stop_ = false;
  std::thread thread_;
};

class Stmt {
 public:
  // A cached statement of that text, or a new one; given back reset.
  Stmt(sqlite3* db, const char* sql);
  ~Stmt();
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  bool ok() const { return s_ != nullptr; }
  Stmt& Int(int i, int64_t v) { if (s_) sqlite3_bind_int64(s_, i, v); return *this; }
  Stmt& Blob(int i, const std::string& v) { if (s_) sqlite3_bind_blob(s_, i, v.data(), (int)v.size(), SQLITE_TRANSIENT); return *this; }
  Stmt& ZeroBlob(int i, size_t n) { if (s_) sqlite3_bind_zeroblob64(s_, i, n); return *this; }
  // For a value that outlives the statement's step: SQLite does not copy it.
  Stmt& BlobInPlace(int i, const std::string& v) { if (s_) sqlite3_bind_blob(s_, i, v.data(), (int)v.size(), SQLITE_STATIC); return *this; }
  Stmt& Text(int i, const std::string& v) { if (s_) sqlite3_bind_text(s_, i, v.data(), (int)v.size(), SQLITE_TRANSIENT); return *this; }
  Stmt& Null(int i) { if (s_) sqlite3_bind_null(s_, i); return *this; }
  int Step() { return s_ ? sqlite3_step(s_) : SQLITE_ERROR; }
  bool Row() { return Step() == SQLITE_ROW; }
  bool Exec() { int rc = Step(); return rc == SQLITE_DONE || rc == SQLITE_ROW; }
  int64_t ColInt(int i) { return sqlite3_column_int64(s_, i); }
  sqlite3_stmt* Raw() const { return s_; }
  std::string ColBlob(int i) {
    const void* p = sqlite3_column_blob(s_, i);
    int n = sqlite3_column_bytes(s_, i);
    return p ? std::string((const char*)p, (size_t)n) : std::string();
  }
  std::string ColText(int i) {
    const unsigned char* p = sqlite3_column_text(s_, i);
    return p ? std::string((const char*)p) : std::string();
  }
 private:
  sqlite3_stmt* s_ = nullptr;
};

}  // namespace pwmapi
