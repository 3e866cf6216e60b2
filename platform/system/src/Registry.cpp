// The registry: one hive file per user and one per machine in the .reg text
// form. A change locks the hive (a .lock file beside it), rereads it, applies
// the change and replaces the file atomically; a read rereads the file when it
// changed. The current user's Run key lives in XDG autostart entries.
#include "Internal.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <unordered_map>

using namespace Platform::detail;

namespace {

// Serialize writes this as the first line. Parse counts any other first non-empty line as an error
// but still reads the lines after it.
constexpr const char* kHeader = "Windows Registry Editor Version 5.00";
// Must stay in lower case: IsRun and IsRunOrAbove compare it with a path that has gone through
// Lower.
constexpr const char* kRunKey = "software\\microsoft\\windows\\currentversion\\run";
// 64 MiB (67,108,864 bytes). Refresh refuses a larger file before reading any of it.
constexpr uint64_t kMaxHiveSize = 64ull << 20;

// Works byte by byte and keeps the length, which SubKeys relies on when it applies offsets from a
// lower-case path to the spelled one. The cast matters because tolower is undefined for negative
// char values.
std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}
bool IEquals(const std::string& a, const std::string& b) { return Lower(a) == Lower(b); }

// An empty name is the key's default value, written as @ in the file. Names keep their spelling
// and are compared without case.
struct Value {
  std::string name;
  DWORD type = REG_NONE;
  std::string data;  // raw bytes, as the caller stored them
};

// The map key is Lower(path), so the spelling in path serves for display and for writing the file.
struct Key {
  std::string path;  // as first written; "" is the root
  std::vector<Value> values;
};

// Keys by lower-case path.
using Model = std::map<std::string, Key>;

// ---------------------------------------------------------------- .reg text
std::string Quote(const std::string& s) {
  // Escapes just backslash and quote, the two characters ReadQuoted treats specially. A line break
  // would pass through raw and split the line, so callers have to keep line breaks out.
  std::string r = "\"";
  for (char c : s) {
    if (c == '\\' || c == '"') r += '\\';
    r += c;
  }
  return r + "\"";
}

std::string HexList(const std::string& data) {
  std::string r;
  char buf[4];
  for (size_t i = 0; i < data.size(); ++i) {
    // Without the cast a negative char would be sign-extended, and the byte ff would print as
    // ffffffff, cut off by the small buffer.
    std::snprintf(buf, sizeof buf, "%02x", static_cast<unsigned char>(data[i]));
    if (i) r += ',';
    r += buf;
  }
  return r;
}

// Picks a readable form where Parse rebuilds the same bytes from it, and falls back to a hex list
// otherwise, so odd data survives a write and a reread.
std::string FormatValue(const Value& v) {
  std::string line = v.name.empty() ? "@" : Quote(v.name);
  line += '=';
  const std::string& d = v.data;
  // Parse adds one NUL to a quoted text, so this form fits just data with a single NUL at its end.
  // "ab" plus NUL is written as "ab" in quotes; the two bytes without a NUL become hex(1):61,62.
  if (v.type == REG_SZ && !d.empty() && d.back() == '\0' && d.find('\0') == d.size() - 1 &&
      d.find_first_of("\r\n") == std::string::npos) {
    return line + Quote(d.substr(0, d.size() - 1));
  }
  // A REG_DWORD of another size drops to the hex form below, which keeps its length.
  if (v.type == REG_DWORD && d.size() == 4) {
    uint32_t x;
    std::memcpy(&x, d.data(), 4);
    char buf[16];
    std::snprintf(buf, sizeof buf, "dword:%08x", x);
    return line + buf;
  }
  if (v.type == REG_BINARY) return line + "hex:" + HexList(d);
  char buf[24];
  // The longest result is hex( plus eight digits plus ): which is 14 characters and a NUL, so 24
  // bytes are enough.
  std::snprintf(buf, sizeof buf, "hex(%x):", v.type);
  return line + buf + HexList(d);
}

// The map is sorted by lower-case path, so a parent is written before its sub-keys and the same
// model gives the same text.
std::string Serialize(const Model& m, const std::string& rootName) {
  std::string out = std::string(kHeader) + "\n\n";
  for (const auto& [lower, key] : m) {
    out += "[" + rootName + (key.path.empty() ? "" : "\\" + key.path) + "]\n";
    for (const Value& v : key.values) out += FormatValue(v) + "\n";
    out += "\n";
  }
  return out;
}

// Reads a quoted text at s[pos] (pos at the opening quote); pos ends after it.
bool ReadQuoted(const std::string& s, size_t& pos, std::string& out) {
  if (pos >= s.size() || s[pos] != '"') return false;
  out.clear();
  for (++pos; pos < s.size(); ++pos) {
    char c = s[pos];
    // A backslash takes the next character as it is, which undoes Quote. One at the very end of
    // the text is kept as a character, and the call then fails for lack of a closing quote.
    if (c == '\\' && pos + 1 < s.size()) {
      out += s[++pos];
    } else if (c == '"') {
      ++pos;
      return true;
    } else {
      out += c;
    }
  }
  return false;
}

// Reads bytes of one or two digits separated by commas. An empty list gives empty data, "0d,0a"
// gives two bytes, and "1,,2" fails on the empty item.
bool ParseHex(const std::string& s, std::string& out) {
  out.clear();
  std::string digits;
  for (char c : s) {
    if (c == ',' || c == ' ' || c == '\t') {
      if (c == ',' && digits.empty()) return false;
      if (c == ',') {
        out += static_cast<char>(std::stoul(digits, nullptr, 16));
        digits.clear();
      }
      continue;
    }
    // The limit of two digits keeps each number within a byte, so std::stoul can neither overflow
    // nor throw.
    if (!std::isxdigit(static_cast<unsigned char>(c)) || digits.size() >= 2) return false;
    digits += c;
  }
  // The last byte has no comma behind it to store it in the loop.
  if (!digits.empty()) out += static_cast<char>(std::stoul(digits, nullptr, 16));
  return true;
}

