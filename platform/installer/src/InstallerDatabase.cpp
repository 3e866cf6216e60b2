/*
 * Turns the tab-separated product database into vectors of records and back, and keeps concurrent
 * writers apart. ReadDatabase loads the file through Parse without taking the lock; it can do so
 * because WriteAtomically swaps in a finished file by rename, so a reader sees either the old
 * contents or the new. ChangeDatabase holds the lock across the whole sequence of read, edit,
 * Format and write, and RegisterComponent is a small edit run through it. Codes are upper-cased by
 * NormalizeGuid on the way in and out, which lets the Database methods compare them as plain
 * strings.
 */
#include "InstallerDatabase.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "winsys.h"

namespace Installer {
namespace {

// A machine holds few products; anything larger than this is not ours.
constexpr off_t kMaxDatabaseBytes = 8 * 1024 * 1024;

void SetError(std::string* error, const std::string& text) {
  if (error) *error = text;
}

// Purely textual: "/a/b.txt" gives "/a", "/b.txt" gives "/", and a bare "b.txt" gives "." for the
// current folder.
std::string FolderOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Recurses towards the root until it meets a folder that exists, then creates the missing ones on
// the way back. An existing path that is not a folder fails.
bool MakeFolders(const std::string& folder) {
  if (folder.empty() || folder == "/" || folder == ".") return true;
  struct stat st;
  if (::stat(folder.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  if (!MakeFolders(FolderOf(folder))) return false;
  // EEXIST counts as success because another process may create the same folder between the stat
  // and this call.
  return ::mkdir(folder.c_str(), 0755) == 0 || errno == EEXIST;
}

// Empty fields are kept, including a trailing one: a "C" line ending in a tab still yields five
// fields, the last empty, which is how a component without a product is stored.
std::vector<std::string> SplitTabs(const std::string& line) {
  std::vector<std::string> fields;
  size_t pos = 0;
  for (;;) {
    size_t tab = line.find('\t', pos);
    fields.push_back(line.substr(pos, tab == std::string::npos ? std::string::npos : tab - pos));
    if (tab == std::string::npos) break;
    pos = tab + 1;
  }
  return fields;
}

// A tab or line break inside a field would shift the fields or split the record when the file is
// read again. The limit of 4096 counts bytes, not characters.
bool Storable(const std::string& field) {
  return field.find_first_of("\t\r\n") == std::string::npos && field.size() <= 4096;
}

// Accepts -7 to 5, the range of INSTALLSTATE. With at most three characters strtol cannot
// overflow, and the check on end refuses trailing text: "3x" fails, "-7" passes. state is left
// alone on failure.
bool ParseState(const std::string& text, int& state) {
  if (text.empty() || text.size() > 3) return false;
  char* end = nullptr;
  long v = std::strtol(text.c_str(), &end, 10);
  if (*end != '\0' || v < -7 || v > 5) return false;
  state = static_cast<int>(v);
  return true;
}

// Appends to db record by record and stops at the first bad line, so db may be partly filled on
// failure; ReadDatabase clears it then.
bool Parse(const std::string& text, Database& db, std::string* error) {
  std::istringstream in(text);
  std::string line;
  int lineNo = 0;
  while (std::getline(in, line)) {
    ++lineNo;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    std::vector<std::string> f = SplitTabs(line);
    // Returns false every time, so a caller can report the line and leave Parse in one statement.
    auto bad = [&](const char* why) {
      SetError(error, "line " + std::to_string(lineNo) + ": " + why);
      return false;
    };
    if (f[0] == "P") {
      if (f.size() != 6) return bad("a product needs six fields");
      ProductRecord p{NormalizeGuid(f[1]), NormalizeGuid(f[2]), f[3], f[4], f[5]};
      if (p.productCode.empty() || p.upgradeCode.empty()) return bad("bad product or upgrade code");
      db.products.push_back(p);
    } else if (f[0] == "C") {
      if (f.size() != 5) return bad("a component needs five fields");
      ComponentRecord c;
      c.componentId = NormalizeGuid(f[1]);
      if (c.componentId.empty()) return bad("bad component id");
      if (!ParseState(f[2], c.state)) return bad("bad install state");
      c.keyPath = f[3];
      // An empty product field is valid, but a non-empty one that normalizes to empty is a
      // malformed code, which the next line refuses.
      c.productCode = f[4].empty() ? std::string() : NormalizeGuid(f[4]);
      if (!f[4].empty() && c.productCode.empty()) return bad("bad product code");
      db.components.push_back(c);
    } else if (f[0] == "F") {
      if (f.size() != 3) return bad("a file needs three fields");
      FileRecord r{NormalizeGuid(f[1]), f[2]};
      if (r.productCode.empty() || r.path.empty()) return bad("bad file record");
      db.files.push_back(r);
    } else {
      return bad("unknown record");
    }
  }
  return true;
}

// Checks each record before writing it and assigns out only at the end, so one bad record leaves
// out untouched. Comment lines added to the file by hand are not carried over, since only the
// header and the records are written.
bool Format(const Database& db, std::string& out, std::string* error) {
  std::ostringstream o;
  o << "# Pairwell installer: installed products and registered components\n";
  for (const ProductRecord& p : db.products) {
    if (!IsRegistryGuid(p.productCode) || !IsRegistryGuid(p.upgradeCode) || !Storable(p.name) ||
        !Storable(p.version) || !Storable(p.location)) {
      SetError(error, "product record cannot be stored: " + p.productCode);
      return false;
    }
    o << "P\t" << NormalizeGuid(p.productCode) << '\t' << NormalizeGuid(p.upgradeCode) << '\t' << p.name << '\t'
      << p.version << '\t' << p.location << '\n';
  }
  for (const ComponentRecord& c : db.components) {
    if (!IsRegistryGuid(c.componentId) || c.state < -7 || c.state > 5 || !Storable(c.keyPath) ||
        (!c.productCode.empty() && !IsRegistryGuid(c.productCode))) {
      SetError(error, "component record cannot be stored: " + c.componentId);
      return false;
    }
    o << "C\t" << NormalizeGuid(c.componentId) << '\t' << c.state << '\t' << c.keyPath << '\t'
      << (c.productCode.empty() ? std::string() : NormalizeGuid(c.productCode)) << '\n';
  }
  for (const FileRecord& r : db.files) {
    if (!IsRegistryGuid(r.productCode) || r.path.empty() || !Storable(r.path)) {
      SetError(error, "file record cannot be stored: " + r.path);
      return false;
    }
    o << "F\t" << NormalizeGuid(r.productCode) << '\t' << r.path << '\n';
  }
  out = o.str();
  return true;
}

bool WriteAtomically(const std::string& path, const std::string& text, std::string* error) {
  // The temporary file sits in the target's folder because rename can only replace a file within
  // one filesystem. mkostemp overwrites the X's in place, so tmp then holds the real name.
  std::string tmp = path + ".XXXXXX";
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) {
    SetError(error, "cannot create " + tmp + ": " + std::strerror(errno));
    return false;
  }
  size_t done = 0;
  bool ok = true;
  while (ok && done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) ok = false;
    else done += static_cast<size_t>(n);
  }
  // mkostemp creates the file readable by its owner only, hence the fchmod. fsync comes before the
  // rename so that the final name does not come to stand for data not yet on disk.
  ok = ok && ::fchmod(fd, 0644) == 0 && ::fsync(fd) == 0;
  // close stands first so that the descriptor is released even when an earlier step failed.
  ok = (::close(fd) == 0) && ok;
  if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) {
    SetError(error, "cannot write " + path + ": " + std::strerror(errno));
    ::unlink(tmp.c_str());
    return false;
  }
  return true;
}

}  // namespace

