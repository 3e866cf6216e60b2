// SQLite helpers: the statement cache and the way connections are opened.
#include "Sqlite.h"

#include <map>
#include <mutex>
#include <vector>

namespace pwmapi {

namespace {
// Prepared statements are kept per connection and text once used, and
// handed out again reset: preparing them anew for every item cost more than
// the statements' own work. A statement in use is never handed out twice
// (a nested use of the same text prepares another).
class StatementCache {
 public:
  static StatementCache& Instance() {
    static StatementCache* cache = new StatementCache;  // lives to the end: connections may close late
    return *cache;
  }
  sqlite3_stmt* Take(sqlite3* db, const char* sql) {
    {
      std::lock_guard<std::mutex> g(mu_);
      auto it = free_.find(Key{db, sql});
      if (it != free_.end() && !it->second.empty()) {
        sqlite3_stmt* s = it->second.back();
        it->second.pop_back();
        return s;
      }
    }
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &s, nullptr) != SQLITE_OK) {
      sqlite3_finalize(s);
      return nullptr;
    }
    return s;
  }
  void Give(sqlite3_stmt* s) {
    if (!s) return;
    sqlite3_reset(s);
    sqlite3_clear_bindings(s);
    std::lock_guard<std::mutex> g(mu_);
    std::vector<sqlite3_stmt*>& list = free_[Key{sqlite3_db_handle(s), sqlite3_sql(s)}];
    if (list.size() < 4) list.push_back(s);
    else sqlite3_finalize(s);
  }
  // Before the connection closes.
  void Forget(sqlite3* db) {
    std::lock_guard<std::mutex> g(mu_);
    for (auto it = free_.begin(); it != free_.end();) {
      if (it->first.db != db) { ++it; continue; }
      for (sqlite3_stmt* s : it->second) sqlite3_finalize(s);
      it = free_.erase(it);
    }
  }

 private:
  struct Key {
    sqlite3* db;
    std::string sql;
    bool operator<(const Key& o) const { return db != o.db ? db < o.db : sql < o.sql; }
  };
  std::mutex mu_;
  std::map<Key, std::vector<sqlite3_stmt*>> free_;
};
}  // namespace

void CloseDb(sqlite3* db) {
  if (!db) return;
  StatementCache::Instance().Forget(db);
  sqlite3_close(db);
}

Stmt::Stmt(sqlite3* db, const char* sql) : s_(StatementCache::Instance().Take(db, sql)) {}
Stmt::~Stmt() { StatementCache::Instance().Give(s_); }

bool ExecSql(sqlite3* db, const char* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }

sqlite3* OpenDb(const std::string& path, bool create) {
  sqlite3* db = nullptr;
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX | (create ? SQLITE_OPEN_CREATE : 0);
  if (sqlite3_open_v2(path.c_str(), &db, flags, nullptr) != SQLITE_OK) {
    CloseDb(db);
    return nullptr;
  }
  sqlite3_busy_timeout(db, 10000);
  ExecSql(db, "PRAGMA journal_mode=WAL");
  ExecSql(db, "PRAGMA synchronous=NORMAL");

  return db;
}

}  // namespace pwmapi