// Parses a hive text. Lines it cannot read are counted in errors (and kept
// out of the model); the caller saves such a file aside before replacing it.
Model Parse(const std::string& text, const std::string& rootName, int& errors) {
  Model m;
  errors = 0;
  std::vector<std::string> lines;
  {
    std::istringstream in(text);
    std::string line, joined;
    while (std::getline(in, line)) {
      // Files with CRLF line ends read the same as files with LF.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (!joined.empty()) {
        size_t start = line.find_first_not_of(" \t");
        line = start == std::string::npos ? "" : line.substr(start);
      }
      if (!line.empty() && line.back() == '\\' && line.find("hex") != std::string::npos) {
        joined += line.substr(0, line.size() - 1);
        continue;
      }
      lines.push_back(joined + line);
      joined.clear();
    }
    if (!joined.empty()) lines.push_back(joined);
  }
  Key* current = nullptr;
  bool header = false;
  for (std::string& line : lines) {
    if (!header) {
      // A UTF-8 byte order mark is dropped first, or the header would not compare equal.
      if (line.compare(0, 3, "\xEF\xBB\xBF") == 0) line = line.substr(3);
      if (line.empty()) continue;
      header = true;
      if (line != kHeader) ++errors;
      continue;
    }
    if (line.empty() || line[0] == ';') continue;
    if (line[0] == '[') {
      // Reset before the section is checked, so that values below an unreadable section count as
      // errors instead of landing in the key before it.
      current = nullptr;
      // The form [-key], which asks for a deletion in .reg files, has no place in a stored hive
      // and counts as an error.
      if (line.back() != ']' || (line.size() > 1 && line[1] == '-')) {
        ++errors;
        continue;
      }
      std::string full = line.substr(1, line.size() - 2);
      std::string path;
      if (IEquals(full, rootName)) {
        path = "";
      } else if (full.size() > rootName.size() && IEquals(full.substr(0, rootName.size()), rootName) &&
                 full[rootName.size()] == '\\') {
        // The backslash test above stops a longer root name from matching by its beginning.
        // [HKEY_CURRENT_USER\Software] gives the path Software.
        path = full.substr(rootName.size() + 1);
      } else {
        ++errors;
        continue;
      }
      // Sections that differ only in case, or appear twice, merge into one key, and the first
      // spelling is kept.
      Key& k = m[Lower(path)];
      if (k.path.empty()) k.path = path;
      // Pointers to std::map elements stay valid while other keys are inserted, so current can be
      // held across lines.
      current = &k;
      continue;
    }
    if (!current) {
      ++errors;
      continue;
    }
    Value v;
    size_t pos = 0;
    // The default value has no quoted name; v.name stays empty.
    if (line[0] == '@') {
      pos = 1;
    } else if (!ReadQuoted(line, pos, v.name)) {
      ++errors;
      continue;
    }
    if (pos >= line.size() || line[pos] != '=') {
      ++errors;
      continue;
    }
    std::string rest = line.substr(pos + 1);
    bool ok = true;
    if (!rest.empty() && rest[0] == '"') {
      size_t p = 0;
      std::string s;
      // Text after the closing quote makes the line unreadable rather than being dropped silently.
      ok = ReadQuoted(rest, p, s) && p == rest.size();
      v.type = REG_SZ;
      // Puts back the terminating NUL that FormatValue left out.
      v.data = s + '\0';
    } else if (rest.compare(0, 6, "dword:") == 0 && rest.size() == 14 &&
               rest.find_first_not_of("0123456789abcdefABCDEF", 6) == std::string::npos) {
      // The total length of 14 means exactly eight digits after the prefix, so the number fits in
      // 32 bits: dword:0000002a becomes the four bytes of 42.
      uint32_t x = static_cast<uint32_t>(std::stoul(rest.substr(6), nullptr, 16));
      v.type = REG_DWORD;
      v.data.assign(reinterpret_cast<const char*>(&x), 4);
    } else if (rest.compare(0, 4, "hex:") == 0) {
      v.type = REG_BINARY;
      ok = ParseHex(rest.substr(4), v.data);
    } else if (rest.compare(0, 4, "hex(") == 0 && rest.find("):") != std::string::npos) {
      size_t close = rest.find("):");
      std::string t = rest.substr(4, close - 4);
      // At most eight hex digits, so the type fits a DWORD and the conversion below cannot throw.
      ok = !t.empty() && t.size() <= 8 && t.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
      if (ok) {
        v.type = static_cast<DWORD>(std::stoul(t, nullptr, 16));
        ok = ParseHex(rest.substr(close + 2), v.data);
      }
    } else {
      ok = false;
    }
    if (!ok) {
      ++errors;
      continue;
    }
    // When a name appears twice in a section the later line wins, but it keeps the place of the
    // earlier one.
    auto same = std::find_if(current->values.begin(), current->values.end(),
                             [&](const Value& x) { return IEquals(x.name, v.name); });
    if (same != current->values.end())
      *same = v;
    else
      current->values.push_back(std::move(v));
  }
  // Text made up of blank lines alone has no header and counts as one error; an empty file counts
  // as none.
  if (!header && !text.empty()) ++errors;
  return m;
}