// Matches either case of the code, relying on stored codes being upper case. The pointer refers
// into the vector, so adding or removing products can invalidate it.
const ProductRecord* Database::FindProduct(const std::string& productCode) const {
  std::string code = NormalizeGuid(productCode);
  for (const ProductRecord& p : products)
    if (p.productCode == code) return &p;
  return nullptr;
}

const ComponentRecord* Database::FindComponent(const std::string& componentId) const {
  std::string id = NormalizeGuid(componentId);
  for (const ComponentRecord& c : components)
    if (c.componentId == id) return &c;
  return nullptr;
}

void Database::RemoveProduct(const std::string& productCode) {
  std::string code = NormalizeGuid(productCode);
  std::erase_if(products, [&](const ProductRecord& p) { return p.productCode == code; });
  std::erase_if(components, [&](const ComponentRecord& c) { return c.productCode == code; });
  std::erase_if(files, [&](const FileRecord& f) { return f.productCode == code; });
}

// Normalizes a copy first, so an id in lower case replaces its upper-case record instead of adding
// a second one.
void Database::PutComponent(const ComponentRecord& component) {
  ComponentRecord c = component;
  c.componentId = NormalizeGuid(c.componentId);
  if (!c.productCode.empty()) c.productCode = NormalizeGuid(c.productCode);
  for (ComponentRecord& existing : components) {
    if (existing.componentId == c.componentId) {
      existing = c;
      return;
    }
  }
  components.push_back(c);
}

