// SQLite helpers shared by the store and profile databases: connections
// opened the same way, and statements taken from a per-connection cache.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <string>

namespace pwmapi {

// Opens a database in WAL mode with a busy time-out; nullptr on failure.
sqlite3* OpenDb(const std::string& path, bool create);
// Closes a connection with the statements cached for it.
void CloseDb(sqlite3* db);
bool ExecSql(sqlite3* db, const char* sql);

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