// The root exists even in an empty hive, and a key also exists when just something below it is
// listed. With software\foo\bar alone in the model, software\foo exists and software\fo does not,
// because the search text ends in a backslash.
bool KeyExists(const Model& m, const std::string& lowerPath) {
  if (lowerPath.empty() || m.count(lowerPath)) return true;
  auto it = m.lower_bound(lowerPath + "\\");
  return it != m.end() && it->first.compare(0, lowerPath.size() + 1, lowerPath + "\\") == 0;
}

// ---------------------------------------------------------------- hive files
class Hive {
 public:
  Hive(std::string path, std::string rootName) : path_(std::move(path)), root_(std::move(rootName)) {}

  // A current copy of the model.
  LONG Read(Model& out) {
    // The copy is made under the mutex, so callers can work on their model while other threads
    // change the hive. On failure out is left as it was.
    std::lock_guard<std::mutex> lock(m_);
    LONG r = Refresh(false);
    if (r == ERROR_SUCCESS) out = model_;
    return r;
  }

  // Applies a change under the hive lock and writes the hive back when the
  // change asks for it (returns ERROR_SUCCESS and sets changed).
  LONG Change(const std::function<LONG(Model&, bool& changed)>& apply) {
    // The mutex orders the threads that share this object; the lock file below orders it against
    // other processes.
    std::lock_guard<std::mutex> lock(m_);
    size_t slash = path_.rfind('/');
    // The directory has to exist before the lock file can be created in it.
    if (slash != std::string::npos && !MakeDirectories(path_.substr(0, slash), 0700)) return errno ? errno : EIO;
    // The lock is on a file of its own because each write replaces the hive file: a lock on the
    // hive itself would stay with the old one.
    std::string lockPath = path_ + ".lock";
    // O_CLOEXEC keeps programs started meanwhile from inheriting the descriptor, which would hold
    // the lock after the close below.
    int lfd = open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lfd < 0) return errno;
    while (flock(lfd, LOCK_EX) < 0 && errno == EINTR) {
    }
    // Forced, since a change must start from what is on disk now; the stamp comparison could miss
    // an edit that left size, time and inode equal.
    LONG r = Refresh(true);
    if (r == ERROR_SUCCESS) {
      // The change works on a copy, so when apply or the write fails, model_ does not hold changes
      // that were never saved.
      Model next = model_;
      bool changed = false;
      r = apply(next, changed);
      if (r == ERROR_SUCCESS && changed) {
        if (parseErrors_ > 0) {
          // Never lose what could not be read: keep the old file aside.
          std::ifstream src(path_, std::ios::binary);
          std::ofstream dst(path_ + ".bad", std::ios::binary | std::ios::trunc);
          dst << src.rdbuf();
        }
        int error = 0;
        if (WriteFileAtomically(path_, Serialize(next, root_), 0600, error)) {
          model_ = std::move(next);
          parseErrors_ = 0;
          // Runs while the lock is still held, so the stamp describes the file just written and
          // the next Read can use model_ without parsing.
          Stamp();
        } else {
          r = error ? error : EIO;
          // The state on disk is uncertain after a failed write; clearing this makes the next Read
          // load the file again.
          valid_ = false;
        }
      }
    }
    close(lfd);  // releases the lock
    return r;
  }

 private:
  void Stamp() {
    struct stat st {};
    if (stat(path_.c_str(), &st) == 0) {
      stamp_ = st;
      valid_ = true;
    }
  }
  // A replaced file normally shows up by its inode, an edit in place by its size or its
  // modification time to the nanosecond.
  bool Unchanged(const struct stat& st) const {
    return valid_ && st.st_ino == stamp_.st_ino && st.st_size == stamp_.st_size &&
           st.st_mtim.tv_sec == stamp_.st_mtim.tv_sec && st.st_mtim.tv_nsec == stamp_.st_mtim.tv_nsec;
  }
  // Brings model_ and parseErrors_ up to date with the file. The caller must hold m_.
  LONG Refresh(bool force) {
    struct stat st {};
    if (stat(path_.c_str(), &st) != 0) {
      // A missing file is an empty hive, not an error; this is how a new hive starts. With valid_
      // cleared, a file that appears later is read.
      if (errno != ENOENT) return errno;
      model_.clear();
      parseErrors_ = 0;
      valid_ = false;
      return ERROR_SUCCESS;
    }
    if (!force && Unchanged(st)) return ERROR_SUCCESS;
    if (static_cast<uint64_t>(st.st_size) > kMaxHiveSize) return ERROR_BAD_FORMAT;
    std::ifstream in(path_, std::ios::binary);
    if (!in) return errno ? errno : EIO;
    std::stringstream text;
    text << in.rdbuf();
    model_ = Parse(text.str(), root_, parseErrors_);
    // Uses the stat taken before the read. If the file was replaced in between, the stamp is the
    // older one and the next Read loads it again.
    stamp_ = st;
    valid_ = true;
    return ERROR_SUCCESS;
  }

  std::mutex m_;
  std::string path_;
  std::string root_;
  Model model_;
  // Belongs to the last parse. Change looks at it to decide whether the file is copied to .bad
  // before it is replaced.
  int parseErrors_ = 0;
  struct stat stamp_ {};
  // True while stamp_ describes the file that model_ came from.
  bool valid_ = false;
};

// Guards the table of hives, not their contents; each Hive has its own mutex.
std::mutex gHivesLock;
Hive& HiveAt(const std::string& path, const std::string& rootName) {
  // Never deleted, so that calls made during program exit still find it. Hives are not removed
  // either, which keeps the returned references valid.
  static auto* hives = new std::map<std::string, std::unique_ptr<Hive>>();
  std::lock_guard<std::mutex> lock(gHivesLock);
  // One Hive per path, so that all callers share one mutex and one cached model. The root name of
  // the first call for a path stays.
  auto& h = (*hives)[path];
  if (!h) h = std::make_unique<Hive>(path, rootName);
  return *h;
}