// A relative path in the variable is ignored, so the location never depends on the current folder.
std::string DatabasePath() {
  const char* env = std::getenv("PAIRWELL_INSTALLER_DB");
  if (env && env[0] == '/') return env;
  return FolderOf(Platform::MachineHivePath()) + "/installer-products.txt";
}

bool IsRegistryGuid(const std::string& text) {
  if (text.size() != 38 || text.front() != '{' || text.back() != '}') return false;
  for (size_t i = 1; i < 37; ++i) {
    // Index 0 is the opening brace, so groups of 8, 4, 4, 4 and 12 digits put the dashes at 9, 14,
    // 19 and 24.
    bool dash = i == 9 || i == 14 || i == 19 || i == 24;
    if (dash ? text[i] != '-' : !std::isxdigit(static_cast<unsigned char>(text[i]))) return false;
  }
  return true;
}

std::string NormalizeGuid(const std::string& text) {
  if (!IsRegistryGuid(text)) return std::string();
  std::string out = text;
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// Whatever db held before is discarded, and it is empty again after a failure.
bool ReadDatabase(const std::string& path, Database& db, std::string* error) {
  db = Database();
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return true;
    SetError(error, "cannot open " + path + ": " + std::strerror(errno));
    return false;
  }
  struct stat st;
  // The size is checked before the buffer below is allocated from it.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kMaxDatabaseBytes) {
    ::close(fd);
    SetError(error, path + ": not a product database");
    return false;
  }
  std::string text(static_cast<size_t>(st.st_size), '\0');
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::read(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  ::close(fd);
  text.resize(done);
  std::string why;
  if (!Parse(text, db, &why)) {
    db = Database();
    SetError(error, path + ": " + why);
    return false;
  }
  return true;
}

bool ChangeDatabase(const std::string& path, const std::function<bool(Database&)>& change, std::string* error) {
  if (!MakeFolders(FolderOf(path))) {
    SetError(error, "cannot create the folder of " + path);
    return false;
  }
  // The lock is on a separate file because each write replaces the database file itself: a process
  // waiting on the old one would get a lock that no longer guards the current contents. Closing
  // the descriptor releases it.
  std::string lockPath = path + ".lock";
  int lock = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (lock < 0 || ::flock(lock, LOCK_EX) != 0) {
    if (lock >= 0) ::close(lock);
    SetError(error, "cannot lock " + lockPath + ": " + std::strerror(errno));
    return false;
  }
  Database db;
  std::string text;
  // The order matters: reading under the lock picks up what the previous holder wrote, and nothing
  // reaches the disk unless change and Format both succeed. When change returns false, error is
  // not set here.
  bool ok = ReadDatabase(path, db, error) && change(db) && Format(db, text, error) &&
            WriteAtomically(path, text, error);
  ::close(lock);
  return ok;
}

bool RegisterComponent(const std::string& path, const ComponentRecord& component, std::string* error) {
  // Checked before PutComponent, which would turn a malformed id into an empty one; here the
  // message can still name the id as given, and no lock is taken.
  if (!IsRegistryGuid(component.componentId)) {
    SetError(error, "bad component id: " + component.componentId);
    return false;
  }
  return ChangeDatabase(
      path,
      [&](Database& db) {
        db.PutComponent(component);
        return true;
      },
      error);
}

}  // namespace Installer
