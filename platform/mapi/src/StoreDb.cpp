// A message store: one SQLite database per store file, with the object
// rows, their summaries, named properties and the change log.
#include "Internal.h"
#include "Sqlite.h"

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <map>
#include <mutex>

namespace pwmapi {

namespace {
// Keeps one message store in an SQLite file: rows of objects in a parent tree, a short summary per
// row for table reads, ids for named properties and a log of changes per folder. Reads and writes
// share one connection under the recursive mutex mu_. Row writes go through Begin, then the row,
// its summary and its change log entries, then Commit or Rollback, so these stand or fall
// together. On a thread that defers commits, such writes pile up in one open transaction, the
// group, each inside a savepoint; change readers and notifications hold its changes back until the
// group is committed.
const char* kStoreSchema =
    "CREATE TABLE IF NOT EXISTS objects(id INTEGER PRIMARY KEY AUTOINCREMENT, kind INTEGER NOT NULL,"
    " parent INTEGER NOT NULL, version INTEGER NOT NULL DEFAULT 1, props BLOB NOT NULL, extra BLOB);"
    "CREATE INDEX IF NOT EXISTS objects_parent ON objects(parent, kind, id);"
    "CREATE TABLE IF NOT EXISTS names(id INTEGER PRIMARY KEY, guid BLOB NOT NULL, kind INTEGER NOT NULL,"
    " lid INTEGER NOT NULL, name BLOB NOT NULL, UNIQUE(guid, kind, lid, name));"
    "CREATE TABLE IF NOT EXISTS changes(seq INTEGER PRIMARY KEY AUTOINCREMENT, folder INTEGER NOT NULL);"
    "CREATE TABLE IF NOT EXISTS meta(key TEXT PRIMARY KEY, value BLOB);"
    // What tables read of each object (see SerializeSummary), for the
    // object's version it was made of.
    "CREATE TABLE IF NOT EXISTS summaries(id INTEGER PRIMARY KEY, version INTEGER NOT NULL, props BLOB NOT NULL);";

// Guards g_stores. Open holds it while it takes a store's mu_, so code that already holds a mu_
// must not take this one.
std::mutex g_storesMu;
// Weak references: the map lets Open share a store that is in use but does not keep it alive. An
// expired entry stays until the same path is opened again.
std::map<std::string, std::weak_ptr<StoreDb>> g_stores;

// Per thread, so one thread can batch its writes while others commit at once. The group itself
// belongs to the store, so a write from a thread that does not defer commits the group too.
thread_local bool t_deferCommits = false;

// Writes a row's extra column in pieces through incremental blob I/O; the
// row holds a zero-filled blob of the right size already.
class BlobSink {
 public:
  // Incremental I/O cannot change a blob's size, so the row must already hold exactly as many
  // bytes as will be written. A failed open leaves ok_ false, which turns later writes into no-ops
  // and shows up in Finish.
  BlobSink(sqlite3* db, int64_t row) {
    ok_ = sqlite3_blob_open(db, "main", "objects", "extra", row, 1, &blob_) == SQLITE_OK;
  }
  // Closes the handle only. Bytes still in buf_ are dropped here, so Finish has to be called
  // first.
  ~BlobSink() {
    if (blob_) sqlite3_blob_close(blob_);
  }
  void push_back(char c) {
    buf_.push_back(c);
    if (buf_.size() >= kPiece) Flush();
  }
  // A run of a full piece or more skips the buffer. With 300 bytes buffered and 2 MB arriving,
  // Flush writes the 300 first to keep the byte order, then Write sends the 2 MB straight from p
  // as two pieces.
  void append(const char* p, size_t n) {
    if (n < kPiece) {
      buf_.append(p, n);
      if (buf_.size() >= kPiece) Flush();
      return;
    }
    Flush();
    Write(p, n);
  }
  // False when any piece failed.
  bool Finish() {
    Flush();
    return ok_;
  }

 private:
  static constexpr size_t kPiece = 1 << 20;
  void Flush() {
    Write(buf_.data(), buf_.size());
    buf_.clear();
  }
  void Write(const char* p, size_t n) {
    // Stops at the first piece that fails. ok_ is never set back to true, so later calls write
    // nothing and the error is still there for Finish.
    while (ok_ && n > 0) {
      int piece = (int)std::min(n, kPiece);
      ok_ = sqlite3_blob_write(blob_, p, piece, offset_) == SQLITE_OK;
      offset_ += piece;
      p += piece;
      n -= (size_t)piece;
    }
  }
  sqlite3_blob* blob_ = nullptr;
  bool ok_ = false;
  int offset_ = 0;
  std::string buf_;
};

// Parts larger than this are written into their row in pieces.
const size_t kExtraInPieces = 1 << 20;
}  // namespace

namespace {
// Reads a row's extra column in pieces through incremental blob I/O, the
// mirror of BlobSink, as a byte source for DeserializeExtraOver: small items
// through a window, a large value straight into its own string. A message's
// parts become values without the column being copied whole beside them (by
// SQLite and into a string) first.
class BlobSource {
 public:
  // Opened read-only. SQLite refuses to open a NULL column this way, so a row without parts leaves
  // ok false.
  BlobSource(sqlite3* db, int64_t row) {
    ok = sqlite3_blob_open(db, "main", "objects", "extra", row, 0, &blob_) == SQLITE_OK;
    if (ok) size_ = (size_t)sqlite3_blob_bytes(blob_);
  }
  ~BlobSource() {
    if (blob_) sqlite3_blob_close(blob_);
  }
  size_t Size() const { return size_; }
  size_t pos = 0;
  // Starts at 0, so a caller must set it, to Size() for the whole column, before it can read a
  // byte. It must not lie before pos: the length checks subtract pos from it, unsigned.
  size_t end = 0;  // reads stop here
  bool ok = false;

  bool Read(void* p, size_t n) {
    // A failure is lasting: once ok is false, later reads return at once and leave p untouched, so
    // a parser may read several items and check ok afterwards.
    if (!ok || n > end - pos || end > size_) return ok = false;
    char* out = static_cast<char*>(p);
    // Big values go straight into the caller's buffer. The window stays as it is and remains
    // valid, since it is tied to winStart_ and not to pos.
    if (n >= kWindow) {
      ok = sqlite3_blob_read(blob_, out, (int)n, (int)pos) == SQLITE_OK;
      pos += n;
      return ok;
    }
    // Refills from pos when the item is not wholly inside the window. In a 100000-byte column with
    // the window at 0, reading 8 bytes at 65530 ends at 65538, past 65536, so the window becomes
    // the 34470 bytes from 65530 on. A refill always covers the item, because n is below kWindow
    // and within the column.
    if (pos < winStart_ || pos + n > winStart_ + win_.size()) {
      win_.resize(std::min(kWindow, size_ - pos));
      winStart_ = pos;
      if (sqlite3_blob_read(blob_, win_.data(), (int)win_.size(), (int)pos) != SQLITE_OK) return ok = false;
    }
    std::memcpy(out, win_.data() + (pos - winStart_), n);
    pos += n;
    return true;
  }
  // Little-endian, whatever the host: bytes 01 02 00 00 give 513. A failed read gives 0, the same
  // as a stored zero, so callers look at ok.
  uint32_t U32() {
    unsigned char b[4] = {};
    Read(b, 4);
    return (uint32_t)b[0] | (uint32_t)b[1] << 8 | (uint32_t)b[2] << 16 | (uint32_t)b[3] << 24;
  }
  uint64_t U64() {
    // The low half is read in a statement of its own because two calls within one expression could
    // run in either order.
    uint64_t lo = U32();
    return lo | (uint64_t)U32() << 32;
  }
  // Only the first `keep` units are read; the cursor moves past the item.
  std::string Bytes(size_t keep = SIZE_MAX) {
    uint32_t n = U32();
    std::string out;
    // The stored length is held against what is left before memory is reserved for it, so a
    // damaged length fails here and does not become a huge allocation.
    if (!ok || n > end - pos) { ok = false; return out; }
    out.resize(std::min<size_t>(n, keep));
    Read(out.data(), out.size());
    // Skips the unread tail: with a length of 1000 and keep at 100, 100 bytes are read and pos
    // moves on by 900.
    pos += n - out.size();
    return out;
  }
  std::u16string Str(size_t keep = SIZE_MAX) {
    uint32_t n = U32();
    std::u16string out;
    // n counts two-byte units. Halving the remainder avoids computing 2 * n in 32 bits, where a
    // large count would wrap round to a small one.
    if (!ok || n > (end - pos) / 2) { ok = false; return out; }
    size_t m = std::min<size_t>(n, keep);
    std::string bytes(2 * m, '\0');
    if (!Read(bytes.data(), bytes.size())) return out;
    pos += 2 * (n - m);
    out.resize(m);
    for (size_t k = 0; k < m; ++k)
      out[k] = (char16_t)((unsigned char)bytes[2 * k] | ((unsigned char)bytes[2 * k + 1] << 8));
    return out;
  }
  // A byte item's place [*from, *to); the cursor moves past it.
  bool Range(size_t* from, size_t* to) {
    // Only the length is read, not the bytes, so a large item can be located now and loaded later.
    // On failure neither output is set.
    uint32_t n = U32();
    if (!ok || n > end - pos) return ok = false;
    *from = pos;
    *to = pos + n;
    pos += n;
    return true;
  }