// ---------------------------------------------------------------- key handles
enum class HiveKind { User, Machine };

// What an open handle stands for: a place, not data. Each call looks the path up again, so a key
// deleted in the meantime is noticed then.
struct KeyHandle {
  HiveKind hive;
  std::string path;
};

// Guards the table returned by Keys(); hold it for every access, including the lookup of an
// iterator's target.
std::mutex gKeysLock;
std::unordered_map<HKEY, std::unique_ptr<KeyHandle>>& Keys() {
  static auto* keys = new std::unordered_map<HKEY, std::unique_ptr<KeyHandle>>();
  return *keys;
}

// Predefined keys are answered without the table. Other handles are copied out under the lock, so
// a RegCloseKey on another thread cannot pull the data away from the caller.
bool Resolve(HKEY key, KeyHandle& out) {
  if (key == HKEY_CURRENT_USER) {
    out = {HiveKind::User, ""};
    return true;
  }
  if (key == HKEY_LOCAL_MACHINE) {
    out = {HiveKind::Machine, ""};
    return true;
  }
  if (key == HKEY_CLASSES_ROOT) {
    // Classes are a branch of the machine hive, not a hive of their own.
    out = {HiveKind::Machine, "Software\\Classes"};
    return true;
  }
  std::lock_guard<std::mutex> lock(gKeysLock);
  auto it = Keys().find(key);
  if (it == Keys().end()) return false;
  out = *it->second;
  return true;
}

HKEY NewHandle(const KeyHandle& k) {
  auto h = std::make_unique<KeyHandle>(k);
  // The object's address serves as the handle value. The table owns the object, so the value is
  // unique while open, but may come up again after a close.
  HKEY id = reinterpret_cast<HKEY>(h.get());
  std::lock_guard<std::mutex> lock(gKeysLock);
  Keys()[id] = std::move(h);
  return id;
}

// The path is worked out on each call, so a changed environment leads to another Hive object
// instead of the earlier one.
Hive& HiveOf(HiveKind kind) {
  if (kind == HiveKind::User) return HiveAt(Platform::UserHivePath(), "HKEY_CURRENT_USER");
  return HiveAt(Platform::MachineHivePath(), "HKEY_LOCAL_MACHINE");
}

// Joins a key path and a sub-key; false for a name the hive cannot hold.
bool Join(const std::string& base, LPCSTR sub, std::string& out) {
  out = base;
  // No sub-key means the base key itself.
  if (!sub) return true;
  std::string s = sub;
  // A line break would split the section line in the file. The 4096 limit applies to the sub-key
  // text, not to the joined path.
  if (s.find_first_of("\r\n") != std::string::npos || s.size() > 4096) return false;
  size_t pos = 0;
  while (pos <= s.size()) {
    size_t next = s.find('\\', pos);
    if (next == std::string::npos) next = s.size();
    std::string part = s.substr(pos, next - pos);
    if (!part.empty()) {
      if (part.size() > 255) return false;
      out = out.empty() ? part : out + "\\" + part;
    }
    pos = next + 1;
  }
  return true;
}

// Matches the Run key alone. Keys below it are ordinary hive keys.
bool IsRun(const KeyHandle& k) { return k.hive == HiveKind::User && Lower(k.path) == kRunKey; }
// The Run key and the keys above it always exist.
bool IsRunOrAbove(const KeyHandle& k) {
  std::string l = Lower(k.path);
  std::string run = kRunKey;
  // The added backslash makes the match end at a whole part: software\microsoft is above Run,
  // software\micro is not.
  return k.hive == HiveKind::User && (l.empty() || run == l || run.compare(0, l.size() + 1, l + "\\") == 0);
}

// ---------------------------------------------------------------- Run key: XDG autostart
std::string AutostartDir() { return XdgDir("XDG_CONFIG_HOME", ".config") + "/autostart"; }

// Escapes a desktop-entry string value.
std::string DesktopEscape(const std::string& s) {
  std::string r;
  for (char c : s) {
    switch (c) {
      case '\\': r += "\\\\"; break;
      case '\n': r += "\\n"; break;
      case '\t': r += "\\t"; break;
      case '\r': r += "\\r"; break;
      default: r += c;
    }
  }
  // Readers of desktop entries ignore spaces after the equals sign, so a leading space is written
  // as \s. Further spaces behind it are then no longer leading.
  if (!r.empty() && r[0] == ' ') r = "\\s" + r.substr(1);
  return r;
}
std::string DesktopUnescape(const std::string& s) {
  std::string r;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size()) {
      char c = s[++i];
      // An unknown escape yields the character itself, which also covers the doubled backslash.
      r += c == 's' ? ' ' : c == 'n' ? '\n' : c == 't' ? '\t' : c == 'r' ? '\r' : c;
    } else {
      r += s[i];
    }
  }
  return r;
}

