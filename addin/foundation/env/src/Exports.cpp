// Protected account file, protected key/value store and settings overrides.
#include "Exports.h"

#include "AddinConstants.h"
#include "Environment.h"
#include "Logger.h"
#include "StringUtils.h"
#include "dpapi.h"
#include "winsys.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

namespace calendar_tidelink_addin {

namespace {

// Protected files are a few hundred bytes; anything near this is not ours.
constexpr size_t kMaxProtectedFileBytes = 4 * 1024 * 1024;
constexpr size_t kMaxSettingsFileBytes = 1024 * 1024;
constexpr size_t kMaxSettingChars = 259;

std::mutex gKeyStoreLock;
// Owns the store; GetKeyStore lends out the plain pointer, which dies when another store is
// installed or ResetKeyStore runs.
std::unique_ptr<KeyStore> gKeyStore;

void Wipe(void* p, size_t n) {
  // explicit_bzero, because the compiler may drop a memset on memory that is not read afterwards.
  if (p && n) explicit_bzero(p, n);
}

void Wipe(std::string& s) {
  Wipe(s.data(), s.size());
  s.clear();
}

void Wipe(std::map<std::string, std::string>& values) {
  for (auto& [key, value] : values) Wipe(value);
  values.clear();
}

// Reads up to limit bytes; on failure, including a longer file, out is wiped and empty, so no
// caller sees a partial file.
bool ReadWholeFile(const std::string& path, size_t limit, std::string& out) {
  out.clear();
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char piece[8192];
  bool ok = true;
  for (;;) {
    ssize_t n = read(fd, piece, sizeof piece);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ok = false;
      break;
    }
    if (n == 0) break;
    // Tested before appending, so out never grows past limit. A file of exactly limit bytes is
    // accepted, one byte more is refused.
    if (out.size() + static_cast<size_t>(n) > limit) {
      ok = false;
      break;
    }
    out.append(piece, static_cast<size_t>(n));
  }
  Wipe(piece, sizeof piece);
  close(fd);
  if (!ok) Wipe(out);
  return ok;
}

bool WriteFileReplacing(const std::string& path, const BYTE* data, size_t size) {
  // The temporary file lies in the target's own folder, because rename replaces a file atomically
  // only within one file system.
  std::string temp = path + ".XXXXXX";
  std::vector<char> name(temp.begin(), temp.end());
  name.push_back('\0');
  // mkstemp writes the chosen name over the X's, so name holds the real path for the rename and
  // unlink below.
  int fd = mkstemp(name.data());
  if (fd < 0) return false;
  bool ok = fchmod(fd, 0600) == 0;
  size_t done = 0;
  while (ok && done < size) {
    // write may take less than asked, and the next round goes on from done. A return of 0 counts
    // as failure, which keeps the loop from running for ever.
    ssize_t n = write(fd, data + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) ok = false;
    else done += static_cast<size_t>(n);
  }
  // The data must reach the disk before the rename; otherwise a crash could leave the new name on
  // an incomplete file.
  if (ok && fsync(fd) != 0) ok = false;
  // Closed on the failure path too, so the descriptor is not leaked, and an error reported this
  // late still stops the rename.
  if (close(fd) != 0) ok = false;
  if (ok && rename(name.data(), path.c_str()) != 0) ok = false;
  if (!ok) unlink(name.data());
  return ok;
}

std::string Path(const std::u16string& path) { return ToUtf8(path); }

std::u16string FieldText(const std::map<std::string, std::string>& values, const std::string& key) {
  auto it = values.find(key);
  return it == values.end() ? std::u16string() : HexToText(it->second);
}

bool EndsWithFeed(const std::string& name) {
  static const char kSuffix[] = ".feed";
  size_t n = sizeof kSuffix - 1;
  // Something must stand before the suffix: "a.FEED" counts, a bare ".feed" does not.
  if (name.size() <= n) return false;
  for (size_t i = 0; i < n; ++i)
    if (std::tolower(static_cast<unsigned char>(name[name.size() - n + i])) != kSuffix[i]) return false;
  return true;
}

void DeleteFeedCaches() {
  std::string folder = Path(GetDataFilesDir());
  // The path is empty before InitEnvironment. When set it ends in a slash, which the deletion
  // below relies on when it joins folder and name.
  if (folder.empty()) return;
  DIR* dir = opendir(folder.c_str());
  if (!dir) return;
  // Names are gathered first and deleted after closedir, so the folder does not change while it is
  // being read.
  std::vector<std::string> names;
  while (dirent* entry = readdir(dir))
    if (EndsWithFeed(entry->d_name)) names.push_back(entry->d_name);
  closedir(dir);
  for (const std::string& name : names) unlink((folder + name).c_str());  // one that cannot go stays
}

// '\r' counts as a blank, so lines ending in "\r\n" need no handling of their own. A text of
// blanks gives an empty one.
std::u16string Trim(const std::u16string& s) {
  size_t b = s.find_first_not_of(u" \t\r\n");
  if (b == std::u16string::npos) return std::u16string();
  size_t e = s.find_last_not_of(u" \t\r\n");
  return s.substr(b, e - b + 1);
}

// Folds A to Z only; other letters have to match exactly.
std::u16string Lower(std::u16string s) {
  for (char16_t& c : s)
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
  return s;
}

std::u16string DecodeProfileText(const std::string& bytes) {
  if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF && static_cast<unsigned char>(bytes[1]) == 0xFE) {
    std::u16string out;
    // Starts after the two mark bytes and joins pairs, low byte first: 41 00 gives 'A'. An odd
    // last byte is dropped.
    for (size_t i = 2; i + 1 < bytes.size(); i += 2)
      out += static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) | (static_cast<unsigned char>(bytes[i + 1]) << 8));
    return out;
  }
  if (bytes.size() >= 3 && bytes.compare(0, 3, "\xEF\xBB\xBF") == 0) return FromUtf8(bytes.substr(3));
  return FromUtf8(bytes);
}

}  // namespace