 private:
  static constexpr size_t kWindow = 64 << 10;
  sqlite3_blob* blob_ = nullptr;
  size_t size_ = 0;
  std::string win_;
  size_t winStart_ = 0;
};

// Large parts are read where they lie.
bool ReadPartsInPlace(sqlite3* db, int64_t id, MsgData& parts) {
  // The handle lives for this call only. Callers hold mu_ throughout, so no other thread can
  // change the row through this connection in between.
  BlobSource source(db, id);
  if (!source.ok) return false;
  source.end = source.Size();
  return DeserializeExtraOver(source, parts);
}

// An object's row from the columns kind, parent, version, props.
bool ReadObjectRow(Stmt& s, int64_t id, DbObject& out) {
  out.id = id;
  out.kind = (ULONG)s.ColInt(0);
  out.parent = s.ColInt(1);
  out.version = s.ColInt(2);
  return Deserialize(s.ColBlob(3), out.props);
}
}  // namespace

bool StoreDb::LoadParts(int64_t id, MsgData& parts) {
  std::lock_guard<std::recursive_mutex> g(mu_);
  int64_t size = 0;
  {
    Stmt s(db_, "SELECT length(extra) FROM objects WHERE id = ?");
    if (!s.Int(1, id).Row()) return false;
    // A row without parts has a NULL length, which reads as 0. It takes the small path below and
    // hands an empty string to DeserializeExtra.
    size = s.ColInt(0);
  }
  // Small parts are read whole; large ones where they lie.
  if (size < (int64_t)kExtraInPieces) {
    Stmt s(db_, "SELECT extra FROM objects WHERE id = ?");
    if (!s.Int(1, id).Row()) return false;
    return DeserializeExtra(s.ColBlob(0), parts);
  }
  return ReadPartsInPlace(db_, id, parts);
}

HRESULT StoreDb::LoadWithParts(int64_t id, DbObject& out, MsgData& parts) {
  std::lock_guard<std::recursive_mutex> g(mu_);
  // The parts come with the row when they are small; large ones are read
  // where they lie, as LoadParts does. length() of a blob reads no blob.
  Stmt s(db_, "SELECT kind, parent, version, props, length(extra),"
              " CASE WHEN length(extra) < ? THEN extra END FROM objects WHERE id = ?");
  // The bound splits at 1048576 bytes: a column of 1048575 comes back with the row, while at
  // 1048576 the CASE has no branch left and gives NULL, so the blob is not loaded here. The test
  // on column 4 below must use the same bound.
  s.Int(1, (int64_t)kExtraInPieces).Int(2, id);
  // A row whose properties cannot be read is reported the same way as a missing one.
  if (!s.Row() || !ReadObjectRow(s, id, out)) return MAPI_E_NOT_FOUND;
  // Folders return before the parts are looked at, and parts is left as the caller passed it.
  if (out.kind == MAPI_FOLDER) return S_OK;
  if (s.ColInt(4) < (int64_t)kExtraInPieces)
    return DeserializeExtra(s.ColBlob(5), parts) ? S_OK : MAPI_E_CORRUPT_DATA;
  return ReadPartsInPlace(db_, id, parts) ? S_OK : MAPI_E_CORRUPT_DATA;
}

// ---------------------------------------------------------------- StoreDb
std::shared_ptr<StoreDb> StoreDb::Open(const std::string& path, HRESULT* hr) {
  // Held for the whole open, so two threads asking for the same path at once end up with one
  // StoreDb and one connection.
  std::lock_guard<std::mutex> g(g_storesMu);
  auto it = g_stores.find(path);
  if (it != g_stores.end())
    if (auto s = it->second.lock()) { *hr = S_OK; return s; }
  sqlite3* db = OpenDb(path, false);
  if (!db) { *hr = MAPI_E_NOT_FOUND; return nullptr; }
  std::shared_ptr<StoreDb> s(new StoreDb());
  // From here the StoreDb owns the connection, and the early returns below close it through the
  // destructor.
  s->db_ = db;
  s->path_ = path;
  // Each statement creates only what does not exist yet, so running the schema on an existing
  // store changes nothing.
  if (!ExecSql(db, kStoreSchema)) { *hr = MAPI_E_CORRUPT_STORE; return nullptr; }
  if (!s->Migrate()) { *hr = MAPI_E_CORRUPT_STORE; return nullptr; }
  s->uid_ = s->Meta("uid");
  s->signature_ = s->Meta("signature");
  // Meta gives an empty string for a missing key, so a database without a uid is refused here as
  // well as one with a uid of the wrong length.
  if (s->uid_.size() != 16) { *hr = MAPI_E_CORRUPT_STORE; return nullptr; }
  // Attached after the migration, whose commits still use the connection's own checkpoints. The
  // store is registered only after this, so a failed open is never shared.
  s->checkpointer_ = std::make_unique<WalCheckpointer>(db, path);
  g_stores[path] = s;
  *hr = S_OK;
  return s;
}

StoreDb::~StoreDb() {
  // Closing the connection would take the group back.
  if (groupOpen_) CommitGroup();
  // The checkpointer's destructor still uses db_ to restore its checkpoints, so it cannot run
  // after CloseDb.
  checkpointer_.reset();  // its thread and hook go before the connection
  CloseDb(db_);
}

namespace {
bool HasColumn(sqlite3* db, const char* table, const char* column) {
  Stmt s(db, (std::string("PRAGMA table_info(") + table + ")").c_str());
  while (s.Row())
    if (s.ColText(1) == column) return true;
  return false;
}

// 1 for a message without the read flag, NULL for anything else: the
// unread count of a folder is then one count over an index.
void BindUnread(Stmt& s, int i, ULONG kind, const PropBag& props) {
  if (kind != MAPI_MESSAGE) { s.Null(i); return; }
  // Missing flags count as unread. A message with MSGFLAG_READ gets 0, not NULL, so a count of the
  // unread has to test for 1.
  auto it = props.find(PROP_ID(PR_MESSAGE_FLAGS));
  s.Int(i, it == props.end() || !(it->second.i & MSGFLAG_READ) ? 1 : 0);
}

// A folder's display name as sibling names are compared (A-Z folded), NULL
// for anything else: whether a name is taken under a parent is then one look
// in an index, however many folders stand beside it.
std::string FoldedFolderName(const std::u16string& name) {
  // Two bytes per unit, low byte first: "Inbox" and "INBOX" both start 69 00 6E 00. Letters
  // outside A-Z are compared as they stand. FolderNamed looks for exactly these bytes, and a
  // column that exists is not worked out again, so a change to the folding would no longer match
  // names in existing files.
  std::string out(name.size() * 2, '\0');
  for (size_t k = 0; k < name.size(); ++k) {
    char16_t c = name[k];
    if (c >= 'A' && c <= 'Z') c = static_cast<char16_t>(c + 32);
    out[2 * k] = static_cast<char>(c & 0xFF);
    out[2 * k + 1] = static_cast<char>(c >> 8);
  }
  return out;
}

void BindFolderName(Stmt& s, int i, ULONG kind, const PropBag& props) {
  auto it = props.find(PROP_ID(PR_DISPLAY_NAME_W));
  // NULL equals nothing in SQL, so a folder without a display name never blocks another name.
  if (kind != MAPI_FOLDER || it == props.end()) { s.Null(i); return; }
  s.Blob(i, FoldedFolderName(it->second.s));
}
}  // namespace

// Files made before the unread column and the changed object of the change
// log get both; the unread marks of existing messages are worked out once.
bool StoreDb::Migrate() {
  // A file fresh from Create passes through here too: kStoreSchema has none of these columns, so
  // its first Open adds and fills them. Each index comes after the column it names, as it could
  // not be created before.
  bool ok = true;
  if (!HasColumn(db_, "changes", "object")) ok = ExecSql(db_, "ALTER TABLE changes ADD COLUMN object INTEGER");
  if (ok && !HasColumn(db_, "changes", "at")) ok = ExecSql(db_, "ALTER TABLE changes ADD COLUMN at INTEGER");
  ok = ok && ExecSql(db_, "CREATE INDEX IF NOT EXISTS changes_folder ON changes(folder, at)");
  ok = ok && AddDerivedColumn("unread", "INTEGER", MAPI_MESSAGE, BindUnread);
  ok = ok && ExecSql(db_, "CREATE INDEX IF NOT EXISTS objects_unread ON objects(parent, kind, unread)");
  ok = ok && AddDerivedColumn("fname", "BLOB", MAPI_FOLDER, BindFolderName);
  ok = ok && ExecSql(db_, "CREATE INDEX IF NOT EXISTS objects_fname ON objects(parent, kind, fname)");
  return ok && FillSummaries();
}

// A column of objects worked out from the properties of the rows of one kind
// (NULL for the others): added to an older file once, with its values.
bool StoreDb::AddDerivedColumn(const char* column, const char* type, ULONG kind, ColumnBinder bind) {
  if (HasColumn(db_, "objects", column)) return true;
  // Takes the write lock before the second look at the columns, so no other process can add the
  // column between that look and the ALTER TABLE.
  bool ok = ExecSql(db_, "BEGIN IMMEDIATE");
  // Another process may have added it meanwhile.
  if (ok && !HasColumn(db_, "objects", column)) {
    ok = ExecSql(db_, (std::string("ALTER TABLE objects ADD COLUMN ") + column + " " + type).c_str());
    // The rows are gathered first and updated afterwards, so the query is not stepping through a
    // table that is being changed under it. All properties of that kind are in memory meanwhile.
    std::vector<std::pair<int64_t, PropBag>> rows;
    {
      Stmt q(db_, "SELECT id, props FROM objects WHERE kind = ?");
      q.Int(1, kind);
      while (ok && q.Row()) {
        PropBag b;
        // A row whose properties cannot be read keeps the NULL that ADD COLUMN gave it and does
        // not stop the migration.
        if (Deserialize(q.ColBlob(1), b)) rows.emplace_back(q.ColInt(0), std::move(b));
      }
    }
    const std::string update = std::string("UPDATE objects SET ") + column + " = ? WHERE id = ?";
    for (auto& [id, bag] : rows) {
      Stmt u(db_, update.c_str());
      // The binder fills parameter 1 with the same function the normal writes use, so migrated and
      // new rows hold the same values. The id is parameter 2.
      bind(u, 1, kind, bag);
      ok = ok && u.Int(2, id).Exec();
    }
  }
  ok = ok && ExecSql(db_, "COMMIT");
  if (!ok) Rollback();
  return ok;
}

// Objects written before summaries were kept get theirs once. A row without
// a summary of its version is read whole, so this is about speed only.
bool StoreDb::FillSummaries() {
  {
    // The marker in meta saves the join over all objects on later opens.
    Stmt done(db_, "SELECT 1 FROM meta WHERE key = 'summaries'");
    if (done.Row()) return true;
  }
  bool ok = ExecSql(db_, "BEGIN IMMEDIATE");
  if (!ok) return true;  // busy: another process is at it, or a later open does it
  std::vector<int64_t> missing;
  {
    // The join includes the version, so an object whose summary is out of date counts as missing
    // one, and its summary is replaced.
    Stmt q(db_, "SELECT o.id FROM objects o LEFT JOIN summaries s ON s.id = o.id AND s.version = o.version"
                " WHERE s.id IS NULL");
    while (q.Row()) missing.push_back(q.ColInt(0));
  }
  for (int64_t id : missing) {
    Stmt q(db_, "SELECT props FROM objects WHERE id = ?");
    PropBag b;
    // Unreadable rows are passed over and the marker is still set, so they are not tried again at
    // the next open.
    if (!q.Int(1, id).Row() || !Deserialize(q.ColBlob(0), b)) continue;
    ok = ok && WriteSummary(id, b);
  }
  // Written in the same transaction as the summaries: if the process stops halfway, neither is
  // kept and the next open starts again.
  ok = ok && ExecSql(db_, "INSERT OR REPLACE INTO meta(key, value) VALUES('summaries', 1)");
  ok = ok && ExecSql(db_, "COMMIT");
  if (!ok) Rollback();
  return ok;
}

// The summary of the object's current version, in the write under way.
bool StoreDb::WriteSummary(int64_t id, const PropBag& props) {
  return WriteSummaryForm(id, SerializeSummary(props, kRowText));
}

bool StoreDb::WriteSummaryForm(int64_t id, const std::string& summary) {
  // The version is copied from the object's row, so this has to run after the statement that
  // raises it. Run before, the summary would carry the old version and readers, which join on the
  // version, would ignore it. For an id that does not exist it inserts nothing and still succeeds.
  Stmt s(db_, "INSERT OR REPLACE INTO summaries(id, version, props) SELECT id, version, ? FROM objects WHERE id = ?");
  return s.BlobInPlace(1, summary).Int(2, id).Exec();
}

// Built by the callers before they take mu_, so the serializing does not hold up other threads.
// Both strings are bound in place and must outlive the statements that use them.
StoreDb::RowForms::RowForms(const PropBag& props)
    : stored(Serialize(props)), summary(SerializeSummary(props, kRowText)) {}

static PropBag FolderBag(const std::string& name, const std::string& cls, bool hidden) {
  PropBag b;
  b[PROP_ID(PR_DISPLAY_NAME_W)] = Value::Str8(name);
  if (!cls.empty()) b[PROP_ID(PR_CONTAINER_CLASS_W)] = Value::Str8(cls);
  if (hidden) b[PROP_ID(PR_ATTR_HIDDEN)] = Value::Bool(true);
  b[PROP_ID(PR_FOLDER_TYPE)] = Value::Long(FOLDER_GENERIC);
  // Read once, so a new folder's creation and modification times are equal.
  int64_t now = NowFileTime();
  b[PROP_ID(PR_CREATION_TIME)] = Value::Time(now);
  b[PROP_ID(PR_LAST_MODIFICATION_TIME)] = Value::Time(now);
  return b;
}

HRESULT StoreDb::Create(const std::string& path, const std::string& displayName, const std::string& providerUid,
                        std::string* uidOut) {
  if (access(path.c_str(), F_OK) == 0) return MAPI_E_COLLISION;
  size_t slash = path.rfind('/');
  // For "/data/mail/store" this makes "/data/mail". A bare file name has no slash, and a slash at
  // position 0 means the root directory, so neither needs a directory made.
  if (slash != std::string::npos && slash > 0) MakeDirs(path.substr(0, slash));
  sqlite3* db = OpenDb(path, true);
  if (!db) return MAPI_E_DISK_ERROR;
  std::string uid = RandomBytes(16), sig = RandomBytes(16);
  // The tables are made first; all rows then go into one transaction. ok carries the first failure
  // through the steps below, and later writes are skipped once it is false.
  bool ok = ExecSql(db, kStoreSchema) && ExecSql(db, "BEGIN IMMEDIATE");
  auto meta = [&](const char* k, const std::string& v) {
    Stmt s(db, "INSERT OR REPLACE INTO meta(key, value) VALUES(?, ?)");
    ok = ok && s.Text(1, k).Blob(2, v).Exec();
  };
  meta("uid", uid);
  meta("signature", sig);
  meta("provider", providerUid);
  // Sets neither summary nor derived columns; the first Open supplies them. The returned id means
  // something only while ok is true.
  auto insert = [&](ULONG kind, int64_t parent, const PropBag& b) -> int64_t {
    Stmt s(db, "INSERT INTO objects(kind, parent, props) VALUES(?, ?, ?)");
    ok = ok && s.Int(1, kind).Int(2, parent).Blob(3, Serialize(b)).Exec();
    return sqlite3_last_insert_rowid(db);
  };
  PropBag store;
  store[PROP_ID(PR_DISPLAY_NAME_W)] = Value::Str8(displayName);
  store[PROP_ID(PR_MAILBOX_OWNER_NAME_W)] = Value::Str8(displayName);
  insert(MAPI_STORE, 0, store);                             // 1
  // The parent is given as 2 before the row exists, which works because a new AUTOINCREMENT table
  // numbers from 1 and the store row took that. As the root is its own parent, child queries carry
  // id != parent; without it the root would be listed among its own children.
  int64_t root = insert(MAPI_FOLDER, 2, FolderBag("", "", false));  // 2: its own parent
  PropBag rootBag = FolderBag("", "", false);
  rootBag[PROP_ID(PR_FOLDER_TYPE)] = Value::Long(FOLDER_ROOT);
  {
    Stmt s(db, "UPDATE objects SET props = ? WHERE id = ?");
    ok = ok && s.Blob(1, Serialize(rootBag)).Int(2, root).Exec();
  }
  int64_t ipm = insert(MAPI_FOLDER, root, FolderBag("Top of Personal Folders", "", false));
  struct F { const char* name; const char* cls; ULONG tag; const char* meta; };
  const F folders[] = {
      {"Deleted Items", "IPF.Note", PR_IPM_WASTEBASKET_ENTRYID, nullptr},
      {"Inbox", "IPF.Note", 0, "inbox"},
      {"Outbox", "IPF.Note", PR_IPM_OUTBOX_ENTRYID, nullptr},
      {"Sent Items", "IPF.Note", PR_IPM_SENTMAIL_ENTRYID, nullptr},
      {"Calendar", "IPF.Appointment", PR_IPM_APPOINTMENT_ENTRYID, nullptr},
      {"Contacts", "IPF.Contact", PR_IPM_CONTACT_ENTRYID, nullptr},
      {"Journal", "IPF.Journal", PR_IPM_JOURNAL_ENTRYID, nullptr},
      {"Notes", "IPF.StickyNote", PR_IPM_NOTE_ENTRYID, nullptr},
      {"Tasks", "IPF.Task", PR_IPM_TASK_ENTRYID, nullptr},
      {"Drafts", "IPF.Note", PR_IPM_DRAFTS_ENTRYID, nullptr},
  };
  PropBag inboxExtra;
  std::map<ULONG, int64_t> ids;
  int64_t inbox = 0;
  // A tag of 0 means no entry id property is set for the folder. Only the Inbox has a meta name,
  // and its id is kept apart.
  for (const auto& f : folders) {
    int64_t id = insert(MAPI_FOLDER, ipm, FolderBag(f.name, f.cls, false));
    if (f.meta) inbox = id;
    if (f.tag) ids[f.tag] = id;
  }
  // Store-level special folders; the default-folder ids live on the Inbox
  // (and on the top of the store) as well.
  store[PROP_ID(PR_IPM_SUBTREE_ENTRYID)] = Value::Bin(ObjectEntryId(uid, ipm));
  for (ULONG t : {PR_IPM_OUTBOX_ENTRYID, PR_IPM_WASTEBASKET_ENTRYID, PR_IPM_SENTMAIL_ENTRYID})
    store[PROP_ID(t)] = Value::Bin(ObjectEntryId(uid, ids[t]));
  {
    // The store row was inserted before the folders had ids, so it is written a second time with
    // their entry ids.
    Stmt s(db, "UPDATE objects SET props = ? WHERE id = 1");
    ok = ok && s.Blob(1, Serialize(store)).Exec();
  }
  for (int64_t target : {inbox, root}) {
    DbObject o;
    Stmt q(db, "SELECT props FROM objects WHERE id = ?");
    q.Int(1, target);
    PropBag b;
    if (q.Row()) Deserialize(q.ColBlob(0), b);
    for (ULONG t : {PR_IPM_APPOINTMENT_ENTRYID, PR_IPM_CONTACT_ENTRYID, PR_IPM_JOURNAL_ENTRYID, PR_IPM_NOTE_ENTRYID,
                    PR_IPM_TASK_ENTRYID, PR_IPM_DRAFTS_ENTRYID})
      b[PROP_ID(t)] = Value::Bin(ObjectEntryId(uid, ids[t]));
    Stmt u(db, "UPDATE objects SET props = ? WHERE id = ?");
    ok = ok && u.Blob(1, Serialize(b)).Int(2, target).Exec();
  }
  {
    std::string v;
    PutU64(v, (uint64_t)inbox);
    meta("inbox", v);
  }
  ok = ok && ExecSql(db, "COMMIT");
  // Closed before the unlink below. Removing a half-made file lets a later attempt get past the
  // collision check at the top.
  CloseDb(db);
  if (!ok) { unlink(path.c_str()); return MAPI_E_DISK_ERROR; }
  if (uidOut) *uidOut = uid;
  return S_OK;
}

std::string StoreDb::Meta(const std::string& key) {
  std::lock_guard<std::recursive_mutex> g(mu_);
  Stmt s(db_, "SELECT value FROM meta WHERE key = ?");
  s.Text(1, key);
  // A missing key and an empty value look the same to the caller.
  return s.Row() ? s.ColBlob(0) : std::string();
}
// Uses no Begin or Commit of its own: it commits at once, or becomes part of the group if one is
// open and is then lost with it.
void StoreDb::SetMeta(const std::string& key, const std::string& value) {
  std::lock_guard<std::recursive_mutex> g(mu_);
  Stmt s(db_, "INSERT OR REPLACE INTO meta(key, value) VALUES(?, ?)");
  s.Text(1, key).Blob(2, value).Exec();
}

// With extra given, the parts come back as one string whatever their size; LoadParts is the way
// that reads large ones in pieces.
bool StoreDb::Load(int64_t id, DbObject& out, std::string* extra) {
  std::lock_guard<std::recursive_mutex> g(mu_);
  // The parts (an attachment's data) are read only when asked for.
  Stmt s(db_, extra ? "SELECT kind, parent, version, props, extra FROM objects WHERE id = ?"
                    : "SELECT kind, parent, version, props FROM objects WHERE id = ?");
  s.Int(1, id);
  if (!s.Row() || !ReadObjectRow(s, id, out)) return false;
  if (extra) *extra = s.ColBlob(4);
  return true;
}

std::vector<DbObject> StoreDb::Children(int64_t parent, ULONG kind) {
  std::lock_guard<std::recursive_mutex> g(mu_);
  std::vector<DbObject> out;
  Stmt s(db_, "SELECT id, version, props FROM objects WHERE parent = ? AND kind = ? AND id != parent ORDER BY id");
  s.Int(1, parent).Int(2, kind);
  while (s.Row()) {
    DbObject o;
    o.id = s.ColInt(0);
    o.kind = kind;
    o.parent = parent;
    o.version = s.ColInt(1);
    // Children that cannot be read are left out, so the list can be shorter than Count says. Ids
    // are not reused, so the order is that of creation.
    if (Deserialize(s.ColBlob(2), o.props)) out.push_back(std::move(o));
  }
  return out;
}

// The summary in column `col` of a row that may lack one (NULL).
static const std::string* SummaryColumn(Stmt& s, int col, std::string& holder) {
  // A null pointer means no usable summary, which is not the same as an empty one. The text is
  // copied to holder because SQLite's own memory is gone at the next step; the pointer is good as
  // long as holder is unchanged.
  if (sqlite3_column_type(s.Raw(), col) == SQLITE_NULL) return nullptr;
  holder = s.ColBlob(col);
  return &holder;
}

// Tries the summary first and reads the object's full properties only when it is missing or cannot
// supply what keep asks for. Both ways use the kRowText limit, so a caller gets row-sized values
// either way.
bool StoreDb::RowProps(int64_t id, const std::string* summary, const PropIdList* keep, PropBag& props) {
  if (summary && DeserializeSummary(*summary, props, kRowText, keep)) return true;
  Stmt whole(db_, "SELECT props FROM objects WHERE id = ?");
  return whole.Int(1, id).Row() && DeserializeRow(whole.ColBlob(0), props, kRowText, keep);
}

void StoreDb::EachRow(int64_t parent, ULONG kind, const PropIdList* keep, const std::function<void(DbObject&)>& fn) {
  EachRowIn(parent, kind, INT64_MIN, INT64_MAX, keep, fn);
}

void StoreDb::EachRowIn(int64_t parent, ULONG kind, int64_t from, int64_t to, const PropIdList* keep,
                        const std::function<void(DbObject&)>& fn) {
  // Held while fn runs. fn may call this store again on the same thread, as the mutex is
  // recursive, but other threads wait until the last row is done.
  std::lock_guard<std::recursive_mutex> g(mu_);
  // The summaries, not the objects' stored forms: those are read only for
  // the rows whose summary does not hold what is asked (or is missing).
  // Rows asked for no value at all read neither.
  bool none = keep && keep->empty();
  Stmt s(db_, none ? "SELECT o.id, o.version, NULL FROM objects o WHERE o.parent = ? AND o.kind = ?"
                     " AND o.id != o.parent AND o.id BETWEEN ? AND ? ORDER BY o.id"
                   : "SELECT o.id, o.version, s.props FROM objects o LEFT JOIN summaries s ON s.id = o.id"
                     " AND s.version = o.version WHERE o.parent = ? AND o.kind = ? AND o.id != o.parent"
                     " AND o.id BETWEEN ? AND ? ORDER BY o.id");
  s.Int(1, parent).Int(2, kind).Int(3, from).Int(4, to);
  // One object serves all rows, so fn must copy or move out what it wants to keep and not hold the
  // reference.
  DbObject o;
  std::string summary;
  while (s.Row()) {
    o.id = s.ColInt(0);
    o.kind = kind;
    o.parent = parent;
    o.version = s.ColInt(1);
    if (none) {
      // fn may have changed the object, so whatever it left in props is dropped before the next
      // row.
      o.props.clear();
      fn(o);
    } else if (RowProps(o.id, SummaryColumn(s, 2, summary), keep, o.props)) {
      fn(o);
    }
  }
}

bool StoreDb::HasChildren(int64_t parent, ULONG kind) {
  std::lock_guard<std::recursive_mutex> g(mu_);
  Stmt s(db_, "SELECT 1 FROM objects WHERE parent = ? AND kind = ? AND id != parent LIMIT 1");
  s.Int(1, parent).Int(2, kind);
  return s.Row();
}

int64_t StoreDb::FolderNamed(int64_t parent, const std::u16string& name, int64_t except) {
  std::lock_guard<std::recursive_mutex> g(mu_);
  Stmt s(db_, "SELECT id FROM objects WHERE parent = ? AND kind = ? AND fname = ? AND id != ? AND id != parent LIMIT 1");
  // except lets a folder being renamed ignore itself; 0 leaves none out, since ids start at 1. For
  // the same reason 0 can stand for "not found".
  s.Int(1, parent).Int(2, MAPI_FOLDER).Blob(3, FoldedFolderName(name)).Int(4, except);
  return s.Row() ? s.ColInt(0) : 0;
}

int64_t StoreDb::Count(int64_t parent, ULONG kind, bool unreadOnly) {
  if (!unreadOnly) {
    std::lock_guard<std::recursive_mutex> g(mu_);
    Stmt s(db_, "SELECT count(*) FROM objects WHERE parent = ? AND kind = ? AND id != parent");
    s.Int(1, parent).Int(2, kind);
    return s.Row() ? s.ColInt(0) : 0;
  }
  std::lock_guard<std::recursive_mutex> g(mu_);
  // This filter matches the objects_unread index. Rows of other kinds hold NULL there and never
  // match.
  Stmt s(db_, "SELECT count(*) FROM objects WHERE parent = ? AND kind = ? AND unread = 1 AND id != parent");
  s.Int(1, parent).Int(2, kind);
  return s.Row() ? s.ColInt(0) : 0;
}

void StoreDb::CheckGroup() {
  // SQLite can end a transaction by itself after some errors, such as a full disk, and autocommit
  // being on again shows it. The group's writes are then gone, and groupLost_ keeps that until
  // CommitGroups reports it.
  if (groupOpen_ && sqlite3_get_autocommit(db_)) {
    groupOpen_ = false;
    groupLost_ = true;
  }
}

bool StoreDb::Begin() {
  // Must come first: a SAVEPOINT without a transaction around it would start one of its own, and
  // the write would seem to join a group that no longer exists.
  CheckGroup();
  if (groupOpen_) {
    // Joins the group; a failure takes back this write only.
    inSavepoint_ = Stmt(db_, "SAVEPOINT item").Exec();
    return inSavepoint_;
  }
  // Takes the write lock now, so a busy database fails here, after the connection's time-out, and
  // not halfway through a write.
  if (!Stmt(db_, "BEGIN IMMEDIATE").Exec()) return false;
  // Tells one transaction from the next, so InsertMessage can see that what it remembered comes
  // from the current group.
  ++groupNumber_;
  if (t_deferCommits) {
    Stmt s(db_, "SELECT COALESCE(MAX(seq), 0) FROM changes");
    // The last change before this transaction. With the log at 40 and a group adding 41 to 43,
    // change readers stop at 40 until the group is committed; otherwise they could pass on changes
    // that are later rolled back.
    groupSeq_ = s.Row() ? s.ColInt(0) : 0;
  }
  return true;
}

bool StoreDb::Commit() {
  if (inSavepoint_) {
    // Cleared before the release, so if that fails, the caller's Rollback takes back the whole
    // transaction and CheckGroup marks the group lost.
    inSavepoint_ = false;
    if (!Stmt(db_, "RELEASE item").Exec()) {
      CheckGroup();
      return false;
    }
  }
  if (t_deferCommits) {
    // Set only when the first deferred write is complete. Until then a Rollback ends the plain
    // transaction, which holds nothing but that write.
    groupOpen_ = true;
    return true;
  }
  // A write that is not deferred takes the group with it.
  return CommitGroup() == S_OK;
}

void StoreDb::Rollback() {
  if (inSavepoint_) {
    inSavepoint_ = false;
    Stmt(db_, "ROLLBACK TO item").Exec();
    // ROLLBACK TO undoes the changes but leaves the savepoint open, so it is released as well;
    // otherwise savepoints would pile up inside the group.
    Stmt(db_, "RELEASE item").Exec();
    CheckGroup();
    return;
  }
  // The transaction may be over already, after a failed CommitGroup or an error on which SQLite
  // rolled back itself.
  if (!sqlite3_get_autocommit(db_)) Stmt(db_, "ROLLBACK").Exec();
  CheckGroup();
}

HRESULT StoreDb::CommitGroup() {
  std::lock_guard<std::recursive_mutex> g(mu_);
  const bool group = groupOpen_;
  groupOpen_ = false;
  // Without a transaction there is nothing to commit. If a group was thought to be open, its
  // writes are lost and are recorded as such.
  if (sqlite3_get_autocommit(db_)) {
    if (group) groupLost_ = true;
    return MAPI_E_DISK_ERROR;
  }
  if (!Stmt(db_, "COMMIT").Exec()) {
    if (!sqlite3_get_autocommit(db_)) Stmt(db_, "ROLLBACK").Exec();
    if (group) groupLost_ = true;
    return MAPI_E_DISK_ERROR;
  }
  // Writes in a group kept quiet when they were made, so one wake-up here stands for all of them.
  // Single writes call Wake themselves.
  if (group) WakeNotifications();
  return S_OK;
}

void StoreDb::Wake() {
  // While a group is open its changes are not committed, so listeners are not woken for something
  // they could not yet see.
  if (!groupOpen_) WakeNotifications();
}

void StoreDb::DeferCommits(bool defer) { t_deferCommits = defer; }
bool StoreDb::CommitsDeferred() { return t_deferCommits; }

HRESULT StoreDb::CommitGroups() {
  // Strong references are taken under g_storesMu and the commits run without it, so a slow commit
  // does not block Open. A store whose last owner goes meanwhile is destroyed after that lock is
  // released.
  std::vector<std::shared_ptr<StoreDb>> stores;
  {
    std::lock_guard<std::mutex> g(g_storesMu);
    for (auto& [path, weak] : g_stores)
      if (auto s = weak.lock()) stores.push_back(std::move(s));
  }
  HRESULT result = S_OK;
  for (auto& s : stores) {
    std::lock_guard<std::recursive_mutex> g(s->mu_);
    s->CheckGroup();
    HRESULT hr = S_OK;
    if (s->groupLost_) {
      // What joined a group after one was lost goes too: the caller hears
      // of one failure for everything since its last call.
      if (s->groupOpen_) {
        s->groupOpen_ = false;
        Stmt(s->db_, "ROLLBACK").Exec();
      }
      s->groupLost_ = false;
      hr = MAPI_E_DISK_ERROR;
    } else if (s->groupOpen_) {
      hr = s->CommitGroup();
      // CommitGroup may just have set the flag. The failure is returned in hr now, so it is
      // cleared to keep it from being reported again next time.
      s->groupLost_ = false;
    }
    // The first failure is returned, but the remaining stores are still committed.
    if (FAILED(hr) && result == S_OK) result = hr;
  }
  return result;
}

HRESULT StoreDb::LogChanges(const std::vector<int64_t>& folders, int64_t object) {
  // The commit time never repeats within a store (a later change is always
  // later), so a folder's latest commit time tells whether it changed.
  int64_t at = NowFileTime();
  {
    Stmt last(db_, "SELECT MAX(at) FROM changes WHERE seq = (SELECT MAX(seq) FROM changes)");
    // If the newest entry has time 1000 and the clock says 990, this change gets 1001. An empty
    // log or an entry without a time reads as 0 and leaves the clock's value. All folders of one
    // call share the time.
    if (last.Row()) at = std::max(at, last.ColInt(0) + 1);
  }
  for (int64_t f : folders) {
    Stmt s(db_, "INSERT INTO changes(folder, object, at) VALUES(?, ?, ?)");
    if (!s.Int(1, f).Int(2, object).Int(3, at).Exec()) return MAPI_E_DISK_ERROR;
  }
  return S_OK;
}

int64_t StoreDb::LastCommitTime(int64_t folder) {
  std::lock_guard<std::recursive_mutex> g(mu_);
  // Unlike LastSeq, this also sees the changes of a group that is still open.
  Stmt s(db_, "SELECT COALESCE(MAX(at), 0) FROM changes WHERE folder = ?");
  s.Int(1, folder);
  return s.Row() ? s.ColInt(0) : 0;
}

HRESULT StoreDb::Insert(ULONG kind, int64_t parent, const PropBag& props, const std::string* extra, int64_t* idOut,
                        const std::vector<int64_t>& touched) {
  RowForms forms(props);
  return InsertRow(kind, parent, props, forms, extra, nullptr, idOut, touched);
}

HRESULT StoreDb::InsertMessage(int64_t parent, const PropBag& props, const MsgData& parts, int64_t* idOut,
                               const std::vector<int64_t>& touched) {
  // Small parts are serialized before the lock is taken. Large ones are passed on as they are and
  // written into the row in pieces, so they never exist as one string beside the original.
  const bool whole = ExtraSize(parts) < kExtraInPieces;
  std::string extra;
  if (whole) extra = SerializeExtra(parts);
  RowForms forms(props);
  // The folder is looked for under the same lock as the write: a message is
  // never stored under a folder deleted meanwhile.
  std::lock_guard<std::recursive_mutex> g(mu_);
  CheckGroup();
  // Saves the lookup when many messages go into one folder. The open group holds the database's
  // write lock, so no other process can delete the folder meanwhile, and Delete here clears
  // groupFolder_. The number rules out a folder remembered from an earlier group.
  const bool seenInGroup = groupOpen_ && parent != 0 && parent == groupFolder_ && groupFolderOf_ == groupNumber_;
  if (!seenInGroup && !IsFolder(parent)) return MAPI_E_OBJECT_DELETED;
  HRESULT hr = InsertRow(MAPI_MESSAGE, parent, props, forms, whole ? &extra : nullptr, whole ? nullptr : &parts, idOut,
                         touched);
  if (hr == S_OK && groupOpen_) {
    groupFolder_ = parent;
    groupFolderOf_ = groupNumber_;
  }
  return hr;
}

HRESULT StoreDb::InsertRow(ULONG kind, int64_t parent, const PropBag& props, const RowForms& forms,
                           const std::string* extra, const MsgData* parts, int64_t* idOut,
                           const std::vector<int64_t>& touched) {
  std::lock_guard<std::recursive_mutex> g(mu_);
  if (!Begin()) return MAPI_E_BUSY;
  Stmt s(db_, "INSERT INTO objects(kind, parent, props, extra, unread, fname) VALUES(?, ?, ?, ?, ?, ?)");
  s.Int(1, kind).Int(2, parent).BlobInPlace(3, forms.stored);
  // Exactly one form is bound: ready bytes, a zero-filled blob of the final size for BlobSink to
  // write over, or NULL.
  if (extra) s.BlobInPlace(4, *extra);
  else if (parts) s.ZeroBlob(4, ExtraSize(*parts));
  else s.Null(4);
  BindUnread(s, 5, kind, props);
  BindFolderName(s, 6, kind, props);
  if (!s.Exec()) { Rollback(); return MAPI_E_DISK_ERROR; }
  // Read before the change log insert, which would replace it with its own row number.
  int64_t id = sqlite3_last_insert_rowid(db_);
  if (!WriteSummaryForm(id, forms.summary)) { Rollback(); return MAPI_E_DISK_ERROR; }
  if (parts) {
    // Needs the row with its zero-filled blob in place. The handle is closed at the end of this
    // block, before Commit.
    BlobSink sink(db_, id);
    SerializeExtraTo(sink, *parts);
    if (!sink.Finish()) { Rollback(); return MAPI_E_DISK_ERROR; }
  }
  if (LogChanges(touched, id) != S_OK) { Rollback(); return MAPI_E_DISK_ERROR; }
  if (!Commit()) { Rollback(); return MAPI_E_DISK_ERROR; }
  if (idOut) *idOut = id;
  Wake();
  return S_OK;
}

// A null extra leaves the stored parts as they are; an empty string replaces them.
HRESULT StoreDb::Update(int64_t id, const PropBag& props, const std::string* extra,
                        const std::vector<int64_t>& touched) {
  RowForms forms(props);
  return UpdateRow(id, props, forms, extra, nullptr, touched);
}

HRESULT StoreDb::UpdateMessage(int64_t id, const PropBag& props, const MsgData& parts,
                               const std::vector<int64_t>& touched) {
  RowForms forms(props);
  if (ExtraSize(parts) < kExtraInPieces) {
    std::string extra = SerializeExtra(parts);
    return UpdateRow(id, props, forms, &extra, nullptr, touched);
  }
  return UpdateRow(id, props, forms, nullptr, &parts, touched);
}

HRESULT StoreDb::UpdateRow(int64_t id, const PropBag& props, const RowForms& forms, const std::string* extra,
                           const MsgData* parts, const std::vector<int64_t>& touched) {
  std::lock_guard<std::recursive_mutex> g(mu_);
  if (!Begin()) return MAPI_E_BUSY;
  ULONG kind = 0;
  {
    // Callers do not pass the kind, but the derived columns depend on it. The same look tells a
    // deleted object from a disk error.
    Stmt k(db_, "SELECT kind FROM objects WHERE id = ?");
    if (!k.Int(1, id).Row()) { Rollback(); return MAPI_E_OBJECT_DELETED; }
    kind = (ULONG)k.ColInt(0);
  }
  bool withExtra = extra || parts;
  Stmt s(db_, withExtra
                  ? "UPDATE objects SET props = ?, unread = ?, fname = ?, extra = ?, version = version + 1 WHERE id = ?"
                  : "UPDATE objects SET props = ?, unread = ?, fname = ?, version = version + 1 WHERE id = ?");
  s.BlobInPlace(1, forms.stored);
  BindUnread(s, 2, kind, props);
  BindFolderName(s, 3, kind, props);
  // The id is the last parameter, so its position is 5 when the parts are written and 4 when they
  // are not.
  if (extra) s.BlobInPlace(4, *extra).Int(5, id);
  else if (parts) s.ZeroBlob(4, ExtraSize(*parts)).Int(5, id);
  else s.Int(4, id);
  if (!s.Exec()) { Rollback(); return MAPI_E_DISK_ERROR; }
  if (sqlite3_changes(db_) == 0) { Rollback(); return MAPI_E_OBJECT_DELETED; }
  // After the UPDATE, so the summary takes the raised version.
  if (!WriteSummaryForm(id, forms.summary)) { Rollback(); return MAPI_E_DISK_ERROR; }
  if (parts) {
    BlobSink sink(db_, id);
    SerializeExtraTo(sink, *parts);
    if (!sink.Finish()) { Rollback(); return MAPI_E_DISK_ERROR; }
  }
  if (LogChanges(touched, id) != S_OK) { Rollback(); return MAPI_E_DISK_ERROR; }
  if (!Commit()) { Rollback(); return MAPI_E_DISK_ERROR; }
  Wake();
  return S_OK;
}

HRESULT StoreDb::Delete(int64_t id, const std::vector<int64_t>& touched) {
  std::lock_guard<std::recursive_mutex> g(mu_);
  // Both remembered folders are forgotten before the outcome is known. If the delete then fails,
  // this costs one more lookup and nothing else.
  knownFolder_ = 0;
  groupFolder_ = 0;
  if (!Begin()) return MAPI_E_BUSY;
  // Everything below the object goes with it.
  std::vector<int64_t> todo{id};
  std::vector<int64_t> logged = touched;
  bool ok = true;
  // Walks the tree with a list instead of recursion, finding an object's children before its row
  // goes. For folder 10 holding folder 11 and message 12, all three rows go and 11 is logged; 10
  // itself is logged only if the caller names it in touched.
  while (!todo.empty() && ok) {
    int64_t cur = todo.back();
    todo.pop_back();
    {
      Stmt s(db_, "SELECT id, kind FROM objects WHERE parent = ? AND id != parent");
      s.Int(1, cur);
      while (s.Row()) {
        todo.push_back(s.ColInt(0));
        if (s.ColInt(1) == MAPI_FOLDER) logged.push_back(s.ColInt(0));
      }
    }
    Stmt d(db_, "DELETE FROM objects WHERE id = ?");
    ok = d.Int(1, cur).Exec();
    Stmt ds(db_, "DELETE FROM summaries WHERE id = ?");
    ok = ok && ds.Int(1, cur).Exec();
  }
  if (!ok || LogChanges(logged, id) != S_OK) { Rollback(); return MAPI_E_DISK_ERROR; }
  if (!Commit()) { Rollback(); return MAPI_E_DISK_ERROR; }
  Wake();
  return S_OK;
}

HRESULT StoreDb::Move(int64_t id, int64_t newParent, const PropBag& props, const std::vector<int64_t>& touched) {
  std::lock_guard<std::recursive_mutex> g(mu_);
  if (!Begin()) return MAPI_E_BUSY;
  Stmt s(db_, "UPDATE objects SET parent = ?, props = ?, version = version + 1 WHERE id = ?");
  // The order of the three matters: the UPDATE raises the version, WriteSummary copies it, and the
  // log entry joins the same transaction.
  if (!s.Int(1, newParent).Blob(2, Serialize(props)).Int(3, id).Exec() || !WriteSummary(id, props) ||
      LogChanges(touched, id) != S_OK) {
    Rollback();
    return MAPI_E_DISK_ERROR;
  }
  if (!Commit()) { Rollback(); return MAPI_E_DISK_ERROR; }
  Wake();
  return S_OK;
}

int64_t StoreDb::LastSeq() {
  std::lock_guard<std::recursive_mutex> g(mu_);
  // Agrees with the limit in ChangedFolders, so a caller starting from this position still gets
  // the group's changes once they are committed.
  if (groupOpen_) return groupSeq_;
  Stmt s(db_, "SELECT COALESCE(MAX(seq), 0) FROM changes");
  return s.Row() ? s.ColInt(0) : 0;
}

std::set<int64_t> StoreDb::ChangedFolders(int64_t since, int64_t* last) {
  std::lock_guard<std::recursive_mutex> g(mu_);
  std::set<int64_t> out;
  Stmt s(db_, "SELECT seq, folder FROM changes WHERE seq > ? AND seq <= ? ORDER BY seq");
  // Without the limit an open group's entries would be returned before they are certain. last
  // stays at since when there is nothing new, so it can be passed back as the next since.
  s.Int(1, since).Int(2, groupOpen_ ? groupSeq_ : INT64_MAX);
  *last = since;
  while (s.Row()) {
    *last = s.ColInt(0);
    out.insert(s.ColInt(1));
  }
  return out;
}

bool StoreDb::ChangedObjects(int64_t folder, int64_t since, int64_t* last, std::set<int64_t>* objects) {
  std::lock_guard<std::recursive_mutex> g(mu_);
  Stmt s(db_, "SELECT seq, folder, object FROM changes WHERE seq > ? AND seq <= ? ORDER BY seq");
  s.Int(1, since).Int(2, groupOpen_ ? groupSeq_ : INT64_MAX);
  *last = since;
  bool known = true;
  while (s.Row()) {
    *last = s.ColInt(0);
    // last has already moved past entries of other folders, so the next call does not read them
    // again.
    if (s.ColInt(1) != folder) continue;
    // Entries from before the object column do not say what changed. The caller gets false and
    // cannot rely on the set being complete.
    if (sqlite3_column_type(s.Raw(), 2) == SQLITE_NULL) known = false;
    else objects->insert(s.ColInt(2));
  }
  return known;
}

bool StoreDb::ChangedObjectsSince(int64_t folder, int64_t since, int64_t* last, std::set<int64_t>* objects) {
  std::lock_guard<std::recursive_mutex> g(mu_);
  // A position from another log (the file replaced) or from before a trim
  // cannot be read on from.
  // Apart: each alone is one look at an end of the key, together a scan.
  Stmt bounds(db_, "SELECT COALESCE((SELECT MIN(seq) FROM changes), 0), COALESCE((SELECT MAX(seq) FROM changes), 0)");
  if (!bounds.Row()) return false;
  const int64_t first = bounds.ColInt(0), end = bounds.ColInt(1);
  // With entries 10 to 40, since = 50 belongs to another log and since = 5 misses 6 to 9, so both
  // fail; since = 9 is accepted because 10 comes next. An empty log accepts only 0.
  if (since < 0 || since > end || (first > 0 && first > since + 1)) return false;
  return ChangedObjects(folder, since, last, objects);
}

bool StoreDb::LoadChild(int64_t id, int64_t parent, ULONG kind, DbObject& out, bool asRow, const PropIdList* keep) {
  std::lock_guard<std::recursive_mutex> g(mu_);
  // A row reads the summary; the whole object its stored form.
  Stmt s(db_, asRow ? "SELECT o.version, s.props FROM objects o LEFT JOIN summaries s ON s.id = o.id"
                      " AND s.version = o.version WHERE o.id = ? AND o.parent = ? AND o.kind = ? AND o.id != o.parent"
                    : "SELECT version, props FROM objects WHERE id = ? AND parent = ? AND kind = ? AND id != parent");
  // Parent and kind are part of the match, so an object that has moved to another folder is
  // reported as not there.
  s.Int(1, id).Int(2, parent).Int(3, kind);
  if (!s.Row()) return false;
  out.id = id;
  out.kind = kind;
  out.parent = parent;
  out.version = s.ColInt(0);
  if (!asRow) return Deserialize(s.ColBlob(1), out.props);
  std::string summary;
  return RowProps(id, SummaryColumn(s, 1, summary), keep, out.props);
}

bool StoreDb::Exists(int64_t id) {
  std::lock_guard<std::recursive_mutex> g(mu_);
  Stmt s(db_, "SELECT 1 FROM objects WHERE id = ?");
  return s.Int(1, id).Row();
}

bool StoreDb::IsFolder(int64_t id) {
  std::lock_guard<std::recursive_mutex> g(mu_);
  Stmt s(db_, "SELECT 1 FROM objects WHERE id = ? AND kind = ?");
  return s.Int(1, id).Int(2, MAPI_FOLDER).Row();
}

bool StoreDb::IsKnownFolder(int64_t id) {
  std::lock_guard<std::recursive_mutex> g(mu_);
  // Remembers one folder, and only when it exists; 0 means none. Delete clears it.
  if (id != 0 && id == knownFolder_) return true;
  if (!IsFolder(id)) return false;
  knownFolder_ = id;
  return true;
}

HRESULT StoreDb::IdFromName(const MAPINAMEID& name, bool create, ULONG* id) {
  if (!name.lpguid) return MAPI_E_INVALID_PARAMETER;
  std::string guid((const char*)name.lpguid, sizeof(GUID));
  std::string str;
  LONG lid = 0;
  if (name.ulKind == MNID_STRING) {
    if (!name.Kind.lpwstrName) return MAPI_E_INVALID_PARAMETER;
    size_t n = WcsLen(name.Kind.lpwstrName);
    if (n > 4096) return MAPI_E_INVALID_PARAMETER;
    str.assign((const char*)name.Kind.lpwstrName, n * 2);
  } else if (name.ulKind == MNID_ID) {
    // Numeric names keep an empty string and string names keep lid 0, so both fit the same unique
    // key in the names table.
    lid = name.Kind.lID;
  } else {
    return MAPI_E_INVALID_PARAMETER;
  }
  // A name keeps its id for the life of the store: ids found once are
  // answered from memory, without the connection's lock.
  std::string key = guid;
  key.append(reinterpret_cast<const char*>(&name.ulKind), sizeof(name.ulKind));
  key.append(reinterpret_cast<const char*>(&lid), sizeof(lid));
  key += str;
  {
    // Released before mu_ is taken below, while remember takes it with mu_ held. The order is mu_
    // first, then namesMu_.
    std::lock_guard<std::mutex> known(namesMu_);
    auto it = nameIds_.find(key);
    if (it != nameIds_.end()) { *id = it->second; return S_OK; }
  }
  auto remember = [&](ULONG found) {
    std::lock_guard<std::mutex> known(namesMu_);
    if (nameIds_.size() < 65536) nameIds_[key] = found;
  };
  std::lock_guard<std::recursive_mutex> g(mu_);
  {
    Stmt s(db_, "SELECT id FROM names WHERE guid = ? AND kind = ? AND lid = ? AND name = ?");
    s.Blob(1, guid).Int(2, name.ulKind).Int(3, lid).Blob(4, str);
    if (s.Row()) { *id = (ULONG)s.ColInt(0); remember(*id); return S_OK; }
  }
  if (!create) return MAPI_E_NOT_FOUND;
  // A new name is committed at once (with any group): its id is remembered
  // here and must never be handed out twice.
  struct NotDeferred {
    bool was = t_deferCommits;
    // The member initializer has saved the old setting by the time this runs, and the destructor
    // puts it back on whichever return is taken.
    NotDeferred() { t_deferCommits = false; }
    ~NotDeferred() { t_deferCommits = was; }
  } notDeferred;
  if (!Begin()) return MAPI_E_BUSY;
  // Another process may have added it meanwhile: look again inside the transaction.
  {
    Stmt s(db_, "SELECT id FROM names WHERE guid = ? AND kind = ? AND lid = ? AND name = ?");
    s.Blob(1, guid).Int(2, name.ulKind).Int(3, lid).Blob(4, str);
    if (s.Row()) { *id = (ULONG)s.ColInt(0); Commit(); remember(*id); return S_OK; }
  }
  int64_t next = 0x8000;
  {
    Stmt s(db_, "SELECT COALESCE(MAX(id) + 1, 32768) FROM names");
    if (s.Row()) next = s.ColInt(0);
  }
  // Ids run from 0x8000 to 0xFFFE, 32767 in all; 0xFFFF is MAPI's invalid property id.
  if (next > 0xFFFE) { Rollback(); return MAPI_E_NOT_ENOUGH_RESOURCES; }
  Stmt s(db_, "INSERT INTO names(id, guid, kind, lid, name) VALUES(?, ?, ?, ?, ?)");
  if (!s.Int(1, next).Blob(2, guid).Int(3, name.ulKind).Int(4, lid).Blob(5, str).Exec() || !Commit()) {
    Rollback();
    return MAPI_E_DISK_ERROR;
  }
  *id = (ULONG)next;
  // Only after the commit: an id from a write that was rolled back would be given to another name
  // later.
  remember(*id);
  return S_OK;
}

bool StoreDb::NameFromId(ULONG id, GUID& guid, ULONG& kind, LONG& lid, std::u16string& name) {
  std::lock_guard<std::recursive_mutex> g(mu_);
  Stmt s(db_, "SELECT guid, kind, lid, name FROM names WHERE id = ?");
  s.Int(1, id);
  if (!s.Row()) return false;
  std::string gb = s.ColBlob(0);
  // Guards the copy below, which takes a full GUID from the stored bytes.
  if (gb.size() != sizeof(GUID)) return false;
  std::memcpy(&guid, gb.data(), sizeof(GUID));
  kind = (ULONG)s.ColInt(1);
  lid = (LONG)s.ColInt(2);
  std::string nb = s.ColBlob(3);
  name.assign(nb.size() / 2, u'\0');
  std::memcpy(name.data(), nb.data(), name.size() * 2);
  return true;
}

std::vector<ULONG> StoreDb::AllNamedIds() {
  std::lock_guard<std::recursive_mutex> g(mu_);
  std::vector<ULONG> out;
  Stmt s(db_, "SELECT id FROM names ORDER BY id");
  while (s.Row()) out.push_back((ULONG)s.ColInt(0));
  return out;
}

}  // namespace pwmapi

// Applies to the calling thread. Turning it off commits nothing by itself: an open group waits for
// MAPICommitDeferred, a write that is not deferred, or the closing of the store.
extern "C" void MAPIDeferCommits(BOOL defer) { pwmapi::StoreDb::DeferCommits(defer != FALSE); }
// Commits the groups of all open stores, whichever thread wrote them, and leaves the thread's
// deferral setting as it is.
extern "C" HRESULT MAPICommitDeferred(void) { return pwmapi::StoreDb::CommitGroups(); }
