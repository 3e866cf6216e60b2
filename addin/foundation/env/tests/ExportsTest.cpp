// Protected account file and key/value store, settings overrides.
#include "TestHome.h"
#include "dpapi.h"
#include "winsys.h"

#include <sys/stat.h>

namespace {

namespace fs = std::filesystem;
using namespace calendar_tidelink_addin;
using namespace calendar_tidelink_addin::Exports;

class ExportsTest : public TestHome {
 protected:
  // The base class goes first, because InitEnvironment creates its folders below the home
  // directory set up for the test.
  void SetUp() override {
    TestHome::SetUp();
    ASSERT_TRUE(InitEnvironment(nullptr));
  }
  // Reads the bytes unchanged. A file that cannot be opened gives an empty string.
  std::string File(const std::u16string& path) const {
    std::ifstream in(ToUtf8(path), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // Unprotects the file and returns its description, a bar and the plaintext, so one comparison
  // covers both. "<refused>" means the data could not be unprotected. The two output buffers come
  // from the system and are released with LocalFree.
  std::string Plaintext(const std::u16string& path) const {
    std::string blob = File(path);
    DATA_BLOB in{static_cast<DWORD>(blob.size()), reinterpret_cast<BYTE*>(blob.data())}, out{};
    LPWSTR description = nullptr;
    if (!CryptUnprotectData(&in, &description, nullptr, nullptr, nullptr, 0, &out)) return "<refused>";
    std::string plain(reinterpret_cast<char*>(out.pbData), out.cbData);
    plain = ToUtf8(description) + "|" + plain;
    LocalFree(out.pbData);
    LocalFree(description);
    return plain;
  }
  // A protected file holding exactly this plaintext.
  void WriteRaw(const std::u16string& path, const std::string& plain) const {
    // DATA_BLOB has no const form, hence the cast; the input is only read.
    DATA_BLOB in{static_cast<DWORD>(plain.size()), reinterpret_cast<BYTE*>(const_cast<char*>(plain.data()))}, out{};
    ASSERT_TRUE(CryptProtectData(&in, u"User profile settings", nullptr, nullptr, nullptr, 0, &out));
    std::ofstream(ToUtf8(path), std::ios::binary).write(reinterpret_cast<char*>(out.pbData), out.cbData);
    LocalFree(out.pbData);
  }
  void WriteSettings(const std::string& text) const {
    std::ofstream(ToUtf8(GetSettingsFile()), std::ios::binary) << text;
  }
};

TEST_F(ExportsTest, AccountFileLineFormAndRoundTrip) {
  InstallLogger(Logger::VERBOSE);
  UserInfo fresh;
  EXPECT_EQ(fresh.delay_minutes, GetDefaultDelayMinutes());
  EXPECT_EQ(fresh.sync_mode, 1);

  UserInfo record;
  record.email = u"ab";
  record.password = u"s\u00e9cret";
  record.sync_mode = 3;
  ASSERT_TRUE(SaveUserInfo(record));
  // Every value, numbers included, is stored as the hexadecimal bytes of its UTF-16 text, low byte
  // first. The default delay of 120 is the characters 31 00 32 00 30 00, and "ab" is 61 00 62 00.
  // Keys are in alphabetical order.
  EXPECT_EQ(Plaintext(GetUserInfoFile()), "User profile settings|delay_minutes=310032003000\nemail=61006200\n"
                                         "password=7300E9006300720065007400\nsync_mode=3300\n");
  std::string raw = File(GetUserInfoFile());
  EXPECT_EQ(raw.find("61006200"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(stat(ToUtf8(GetUserInfoFile()).c_str(), &st), 0);
  // Only the owner may read or write the file.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  UserInfo loaded;
  // A value unlike the stored 120, so the check below proves that loading overwrites it.
  loaded.delay_minutes = 7;
  ASSERT_TRUE(LoadUserInfo(loaded));
  EXPECT_EQ(loaded.email, u"ab");
  EXPECT_EQ(loaded.password, u"s\u00e9cret");
  EXPECT_EQ(loaded.delay_minutes, 120);
  EXPECT_EQ(loaded.sync_mode, 3);
  // Nothing of the account reaches the log.
  EXPECT_EQ(LogText().find("cret"), std::string::npos);
}

TEST_F(ExportsTest, PlaintextLinesAreParsedLeniently) {
  // Blanks around key, "=" and value; a line without "="; a blank line; a
  // repeated key; an odd-length hex value; no delay_minutes.
  WriteRaw(GetUserInfoFile(), "  email  =  6100  \n\nno equals sign\nemail=6200\npassword=62006\nsync_mode=2D003100\n");
  UserInfo record;
  ASSERT_TRUE(LoadUserInfo(record));
  // The first of two equal keys wins: 6100 is "a", and the later 6200 would have been "b".
  EXPECT_EQ(record.email, u"a");
  // The odd digit at the end of 62006 is dropped, leaving 6200, which is "b".
  EXPECT_EQ(record.password, u"b");
  // A missing number loads as 0, not as the default a fresh record starts with.
  EXPECT_EQ(record.delay_minutes, 0);
  // 2D 00 31 00 is the text "-1", so negative numbers are accepted and no range is enforced here.
  EXPECT_EQ(record.sync_mode, -1);
}

TEST_F(ExportsTest, ForeignDamagedOrMissingFilesReadAsNothing) {
  InstallLogger(Logger::INFO);
  UserInfo record;
  record.email = u"keep";
  EXPECT_FALSE(LoadUserInfo(record));  // no file yet
  // A failed load leaves the caller's record as it was.
  EXPECT_EQ(record.email, u"keep");
  EXPECT_NE(LogText().find("SEVERE: Failed to load user info"), std::string::npos);

  UserInfo mine;
  mine.email = u"me";
  ASSERT_TRUE(SaveUserInfo(mine));
  WriteUserProperty("kelvoconnection_auth_token", u"tok");
  ASSERT_EQ(ReadUserProperty("kelvoconnection_auth_token"), u"tok");

  // Another user: the files are theirs to keep, not to read.
  setenv("XDG_DATA_HOME", (root_ + "/other-user").c_str(), 1);
  // With a different data directory the same files can no longer be unprotected. The account load
  // reports failure, while the property read gives an empty string.
  EXPECT_FALSE(LoadUserInfo(record));
  EXPECT_EQ(ReadUserProperty("kelvoconnection_auth_token"), u"");
  unsetenv("XDG_DATA_HOME");

  std::string blob = File(GetUserPropertiesFile());
  // One flipped bit in the middle is enough for the whole store to be refused, rather than read
  // with a damaged value.
  blob[blob.size() / 2] ^= 0x40;
  std::ofstream(ToUtf8(GetUserPropertiesFile()), std::ios::binary) << blob;
  EXPECT_EQ(ReadUserProperty("kelvoconnection_auth_token"), u"");
  // A write over an unreadable store starts it afresh.
  WriteUserProperty("kelvoconnection_user_id", u"me");
  EXPECT_EQ(ReadUserProperty("kelvoconnection_user_id"), u"me");
  // The token is gone for good: the write replaced the unreadable store instead of merging with
  // it.
  EXPECT_EQ(ReadUserProperty("kelvoconnection_auth_token"), u"");
  EXPECT_EQ(LogText().find("tok"), std::string::npos);
}

TEST_F(ExportsTest, KeyStoreKeepsValuesInTheProtectedStore) {
  KeyStore* store = GetKeyStore();
  ASSERT_NE(store, nullptr);
  store->Set("INTERNET_OPTION_PROXY_USERNAME", u"proxy user");
  store->Set("INTERNET_OPTION_PROXY_PASSWORD", u"pw");
  EXPECT_EQ(store->Get("INTERNET_OPTION_PROXY_USERNAME"), u"proxy user");
  EXPECT_EQ(store->Get("missing"), u"");
  // The password comes first although it was set second, since the store is written in key order.
  // Its description differs from that of the account file.
  EXPECT_EQ(Plaintext(GetUserPropertiesFile()),
            "User options|INTERNET_OPTION_PROXY_PASSWORD=70007700\nINTERNET_OPTION_PROXY_USERNAME="
            "700072006F007800790020007500730065007200\n");
  // A new store replaces (and frees) the one installed before.
  auto* replacement = new ExportsKeyStore();
  // The constructor installs the new object by itself. The earlier pointer is freed at that moment
  // and must not be used again, and the test does not delete the replacement.
  EXPECT_EQ(GetKeyStore(), replacement);
}

// Compares the saved account with the new record. Any change of address or password removes the
// property store, and moving from one address to another also removes the feed files. The store is
// written again before each save that needs one to be present.
TEST_F(ExportsTest, SavingAnotherAccountDropsItsData) {
  std::string data = ToUtf8(GetDataFilesDir());
  auto touch = [&](const std::string& name) { std::ofstream(data + name) << "x"; };
  auto exists = [&](const std::string& name) { return fs::exists(data + name); };
  std::string properties = "user_properties.txt";

  UserInfo record;
  record.email = u"a@example.com";
  record.password = u"one";
  touch("1.FEED");
  WriteUserProperty("kelvoconnection_session_id", u"s");
  ASSERT_TRUE(SaveUserInfo(record));  // from no account: the store goes, feeds stay
  EXPECT_FALSE(exists(properties));
  EXPECT_TRUE(exists("1.FEED"));

  WriteUserProperty("kelvoconnection_session_id", u"s");
  ASSERT_TRUE(SaveUserInfo(record));  // nothing changed: everything stays
  EXPECT_TRUE(exists(properties));

  record.password = u"two";
  ASSERT_TRUE(SaveUserInfo(record));  // password only: store goes, feeds stay
  EXPECT_FALSE(exists(properties));
  EXPECT_TRUE(exists("1.FEED"));

  touch("2.feed");
  touch("keep.txt");
  WriteUserProperty("kelvoconnection_session_id", u"s");
  record.email = u"b@example.com";
  ASSERT_TRUE(SaveUserInfo(record));  // another address: feeds and store go
  // The extension is matched without regard to case, so both feed files go, while other files in
  // the folder stay.
  EXPECT_FALSE(exists("1.FEED"));
  EXPECT_FALSE(exists("2.feed"));
  EXPECT_TRUE(exists("keep.txt"));
  EXPECT_FALSE(exists(properties));
}

TEST_F(ExportsTest, SettingsOverridesFromSectionGeneral) {
  std::u16string value;
  GetSetting(u"KELVO_ID", value, u"default");
  EXPECT_EQ(value, u"default");  // no file

  WriteSettings("; support overrides\r\n[Other]\r\nEMAIL=wrong@example.com\r\n[ general ]\r\n"
                "  email = user@example.com  \r\nKELVO_SERVER=\"https://test.example/\"\r\n"
                "RESOLVE_ADDRESS_BOOK=FALSE\r\nLONG=" + std::string(300, 'z') + "\r\n[Later]\r\nPROFILE=no\r\n");
  // "[ general ]" counts as the General section despite its case and blanks. The EMAIL under
  // [Other] is ignored, and the blanks around the key and value are trimmed.
  GetSetting(u"EMAIL", value, u"");
  EXPECT_EQ(value, u"user@example.com");
  GetSetting(u"KELVO_SERVER", value, u"");
  // The surrounding quotes are not part of the value.
  EXPECT_EQ(value, u"https://test.example/");
  GetSetting(u"RESOLVE_ADDRESS_BOOK", value, u"TRUE");
  EXPECT_EQ(value, u"FALSE");
  GetSetting(u"PROFILE", value, u"default");
  // PROFILE exists only under [Later], so the section ends at the next header and the default is
  // used.
  EXPECT_EQ(value, u"default");
  GetSetting(u"LONG", value, u"");
  // Values are cut to 259 characters; the file holds 300.
  EXPECT_EQ(value, std::u16string(259, u'z'));

  // A UTF-16 file with its byte-order mark.
  std::string wide = "\xFF\xFE";
  // Adding a zero byte after each ASCII character gives little-endian UTF-16, matching the FF FE
  // mark.
  for (char c : std::string("[General]\nSYNC_MODE=2\n")) wide += c, wide += '\0';
  WriteSettings(wide);
  GetSetting(u"SYNC_MODE", value, u"1");
  // The default passed is "1", so "2" can only have come from the decoded file.
  EXPECT_EQ(value, u"2");
}

}  // namespace