// ---------------------------------------------------------------- key store
KeyStore::KeyStore() {
  // Declared outside the locked block so that the former store is deleted after the lock is
  // released; its destructor may then call GetKeyStore without a deadlock. This runs before the
  // derived part is built, so other threads must not use the new store until its construction has
  // finished.
  std::unique_ptr<KeyStore> previous;
  {
    std::lock_guard<std::mutex> lock(gKeyStoreLock);
    previous = std::move(gKeyStore);
    gKeyStore.reset(this);
  }
}

KeyStore::~KeyStore() = default;

KeyStore* GetKeyStore() {
  std::lock_guard<std::mutex> lock(gKeyStoreLock);
  return gKeyStore.get();
}

void ResetKeyStore() {
  // Declared before the lock, so it is destroyed after it: the store is deleted with the lock
  // already free.
  std::unique_ptr<KeyStore> victim;
  std::lock_guard<std::mutex> lock(gKeyStoreLock);
  victim = std::move(gKeyStore);
}

namespace Exports {

// Nothing is cached: each Get reads and decrypts the file, and each Set rewrites it. A file
// deleted by SaveUserInfo therefore takes effect at once.
std::u16string ExportsKeyStore::Get(const std::string& key) { return ReadUserProperty(key); }
void ExportsKeyStore::Set(const std::string& key, const std::u16string& value) { WriteUserProperty(key, value); }

int GetDefaultDelayMinutes() { return 120; }

// ---------------------------------------------------------------- protected files
bool ReadProtectedFile(const std::u16string& path, std::map<std::string, std::string>& values) {
  std::string blob;
  if (!ReadWholeFile(Path(path), kMaxProtectedFileBytes, blob)) return false;
  DATA_BLOB in{static_cast<DWORD>(blob.size()), reinterpret_cast<BYTE*>(blob.data())};
  DATA_BLOB out{};
  if (!CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, 0, &out)) return false;
  // The text is copied out first, then the buffer from CryptUnprotectData is wiped and only then
  // freed, since it cannot be touched after LocalFree. On either failure above, values is left as
  // it was.
  std::string plain(reinterpret_cast<const char*>(out.pbData), out.cbData);
  Wipe(out.pbData, out.cbData);
  LocalFree(out.pbData);
  ParseKeyValues(plain, values);
  Wipe(plain);
  return true;
}

bool WriteProtectedFile(const std::u16string& path, const std::map<std::string, std::string>& values,
                        const std::u16string& description) {
  std::string plain = SerializeKeyValues(values);
  DATA_BLOB in{static_cast<DWORD>(plain.size()), reinterpret_cast<BYTE*>(plain.data())};
  DATA_BLOB out{};
  BOOL sealed = CryptProtectData(&in, description.c_str(), nullptr, nullptr, nullptr, 0, &out);
  // Wiped before the result is looked at, so the plain text goes on the failure path as well.
  Wipe(plain);
  if (!sealed) return false;
  bool ok = WriteFileReplacing(Path(path), out.pbData, out.cbData);
  LocalFree(out.pbData);
  return ok;
}

// ---------------------------------------------------------------- account record
bool LoadUserInfo(UserInfo& record) {
  std::map<std::string, std::string> values;
  if (!ReadProtectedFile(GetUserInfoFile(), values)) {
    LogMessage(Logger::SEVERE, std::string("Failed to load user info"));
    return false;
  }
  record.email = FieldText(values, AddinConstants::kUserInfoEmailKey);
  record.password = FieldText(values, AddinConstants::kUserInfoPasswordKey);
  record.delay_minutes = ParseInt(FieldText(values, AddinConstants::kUserInfoDelayKey));
  record.sync_mode = ParseInt(FieldText(values, AddinConstants::kUserInfoSyncModeKey));
  Wipe(values);
  return true;
}