// Splits a command line by the original platform's rules (quotes group,
// backslashes escape quotes only).
std::vector<std::string> SplitCommandLine(const std::string& cmd) {
  std::vector<std::string> args;
  std::string cur;
  bool inArg = false, quoted = false;
  for (size_t i = 0; i < cmd.size(); ++i) {
    char c = cmd[i];
    if (c == '\\') {
      // Counts the whole run of backslashes, because its meaning depends on what follows. Before a
      // quote each pair gives one backslash, and an odd one left over makes the quote literal: \\"
      // gives one backslash and toggles quoting, \" gives a quote. Elsewhere, as in C:\dir, they
      // are kept.
      size_t n = 0;
      while (i < cmd.size() && cmd[i] == '\\') ++n, ++i;
      if (i < cmd.size() && cmd[i] == '"') {
        cur.append(n / 2, '\\');
        if (n % 2) {
          cur += '"';
        } else {
          quoted = !quoted;
        }
      } else {
        cur.append(n, '\\');
        // The run ended one past its last backslash; the loop's own step would otherwise skip the
        // character there.
        --i;
      }
      inArg = true;
    } else if (c == '"') {
      quoted = !quoted;
      // Marks an argument even when nothing is inside the quotes, so "" gives an empty argument.
      inArg = true;
    } else if ((c == ' ' || c == '\t') && !quoted) {
      // Testing inArg keeps runs of blanks from producing empty arguments.
      if (inArg) args.push_back(cur);
      cur.clear();
      inArg = false;
    } else {
      cur += c;
      inArg = true;
    }
  }
  // An unclosed quote is accepted, and the last argument then runs to the end of the line.
  if (inArg) args.push_back(cur);
  return args;
}

// The Exec value: each argument quoted by the desktop-entry rules where it
// needs it, '%' doubled so no field code is read into it.
std::string ExecLine(const std::string& cmd) {
  std::string exec;
  for (const std::string& raw : SplitCommandLine(cmd)) {
    std::string a;
    for (char c : raw) a += c == '%' ? std::string("%%") : std::string(1, c);
    // An empty argument needs quotes too, or it would vanish from the line.
    bool needs = a.empty() || a.find_first_of(" \t\n\"'\\><~|&;$*?#()`") != std::string::npos;
    if (needs) {
      std::string q = "\"";
      for (char c : a) {
        // This is the inner of two layers: SetRunValue passes the result through DesktopEscape as
        // well. One backslash in an argument becomes two here and four in the file.
        if (c == '"' || c == '`' || c == '$' || c == '\\') q += '\\';
        q += c;
      }
      a = q + "\"";
    }
    if (!exec.empty()) exec += ' ';
    exec += a;
  }
  return exec;
}

// One autostart file that carries a Run value; file is its full path, name and value are already
// unescaped.
struct RunEntry {
  std::string file;
  std::string name;
  std::string value;
};

std::vector<RunEntry> ReadRunEntries() {
  std::vector<RunEntry> entries;
  std::string dir = AutostartDir();
  DIR* d = opendir(dir.c_str());
  // A missing directory means no Run values yet.
  if (!d) return entries;
  while (dirent* e = readdir(d)) {
    std::string f = e->d_name;
    // The suffix has 8 characters, so 9 is the shortest name with something before it.
    if (f.size() < 9 || f.compare(f.size() - 8, 8, ".desktop") != 0) continue;
    std::ifstream in(dir + "/" + f);
    std::string line;
    RunEntry r{dir + "/" + f, "", ""};
    bool haveName = false;
    size_t lines = 0;
    // Looks at no more than 999 lines, which bounds the work on a large file.
    while (std::getline(in, line) && ++lines < 1000) {
      // The counts 19 and 17 are the lengths of the two prefixes, here and in the substr calls;
      // change them together with the key names in SetRunValue.
      if (line.compare(0, 19, "X-Pairwell-RunName=") == 0) {
        r.name = DesktopUnescape(line.substr(19));
        haveName = true;
      } else if (line.compare(0, 17, "X-Pairwell-Value=") == 0) {
        r.value = DesktopUnescape(line.substr(17));
      }
    }
    // Entries that other programs put there are not ours to show or delete.
    if (haveName) entries.push_back(std::move(r));
  }
  closedir(d);
  // readdir promises no order, and RegEnumValueA picks values by index, so the list is sorted to
  // keep the positions steady between calls.
  std::sort(entries.begin(), entries.end(),
            [](const RunEntry& a, const RunEntry& b) { return Lower(a.name) < Lower(b.name); });
  return entries;
}

LONG SetRunValue(const std::string& name, DWORD type, const std::string& data) {
  // An autostart entry holds a named command line, so the default value and non-string types are
  // refused. REG_EXPAND_SZ is accepted but reads back as REG_SZ.
  if (name.empty() || (type != REG_SZ && type != REG_EXPAND_SZ)) return ERROR_INVALID_PARAMETER;
  // Cuts at the first NUL; without one, find gives npos and the whole data is taken.
  std::string value = data.substr(0, data.find('\0'));
  std::string dir = AutostartDir();
  if (!MakeDirectories(dir, 0700)) return errno ? errno : EIO;
  std::string file;
  // A value of the same name, whatever its case, keeps its file, so setting it again replaces the
  // entry instead of adding a second one.
  for (const RunEntry& e : ReadRunEntries())
    if (IEquals(e.name, name)) file = e.file;
  if (file.empty()) {
    std::string base;
    // Keeps the file name to plain characters: "My App!" becomes My_App_. The real name is stored
    // inside the file.
    for (char c : name) base += std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.' ? c : '_';
    // A leading dot would make the file hidden. base is not empty, since name was checked above.
    if (base[0] == '.') base = "_" + base;
    file = dir + "/" + base + ".desktop";
    // Different names can give the same file name, and another program may own it. "a b" and "a_b"
    // both give a_b.desktop; the second one becomes a_b-2.desktop.
    for (int n = 2; access(file.c_str(), F_OK) == 0; ++n) file = dir + "/" + base + "-" + std::to_string(n) + ".desktop";
  }
  // Exec is for the desktop session. The value is also stored in a key of its own, because
  // splitting and requoting for Exec does not keep the exact text that a read has to return.
  std::string content = "[Desktop Entry]\nType=Application\nName=" + DesktopEscape(name) +
                        "\nExec=" + DesktopEscape(ExecLine(value)) +
                        "\nTerminal=false\nX-GNOME-Autostart-enabled=true\nX-Pairwell-RunName=" +
                        DesktopEscape(name) + "\nX-Pairwell-Value=" + DesktopEscape(value) + "\n";
  int error = 0;
  return WriteFileAtomically(file, content, 0644, error) ? ERROR_SUCCESS : (error ? error : EIO);
}

