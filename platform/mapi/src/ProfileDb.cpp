// Profiles, their services and stores: one SQLite database in the data root.
#include "Internal.h"
#include "Sqlite.h"

#include <mutex>

namespace pwmapi {

namespace {
// Keeps profiles, services and stores as rows in three SQLite tables and hands out a shared
// connection for the current data root. Get opens or reuses the database; the other methods then
// take the recursive mutex mu_, which lets them call one another, as DeleteProfile does with
// FindProfile and Services. Successful changes raise version_, which Version combines with
// SQLite's own counter. A store row holds its service's uid and a service row its profile's name,
// without foreign keys, so deletes have to remove dependent rows themselves.
std::mutex g_profMu;
// Guarded by g_profMu. This reference keeps the database open between callers.
std::shared_ptr<ProfileDb> g_prof;
// Runs on every open. IF NOT EXISTS leaves an existing table as it is, so a column added here
// would not reach a database that already has the table.
const char* kProfileSchema =
    "CREATE TABLE IF NOT EXISTS profiles(name TEXT PRIMARY KEY, is_default INTEGER NOT NULL DEFAULT 0);"
    "CREATE TABLE IF NOT EXISTS services(uid BLOB PRIMARY KEY, profile TEXT NOT NULL, name TEXT NOT NULL,"
    " display TEXT NOT NULL, seq INTEGER);"
    "CREATE TABLE IF NOT EXISTS stores(uid BLOB PRIMARY KEY, service BLOB NOT NULL, path TEXT NOT NULL,"
    " display TEXT NOT NULL, provider BLOB, is_default INTEGER NOT NULL DEFAULT 0, seq INTEGER);";
}  // namespace

// Writes *hr on every path, so hr must not be null.
std::shared_ptr<ProfileDb> ProfileDb::Get(HRESULT* hr) {
  std::string root = DataRoot();
  if (root.empty()) { *hr = MAPI_E_NOT_ENOUGH_DISK; return nullptr; }
  std::lock_guard<std::mutex> g(g_profMu);
  // The root is worked out anew on each call. When it differs, a new object replaces the shared
  // one, and holders of the old one keep its connection until they let go.
  if (g_prof && g_prof->root_ == root) { *hr = S_OK; return g_prof; }
  sqlite3* db = OpenDb(root + "/profiles.db", true);
  if (!db || !ExecSql(db, kProfileSchema)) {
    CloseDb(db);
    *hr = MAPI_E_DISK_ERROR;
    return nullptr;
  }
  // The constructor is private, so make_shared cannot be used here.
  std::shared_ptr<ProfileDb> p(new ProfileDb());
  p->db_ = db;
  p->root_ = root;
  g_prof = p;
  *hr = S_OK;
  return p;
}

ProfileDb::~ProfileDb() { CloseDb(db_); }

// data_version moves when another connection commits but not for changes made through this one;
// version_ covers those. With a data_version of 3 and 5 changes made here the result is 3000005.
int64_t ProfileDb::Version() {
  std::lock_guard<std::recursive_mutex> g(mu_);
  Stmt s(db_, "PRAGMA data_version");
  int64_t dv = s.Row() ? s.ColInt(0) : 0;
  return dv * 1000000 + version_;
}

std::vector<std::pair<std::string, bool>> ProfileDb::Profiles() {
  std::lock_guard<std::recursive_mutex> g(mu_);
  std::vector<std::pair<std::string, bool>> out;
  Stmt s(db_, "SELECT name, is_default FROM profiles ORDER BY rowid");
  while (s.Row()) out.emplace_back(s.ColText(0), s.ColInt(1) != 0);
  return out;
}

// Finds "Work" when asked for "work" and gives back the stored spelling. Other queries compare
// names exactly, so callers pass that spelling on. NOCASE folds ASCII letters only.
bool ProfileDb::FindProfile(const std::string& name, std::string* exact) {
  std::lock_guard<std::recursive_mutex> g(mu_);
  Stmt s(db_, "SELECT name FROM profiles WHERE name = ? COLLATE NOCASE");
  s.Text(1, name);
  if (!s.Row()) return false;
  if (exact) *exact = s.ColText(0);
  return true;
}

// Returns an empty string when no profile carries the flag, as after the default one was deleted.
std::string ProfileDb::DefaultProfile() {
  std::lock_guard<std::recursive_mutex> g(mu_);
  Stmt s(db_, "SELECT name FROM profiles WHERE is_default != 0 LIMIT 1");
  return s.Row() ? s.ColText(0) : std::string();
}

HRESULT ProfileDb::CreateProfile(const std::string& name) {
  std::lock_guard<std::recursive_mutex> g(mu_);
  // The limit counts bytes, not characters.
  if (name.empty() || name.size() > 256) return MAPI_E_INVALID_PARAMETER;
  // The primary key compares case-sensitively and would accept "work" beside "Work"; this check
  // refuses it.
  if (FindProfile(name, nullptr)) return MAPI_E_NO_ACCESS;
  // The first profile becomes the default without a call to SetDefaultProfile.
  bool first = Profiles().empty();
  Stmt s(db_, "INSERT INTO profiles(name, is_default) VALUES(?, ?)");
  if (!s.Text(1, name).Int(2, first ? 1 : 0).Exec()) return MAPI_E_DISK_ERROR;
  ++version_;
  return S_OK;
}

HRESULT ProfileDb::DeleteProfile(const std::string& name) {
  std::lock_guard<std::recursive_mutex> g(mu_);
  std::string exact;
  if (!FindProfile(name, &exact)) return MAPI_E_NOT_FOUND;
  ExecSql(db_, "BEGIN IMMEDIATE");
  // Stores reach their profile only through the service row, so they go first, while the services
  // can still be listed. Services returns a finished copy, so no read is open during the deletes.
  for (auto& svc : Services(exact)) {
    Stmt d(db_, "DELETE FROM stores WHERE service = ?");
    d.Blob(1, svc.uid).Exec();
  }
  Stmt a(db_, "DELETE FROM services WHERE profile = ?");
  a.Text(1, exact).Exec();
  Stmt b(db_, "DELETE FROM profiles WHERE name = ?");
  b.Text(1, exact).Exec();
  ExecSql(db_, "COMMIT");
  ++version_;
  return S_OK;
}

HRESULT ProfileDb::SetDefaultProfile(const std::string& name) {
  std::lock_guard<std::recursive_mutex> g(mu_);
  std::string exact;
  if (!FindProfile(name, &exact)) return MAPI_E_NOT_FOUND;
  ExecSql(db_, "BEGIN IMMEDIATE");
  // Clears the flag on every row before setting one, which leaves a single default whatever was
  // set before.
  ExecSql(db_, "UPDATE profiles SET is_default = 0");
  Stmt s(db_, "UPDATE profiles SET is_default = 1 WHERE name = ?");
  s.Text(1, exact).Exec();
  ExecSql(db_, "COMMIT");
  ++version_;
  return S_OK;
}

// Matches the name exactly, so pass the spelling FindProfile gives. The result repeats the
// argument as each entry's profile.
std::vector<ServiceInfo> ProfileDb::Services(const std::string& profile) {
  std::lock_guard<std::recursive_mutex> g(mu_);
  std::vector<ServiceInfo> out;
  Stmt s(db_, "SELECT uid, name, display FROM services WHERE profile = ? ORDER BY seq");
  s.Text(1, profile);
  while (s.Row()) out.push_back({s.ColBlob(0), profile, s.ColText(1), s.ColText(2)});
  return out;
}

HRESULT ProfileDb::CreateService(const std::string& profile, const std::string& name, const std::string& display,
                                 std::string* uid) {
  std::lock_guard<std::recursive_mutex> g(mu_);
  std::string u = RandomBytes(16);
  // seq counts across the services of all profiles: 1 in an empty table, 5 when the highest is 4.
  // Services sorts by it, which yields creation order.
  Stmt s(db_, "INSERT INTO services(uid, profile, name, display, seq) VALUES(?, ?, ?, ?,"
              " (SELECT COALESCE(MAX(seq), 0) + 1 FROM services))");
  if (!s.Blob(1, u).Text(2, profile).Text(3, name).Text(4, display).Exec()) return MAPI_E_DISK_ERROR;
  ++version_;
  if (uid) *uid = u;
  return S_OK;
}

HRESULT ProfileDb::DeleteService(const std::string& uid) {
  std::lock_guard<std::recursive_mutex> g(mu_);
  Stmt a(db_, "DELETE FROM stores WHERE service = ?");
  a.Blob(1, uid).Exec();
  Stmt b(db_, "DELETE FROM services WHERE uid = ?");
  b.Blob(1, uid).Exec();
  ++version_;
  // sqlite3_changes reports the latest delete only, so the services delete has to come last;
  // counting the stores would give the wrong answer for a service without any.
  return sqlite3_changes(db_) ? S_OK : MAPI_E_NOT_FOUND;
}

bool ProfileDb::FindService(const std::string& uid, ServiceInfo& out) {
  std::lock_guard<std::recursive_mutex> g(mu_);
  Stmt s(db_, "SELECT profile, name, display FROM services WHERE uid = ?");
  s.Blob(1, uid);
  // A miss leaves out untouched.
  if (!s.Row()) return false;
  out = {uid, s.ColText(0), s.ColText(1), s.ColText(2)};
  return true;
}

std::vector<StoreInfo> ProfileDb::Stores(const std::string& profile) {
  std::lock_guard<std::recursive_mutex> g(mu_);
  std::vector<StoreInfo> out;
  // The join supplies the profile, which a store row does not hold itself.
  Stmt s(db_, "SELECT st.uid, st.service, st.path, st.display, st.provider, st.is_default FROM stores st"
              " JOIN services sv ON sv.uid = st.service WHERE sv.profile = ? ORDER BY st.seq");
  s.Text(1, profile);
  while (s.Row()) out.push_back({s.ColBlob(0), s.ColBlob(1), s.ColText(2), s.ColText(3), s.ColBlob(4), s.ColInt(5) != 0});
  return out;
}

HRESULT ProfileDb::AddStore(const StoreInfo& st) {
  std::lock_guard<std::recursive_mutex> g(mu_);
  ServiceInfo svc;
  if (!FindService(st.service, svc)) return MAPI_E_NOT_FOUND;
  // The first store among all services of the profile becomes the default; st.isDefault is not
  // read.
  bool first = Stores(svc.profile).empty();
  // A known uid replaces its row and moves to the end: with seq 1 and 2 present, adding the first
  // again gives it 3.
  Stmt s(db_, "INSERT OR REPLACE INTO stores(uid, service, path, display, provider, is_default, seq) VALUES(?, ?, ?, ?, ?, ?,"
              " (SELECT COALESCE(MAX(seq), 0) + 1 FROM stores))");
  if (!s.Blob(1, st.uid).Blob(2, st.service).Text(3, st.path).Text(4, st.display).Blob(5, st.provider)
           .Int(6, first ? 1 : 0).Exec())
    return MAPI_E_DISK_ERROR;
  ++version_;
  return S_OK;
}

HRESULT ProfileDb::SetDefaultStore(const std::string& profile, const std::string& uid) {
  std::lock_guard<std::recursive_mutex> g(mu_);
  bool found = false;
  // Confirms that the uid belongs to this profile before any row changes; an unknown uid would
  // otherwise clear the flag on all of them.
  for (auto& s : Stores(profile)) found = found || s.uid == uid;
  if (!found) return MAPI_E_NOT_FOUND;
  // Writes every store of the profile, 1 for the match and 0 for the rest. Stores of other
  // profiles keep their flags.
  for (auto& s : Stores(profile)) {
    Stmt u(db_, "UPDATE stores SET is_default = ? WHERE uid = ?");
    u.Int(1, s.uid == uid ? 1 : 0).Blob(2, s.uid).Exec();
  }
  ++version_;
  return S_OK;
}

bool ProfileDb::FindStore(const std::string& uid, StoreInfo& out) {
  std::lock_guard<std::recursive_mutex> g(mu_);
  Stmt s(db_, "SELECT uid, service, path, display, provider, is_default FROM stores WHERE uid = ?");
  s.Blob(1, uid);
  // As in FindService, out keeps its old content when nothing matches.
  if (!s.Row()) return false;
  out = {s.ColBlob(0), s.ColBlob(1), s.ColText(2), s.ColText(3), s.ColBlob(4), s.ColInt(5) != 0};
  return true;
}

}  // namespace pwmapi