// The former record is read before the write replaces it, as the comparison needs both. When it
// cannot be read, both its texts are empty: the feed caches stay, while any non-empty address or
// password counts as changed and removes the key/value store.
bool SaveUserInfo(const UserInfo& record) {
  UserInfo former;
  {
    std::map<std::string, std::string> values;
    if (ReadProtectedFile(GetUserInfoFile(), values)) {
      former.email = FieldText(values, AddinConstants::kUserInfoEmailKey);
      former.password = FieldText(values, AddinConstants::kUserInfoPasswordKey);
    }
    Wipe(values);
  }
  std::map<std::string, std::string> values = {
      {AddinConstants::kUserInfoDelayKey, TextToHex(IntToString(record.delay_minutes))},
      {AddinConstants::kUserInfoEmailKey, TextToHex(record.email)},
      {AddinConstants::kUserInfoPasswordKey, TextToHex(record.password)},
      {AddinConstants::kUserInfoSyncModeKey, TextToHex(IntToString(record.sync_mode))},
  };
  bool written = WriteProtectedFile(GetUserInfoFile(), values, u"User profile settings");
  Wipe(values);
  bool otherAccount = !former.email.empty() && former.email != record.email;
  bool otherCredentials = former.email != record.email || former.password != record.password;
  // Done ahead of the return below so that it covers a failed write too. The size is in bytes, two
  // for each unit.
  Wipe(former.password.data(), former.password.size() * sizeof(char16_t));
  if (!written) return false;
  // Reached only after a successful write, so a failed save keeps the caches and properties of the
  // account still on file.
  if (otherAccount) DeleteFeedCaches();
  if (otherCredentials) unlink(Path(GetUserPropertiesFile()).c_str());
  return true;
}

// ---------------------------------------------------------------- key/value store
std::u16string ReadUserProperty(const std::string& key) {
  std::map<std::string, std::string> values;
  std::u16string value;
  if (ReadProtectedFile(GetUserPropertiesFile(), values)) value = FieldText(values, key);
  Wipe(values);
  return value;
}

void WriteUserProperty(const std::string& key, const std::u16string& value) {
  std::map<std::string, std::string> values;
  // Clearing drops anything left from a failed read, so the file written next holds just the new
  // key.
  if (!ReadProtectedFile(GetUserPropertiesFile(), values)) values.clear();
  values[key] = TextToHex(value);
  WriteProtectedFile(GetUserPropertiesFile(), values, u"User options");
  Wipe(values);
}

// ---------------------------------------------------------------- settings overrides
bool ReadProfileString(const std::u16string& path, const std::u16string& section, const std::u16string& key,
                       std::u16string& value) {
  std::string bytes;
  if (!ReadWholeFile(Path(path), kMaxSettingsFileBytes, bytes)) return false;
  std::u16string text = DecodeProfileText(bytes);
  std::u16string wantedSection = Lower(Trim(section)), wantedKey = Lower(Trim(key));
  bool inSection = false;
  size_t pos = 0;
  // pos ends up past the size after the last line: "a=1" has size 3, so end is 3, pos becomes 4
  // and the loop stops. A final newline just yields one more empty line.
  while (pos <= text.size()) {
    size_t end = text.find(u'\n', pos);
    if (end == std::u16string::npos) end = text.size();
    std::u16string line = Trim(text.substr(pos, end - pos));
    pos = end + 1;
    if (line.empty() || line[0] == u';' || line[0] == u'#') continue;
    if (line[0] == u'[') {
      size_t close = line.find(u']');
      // For "[General]" the bracket is at 8, so the name is the 7 characters from 1. Text after
      // the bracket is ignored, and a header without one ends the current section.
      inSection = close != std::u16string::npos && Lower(Trim(line.substr(1, close - 1))) == wantedSection;
      continue;
    }
    if (!inSection) continue;
    // The first '=' divides the line, so the value may itself contain more of them.
    size_t eq = line.find(u'=');
    if (eq == std::u16string::npos || Lower(Trim(line.substr(0, eq))) != wantedKey) continue;
    std::u16string v = Trim(line.substr(eq + 1));
    // Both quotes must be the same sign, and a single one on its own stays. Blanks inside the
    // quotes survive, as trimming came before.
    if (v.size() >= 2 && (v.front() == u'"' || v.front() == u'\'') && v.back() == v.front())
      v = v.substr(1, v.size() - 2);
    value = v;
    return true;
  }
  return false;
}

void GetSetting(const std::u16string& key, std::u16string& value, const std::u16string& defaultValue) {
  std::u16string found;
  // A key that is present with nothing after '=' gives an empty text, not the default.
  value = ReadProfileString(GetSettingsFile(), u"General", key, found) ? found : defaultValue;
  // The limit counts UTF-16 units and cuts a long default as well.
  if (value.size() > kMaxSettingChars) value.resize(kMaxSettingChars);
}

}  // namespace Exports
}  // namespace calendar_tidelink_addin