// ---------------------------------------------------------------- copying out
LONG CopyData(const std::string& data, LPBYTE out, LPDWORD size) {
  // With neither buffer nor size the caller just asks whether the value exists, or for its type.
  if (!size) return out ? ERROR_INVALID_PARAMETER : ERROR_SUCCESS;
  if (!out) {
    *size = static_cast<DWORD>(data.size());
    return ERROR_SUCCESS;
  }
  // The needed size is reported and the buffer left alone: for 6 bytes of data and a size of 4,
  // the caller gets 6 and can try again.
  if (*size < data.size()) {
    *size = static_cast<DWORD>(data.size());
    return ERROR_MORE_DATA;
  }
  std::memcpy(out, data.data(), data.size());
  *size = static_cast<DWORD>(data.size());
  return ERROR_SUCCESS;
}

// nameSize counts characters with the NUL on input, without it on output.
LONG CopyName(const std::string& name, LPSTR out, LPDWORD size) {
  if (!out || !size) return ERROR_INVALID_PARAMETER;
  // Equal is too small as well, because of the NUL: "Run" needs a size of at least 4 and returns
  // 3. On failure size is not changed.
  if (*size <= name.size()) return ERROR_MORE_DATA;
  std::memcpy(out, name.c_str(), name.size() + 1);
  *size = static_cast<DWORD>(name.size());
  return ERROR_SUCCESS;
}

// Lists the direct children of a key, including those that show up just as part of a deeper path:
// under Software, an entry Software\A\B gives A.
std::vector<std::string> SubKeys(const Model& m, const KeyHandle& k) {
  std::vector<std::string> names;
  std::string prefix = k.path.empty() ? "" : Lower(k.path) + "\\";
  auto add = [&](const std::string& lowerChild, const std::string& display) {
    std::string rest = lowerChild.substr(prefix.size());
    size_t cut = rest.find('\\');
    // Both spellings have the same length, so the offsets found in the lower-case one also fit the
    // display one.
    std::string part = display.substr(prefix.size(), cut == std::string::npos ? std::string::npos : cut);
    if (part.empty()) return;
    if (std::none_of(names.begin(), names.end(), [&](const std::string& n) { return IEquals(n, part); }))
      names.push_back(part);
  };
  for (const auto& [lower, key] : m)
    if (lower.size() > prefix.size() && lower.compare(0, prefix.size(), prefix) == 0 && !lower.empty())
      add(lower, key.path.size() == lower.size() ? key.path : lower);
  // Run is not stored in the hive, so the next part on the way to it is added here: Windows for
  // Software\Microsoft. add drops it when the hive already lists that part.
  if (IsRunOrAbove(k) && !IsRun(k)) {
    std::string run = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";
    add(Lower(run), run);
  }
  // A fixed order, so that an index means the same sub-key from one RegEnumKeyExA call to the next
  // while the keys stay the same.
  std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) { return Lower(a) < Lower(b); });
  return names;
}

std::vector<Value> ValuesOf(const Model& m, const KeyHandle& k) {
  if (IsRun(k)) {
    std::vector<Value> values;
    // SetRunValue stored the text without its NUL; callers expect REG_SZ data to have one.
    for (const RunEntry& e : ReadRunEntries()) values.push_back({e.name, REG_SZ, e.value + '\0'});
    return values;
  }
  auto it = m.find(Lower(k.path));
  // A key that exists just through its sub-keys has no entry and so no values.
  return it == m.end() ? std::vector<Value>{} : it->second.values;
}

// The common start of the reading calls: loads the model and checks the key is still there, since
// a handle can outlive its key.
LONG ReadKey(const KeyHandle& k, Model& m) {
  LONG r = HiveOf(k.hive).Read(m);
  if (r != ERROR_SUCCESS) return r;
  if (!KeyExists(m, Lower(k.path)) && !IsRunOrAbove(k)) return ERROR_FILE_NOT_FOUND;
  return ERROR_SUCCESS;
}

}  // namespace

// ---------------------------------------------------------------- public
std::string Platform::UserHivePath() { return XdgDir("XDG_CONFIG_HOME", ".config") + "/pairwell/registry/user.reg"; }

std::string Platform::MachineHivePath() {
  const char* env = std::getenv("PAIRWELL_MACHINE_HIVE");
  // Only an absolute path is taken; another setting is ignored and the choice below applies.
  if (env && env[0] == '/') return env;
  // The system-wide hive where this user may write it; otherwise a machine
  // hive of the user's own, as an unprivileged install would have.
  const std::string system = "/var/lib/pairwell/machine.reg";
  // The second case covers a first run: the directory is not there yet, but Change will be able to
  // create it.
  if (access("/var/lib/pairwell", W_OK) == 0 || (access("/var/lib", W_OK) == 0 && access("/var/lib/pairwell", F_OK) != 0))
    return system;
  return XdgDir("XDG_CONFIG_HOME", ".config") + "/pairwell/registry/machine.reg";
}

LONG RegOpenKeyExA(HKEY key, LPCSTR subKey, DWORD, DWORD, PHKEY result) {
  KeyHandle base;
  if (!result) return ERROR_INVALID_PARAMETER;
  *result = nullptr;
  if (!Resolve(key, base)) return ERROR_INVALID_HANDLE;
  KeyHandle k{base.hive, ""};
  if (!Join(base.path, subKey, k.path)) return ERROR_INVALID_PARAMETER;
  Model m;
  LONG r = ReadKey(k, m);
  // result was cleared earlier, so a failed open leaves a null handle and not an old one.
  if (r != ERROR_SUCCESS) return r;
  *result = NewHandle(k);
  return ERROR_SUCCESS;
}

