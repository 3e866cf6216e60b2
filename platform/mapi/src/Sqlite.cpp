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

// ---------------------------------------------------------------- WalCheckpointer
WalCheckpointer::WalCheckpointer(sqlite3* db, std::string path) : db_(db), path_(std::move(path)) {
  sqlite3_wal_hook(db_, &WalCheckpointer::Committed, this);
}

WalCheckpointer::~WalCheckpointer() {
  {
    std::lock_guard<std::mutex> g(mu_);
    stop_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
  sqlite3_wal_autocheckpoint(db_, kPages);
}

// Called by the committing connection (under its own lock) after each commit.
int WalCheckpointer::Committed(void* self, sqlite3* db, const char* name, int pages) {
  auto* c = static_cast<WalCheckpointer*>(self);
  if (pages >= kMaxPages) {
    sqlite3_wal_checkpoint_v2(db, name, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    return SQLITE_OK;
  }
  if (pages < kPages) return SQLITE_OK;
  {
    std::lock_guard<std::mutex> g(c->mu_);
    if (c->stop_) return SQLITE_OK;
    c->due_ = true;
    // A thread that cannot be started leaves the log to the bound above.
    if (!c->thread_.joinable()) {
      try {
        c->thread_ = std::thread(&WalCheckpointer::Run, c);
      } catch (...) {
      }
    }
  }
  c->wake_.notify_one();
  return SQLITE_OK;
}

void WalCheckpointer::Run() {
  sqlite3* own = nullptr;
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    wake_.wait(lock, [this] { return due_ || stop_; });
    if (stop_) break;
    due_ = false;
    lock.unlock();
    if (!own) own = OpenDb(path_, false);
    // Passive: never waits for a reader or a writer; what it cannot copy
    // now goes with the next one.
    if (own) sqlite3_wal_checkpoint_v2(own, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    lock.lock();
  }
  lock.unlock();
  CloseDb(own);
}

}  // namespace pwmapi
