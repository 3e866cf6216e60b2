// The add-in's protected files (the account record and the key/value store,
// each one data-protection blob for the current user) and the plain settings
// overrides file.
//
// Decrypted, a protected file holds narrow lines "key=value\n" in ascending
// key order; a value is the upper-case hexadecimal form of its text's
// UTF-16LE bytes ("ab" is 61006200), integers as their decimal text.
#pragma once

#include <map>
#include <string>

namespace calendar_tidelink_addin {

// The account record.
struct UserInfo {
  std::u16string email;
  std::u16string password;
  int delay_minutes = 120;
  int sync_mode = 1;  // 1 both ways, 2 hosted calendar to Outlook, 3 Outlook to hosted calendar
};

// Process-wide persistent key/value store. Constructing one installs it as
// the process-wide store: the holder takes ownership (so a store is always
// made with new) and deletes the one it held before.
class KeyStore {
 public:
  KeyStore();
  virtual ~KeyStore();
  KeyStore(const KeyStore&) = delete;
  KeyStore& operator=(const KeyStore&) = delete;
  virtual std::u16string Get(const std::string& key) = 0;
  virtual void Set(const std::string& key, const std::u16string& value) = 0;
};
// The installed store, or null.
KeyStore* GetKeyStore();
// Deletes the installed store (process end, tests).
void ResetKeyStore();

namespace Exports {

// The key/value store kept in the protected user properties file.
class ExportsKeyStore : public KeyStore {
 public:
  std::u16string Get(const std::string& key) override;
  void Set(const std::string& key, const std::u16string& value) override;
};

// Fills record from the account file; false (record unchanged, one SEVERE
// line) when it cannot be read or decrypted. A key missing from the file
// gives an empty text, so a missing integer reads 0.
bool LoadUserInfo(UserInfo& record);
// Writes record; when the e-mail address changed from a non-empty one the
// feed caches ("*.FEED") go, and when the address or password changed the
// key/value store goes with the former account's token and proxy details.
bool SaveUserInfo(const UserInfo& record);

// Empty when the file or key is missing or the file cannot be decrypted.
std::u16string ReadUserProperty(const std::string& key);
// Sets key and rewrites the store; an unreadable store starts empty. Reports
// nothing.
void WriteUserProperty(const std::string& key, const std::u16string& value);

// The two halves of the protected file form, over the hex values.
bool ReadProtectedFile(const std::u16string& path, std::map<std::string, std::string>& values);
// Replaces the file atomically (temporary file, flush, rename; mode 0600); a
// failure leaves the old file as it was.
bool WriteProtectedFile(const std::u16string& path, const std::map<std::string, std::string>& values,
                        const std::u16string& description);

// value = the entry key of section "General" of the settings file, or
// defaultValue when the file, section or key is missing; at most 259
// characters.
void GetSetting(const std::u16string& key, std::u16string& value, const std::u16string& defaultValue);
// The INI reading underneath: section and key compared without regard to
// case, blanks around names and values dropped, one pair of enclosing quotes
// removed, ';' and '#' lines are comments. A file may be UTF-8 or UTF-16LE
// with its byte-order mark.
bool ReadProfileString(const std::u16string& path, const std::u16string& section, const std::u16string& key,
                       std::u16string& value);

int GetDefaultDelayMinutes();

}  // namespace Exports
}  // namespace calendar_tidelink_addin