LONG RegCreateKeyExA(HKEY key, LPCSTR subKey, DWORD, LPSTR, DWORD, DWORD, LPSECURITY_ATTRIBUTES, PHKEY result,
                     LPDWORD disposition) {
  KeyHandle base;
  if (!result) return ERROR_INVALID_PARAMETER;
  *result = nullptr;
  if (!Resolve(key, base)) return ERROR_INVALID_HANDLE;
  KeyHandle k{base.hive, ""};
  if (!Join(base.path, subKey, k.path)) return ERROR_INVALID_PARAMETER;
  bool created = false;
  LONG r = ERROR_SUCCESS;
  if (IsRunOrAbove(k)) {
    // Kept outside the hive; always present.
  } else {
    r = HiveOf(k.hive).Change([&](Model& m, bool& changed) -> LONG {
      std::string lower = Lower(k.path);
      // Taken before the loop adds anything. A key known just through its sub-keys counts as
      // existing, even though it gets an entry of its own below.
      created = !KeyExists(m, lower);
      // Every key on the way is a key of its own, as on the original: deleting
      // the deepest one later leaves its parents in place.
      for (size_t pos = 0; pos != std::string::npos;) {
        // Each round takes the path up to the next backslash: A, A\B, then A\B\C. In the last
        // round find gives npos, substr returns the whole path and the loop ends.
        pos = k.path.find('\\', pos + 1);
        std::string prefix = k.path.substr(0, pos);
        std::string lowerPrefix = Lower(prefix);
        // changed is set just for missing entries, so creating a key that is complete already does
        // not rewrite the file.
        if (!m.count(lowerPrefix)) {
          m[lowerPrefix].path = prefix;
          changed = true;
        }
      }
      return ERROR_SUCCESS;
    });
  }
  if (r != ERROR_SUCCESS) return r;
  if (disposition) *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
  *result = NewHandle(k);
  return ERROR_SUCCESS;
}

LONG RegCloseKey(HKEY key) {
  // Predefined keys are not in the table, and closing them has no effect.
  if (key == HKEY_CURRENT_USER || key == HKEY_LOCAL_MACHINE || key == HKEY_CLASSES_ROOT || key == HKEY_USERS)
    return ERROR_SUCCESS;
  std::lock_guard<std::mutex> lock(gKeysLock);
  return Keys().erase(key) ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
}

LONG RegQueryValueExA(HKEY key, LPCSTR valueName, LPDWORD, LPDWORD type, LPBYTE data, LPDWORD size) {
  KeyHandle k;
  if (!Resolve(key, k)) return ERROR_INVALID_HANDLE;
  if (data && !size) return ERROR_INVALID_PARAMETER;
  Model m;
  LONG r = ReadKey(k, m);
  if (r != ERROR_SUCCESS) return r;
  // A null name means the default value, stored under the empty name.
  std::string name = valueName ? valueName : "";
  for (const Value& v : ValuesOf(m, k)) {
    if (!IEquals(v.name, name)) continue;
    // Set before the copy, so the caller learns the type even when the buffer is too small.
    if (type) *type = v.type;
    return CopyData(v.data, data, size);
  }
  return ERROR_FILE_NOT_FOUND;
}

LONG RegSetValueExA(HKEY key, LPCSTR valueName, DWORD, DWORD type, const BYTE* data, DWORD size) {
  KeyHandle k;
  if (!Resolve(key, k)) return ERROR_INVALID_HANDLE;
  if (!data && size) return ERROR_INVALID_PARAMETER;
  std::string name = valueName ? valueName : "";
  // Names are written on one line by Quote, which does not escape line breaks.
  if (name.find_first_of("\r\n") != std::string::npos || name.size() > 16383) return ERROR_INVALID_PARAMETER;
  std::string bytes(reinterpret_cast<const char*>(data), data ? size : 0);
  // Run values go straight to the autostart files and leave the hive untouched.
  if (IsRun(k)) return SetRunValue(name, type, bytes);
  return HiveOf(k.hive).Change([&](Model& m, bool& changed) -> LONG {
    std::string lower = Lower(k.path);
    if (!KeyExists(m, lower)) return ERROR_FILE_NOT_FOUND;  // deleted by someone else
    // Creates the entry when the key existed just through its sub-keys; the next line then gives
    // it the handle's spelling.
    Key& key = m[lower];
    if (key.path.empty()) key.path = k.path;
    auto it = std::find_if(key.values.begin(), key.values.end(), [&](const Value& v) { return IEquals(v.name, name); });
    // Overwriting keeps the value's place and the spelling of its name.
    if (it != key.values.end()) {
      it->type = type;
      it->data = bytes;
    } else {
      key.values.push_back({name, type, bytes});
    }
    changed = true;
    return ERROR_SUCCESS;
  });
}

LONG RegDeleteValueA(HKEY key, LPCSTR valueName) {
  KeyHandle k;
  if (!Resolve(key, k)) return ERROR_INVALID_HANDLE;
  std::string name = valueName ? valueName : "";
  if (IsRun(k)) {
    for (const RunEntry& e : ReadRunEntries())
      if (IEquals(e.name, name)) return unlink(e.file.c_str()) == 0 ? ERROR_SUCCESS : errno;
    return ERROR_FILE_NOT_FOUND;
  }
  return HiveOf(k.hive).Change([&](Model& m, bool& changed) -> LONG {
    auto it = m.find(Lower(k.path));
    if (it == m.end()) return ERROR_FILE_NOT_FOUND;
    auto& vals = it->second.values;
    auto v = std::find_if(vals.begin(), vals.end(), [&](const Value& x) { return IEquals(x.name, name); });
    if (v == vals.end()) return ERROR_FILE_NOT_FOUND;
    vals.erase(v);
    changed = true;
    return ERROR_SUCCESS;
  });
}

LONG RegDeleteKeyA(HKEY key, LPCSTR subKey) {
  KeyHandle base;
  if (!Resolve(key, base)) return ERROR_INVALID_HANDLE;
  // A sub-key name is required, so a null or empty one cannot delete the key behind the handle.
  if (!subKey || !*subKey) return ERROR_INVALID_PARAMETER;
  KeyHandle k{base.hive, ""};
  if (!Join(base.path, subKey, k.path)) return ERROR_INVALID_PARAMETER;
  // These keys exist whatever the hive holds, so deleting them could have no lasting effect.
  if (IsRunOrAbove(k)) return ERROR_ACCESS_DENIED;
  return HiveOf(k.hive).Change([&](Model& m, bool& changed) -> LONG {
    std::string lower = Lower(k.path);
    if (!KeyExists(m, lower)) return ERROR_FILE_NOT_FOUND;
    // As on the original: a key with sub-keys is not deleted.
    auto child = m.lower_bound(lower + "\\");
    if (child != m.end() && child->first.compare(0, lower.size() + 1, lower + "\\") == 0) return ERROR_ACCESS_DENIED;
    // The key's values go with it, and its parents stay, since each has an entry of its own when
    // made by RegCreateKeyExA.
    m.erase(lower);
    changed = true;
    return ERROR_SUCCESS;
  });
}

LONG RegEnumKeyExA(HKEY key, DWORD index, LPSTR name, LPDWORD nameSize, LPDWORD, LPSTR cls, LPDWORD clsSize,
                   LPFILETIME lastWrite) {
  KeyHandle k;
  if (!Resolve(key, k)) return ERROR_INVALID_HANDLE;
  Model m;
  LONG r = ReadKey(k, m);
  if (r != ERROR_SUCCESS) return r;
  // The list is built anew for each call. Deleting a key moves the later ones down by one, so a
  // caller that deletes while it counts upwards skips some.
  auto names = SubKeys(m, k);
  if (index >= names.size()) return ERROR_NO_MORE_ITEMS;
  // The hive stores neither classes nor write times, so they are reported as empty and zero.
  if (cls && clsSize && *clsSize) cls[0] = '\0';
  if (clsSize) *clsSize = 0;
  if (lastWrite) *lastWrite = FILETIME{0, 0};
  return CopyName(names[index], name, nameSize);
}

LONG RegEnumValueA(HKEY key, DWORD index, LPSTR name, LPDWORD nameSize, LPDWORD, LPDWORD type, LPBYTE data,
                   LPDWORD dataSize) {
  KeyHandle k;
  if (!Resolve(key, k)) return ERROR_INVALID_HANDLE;
  if (data && !dataSize) return ERROR_INVALID_PARAMETER;
  Model m;
  LONG r = ReadKey(k, m);
  if (r != ERROR_SUCCESS) return r;
  auto values = ValuesOf(m, k);
  // Hive values come in stored order, Run values sorted by name.
  if (index >= values.size()) return ERROR_NO_MORE_ITEMS;
  const Value& v = values[index];
  // The name goes first: if it does not fit, type and data are not written.
  r = CopyName(v.name, name, nameSize);
  if (r != ERROR_SUCCESS) return r;
  if (type) *type = v.type;
  return CopyData(v.data, data, dataSize);
}

LONG RegQueryInfoKeyA(HKEY key, LPSTR cls, LPDWORD clsSize, LPDWORD, LPDWORD subKeys, LPDWORD maxSubKeyLen,
                      LPDWORD maxClassLen, LPDWORD values, LPDWORD maxValueNameLen, LPDWORD maxValueLen,
                      LPDWORD securityDescriptor, LPFILETIME lastWrite) {
  KeyHandle k;
  if (!Resolve(key, k)) return ERROR_INVALID_HANDLE;
  Model m;
  LONG r = ReadKey(k, m);
  if (r != ERROR_SUCCESS) return r;
  auto names = SubKeys(m, k);
  auto vals = ValuesOf(m, k);
  if (cls && clsSize && *clsSize) cls[0] = '\0';
  if (clsSize) *clsSize = 0;
  if (subKeys) *subKeys = static_cast<DWORD>(names.size());
  // Name lengths leave out the NUL, so a caller's buffer needs one character more.
  if (maxSubKeyLen) {
    *maxSubKeyLen = 0;
    for (auto& n : names) *maxSubKeyLen = std::max<DWORD>(*maxSubKeyLen, static_cast<DWORD>(n.size()));
  }
  if (maxClassLen) *maxClassLen = 0;
  if (values) *values = static_cast<DWORD>(vals.size());
  if (maxValueNameLen || maxValueLen) {
    DWORD mn = 0, mv = 0;
    for (auto& v : vals) {
      mn = std::max<DWORD>(mn, static_cast<DWORD>(v.name.size()));
      // Data sizes are in bytes and include a NUL stored with a string.
      mv = std::max<DWORD>(mv, static_cast<DWORD>(v.data.size()));
    }
    if (maxValueNameLen) *maxValueNameLen = mn;
    if (maxValueLen) *maxValueLen = mv;
  }
  if (securityDescriptor) *securityDescriptor = 0;
  if (lastWrite) *lastWrite = FILETIME{0, 0};
  return ERROR_SUCCESS;
}
