// Per-user data protection: round trip, refused blobs, the key file's
// permissions and another user's home.
#include "dpapi.h"
#include "winsys.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Exercises sealing and opening against real key files in a temporary folder. Each test gets its
// own root with a home for "alice", and UseHome switches the current user by changing the
// environment, which the code under test reads on each call. Protect and Unprotect wrap the two
// entry points with plain strings and copy the results before freeing them. Tests that look at
// GetLastError do so right after the refused call.
class DataProtection : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/pw-crypt-XXXXXX";
    // mkdtemp replaces the X characters in place, so the pattern has to be a writable array.
    root_ = mkdtemp(pattern);
    UseHome("alice");
  }
  void TearDown() override {
    unsetenv("XDG_DATA_HOME");
    fs::remove_all(root_);
  }
  // Clears XDG_DATA_HOME because it would take precedence and keep the previous user's key in use.
  void UseHome(const std::string& user) {
    std::string home = root_ + "/" + user;
    fs::create_directories(home);
    setenv("HOME", home.c_str(), 1);
    unsetenv("XDG_DATA_HOME");
  }
  static std::vector<BYTE> Protect(const std::string& plain, const char16_t* description = u"User options",
                                   DATA_BLOB* entropy = nullptr) {
    // The cast only satisfies the non-const field; the input bytes are read and not written.
    DATA_BLOB in{static_cast<DWORD>(plain.size()), reinterpret_cast<BYTE*>(const_cast<char*>(plain.data()))};
    DATA_BLOB out{};
    EXPECT_TRUE(CryptProtectData(&in, description, entropy, nullptr, nullptr, 0, &out)) << GetLastError();
    std::vector<BYTE> blob(out.pbData, out.pbData + out.cbData);
    LocalFree(out.pbData);
    return blob;
  }
  // Empty optional on refusal, with the error in lastError.
  static bool Unprotect(std::vector<BYTE> blob, std::string& plain, std::u16string* description = nullptr,
                        DATA_BLOB* entropy = nullptr) {
    DATA_BLOB in{static_cast<DWORD>(blob.size()), blob.data()};
    DATA_BLOB out{};
    LPWSTR desc = nullptr;
    if (!CryptUnprotectData(&in, description ? &desc : nullptr, entropy, nullptr, nullptr, 0, &out)) return false;
    plain.assign(reinterpret_cast<char*>(out.pbData), out.cbData);
    if (description) *description = desc;
    LocalFree(out.pbData);
    LocalFree(desc);
    return true;
  }
  std::string root_;
};

TEST_F(DataProtection, RoundTripWithDescriptionAndPrivateKeyFile) {
  const std::string secret = "password=7300650063007200650074000A\n";
  std::vector<BYTE> blob = Protect(secret, u"User profile settings");
  // The plaintext must not show anywhere in the blob.
  EXPECT_EQ(std::string(blob.begin(), blob.end()).find("password"), std::string::npos);

  std::string plain;
  std::u16string description;
  ASSERT_TRUE(Unprotect(blob, plain, &description));
  EXPECT_EQ(plain, secret);
  EXPECT_EQ(description, u"User profile settings");

  // The same text sealed twice gives different blobs (fresh nonce each time).
  EXPECT_NE(Protect(secret), Protect(secret));

  std::string key = Platform::Crypt::UserKeyPath();
  EXPECT_EQ(key, root_ + "/alice/.local/share/pairwell/protect/user.key");
  struct stat st {};
  ASSERT_EQ(stat(key.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 32);
  ASSERT_EQ(stat(fs::path(key).parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // Empty data and no description work too.
  std::vector<BYTE> empty = Protect("", nullptr);
  ASSERT_TRUE(Unprotect(empty, plain, &description));
  EXPECT_EQ(plain, "");
  // A missing description is stored with length 0 and comes back as an empty text.
  EXPECT_EQ(description, u"");
}

TEST_F(DataProtection, ChangedOrShortenedBlobsAreRefused) {
  std::vector<BYTE> blob = Protect("email=6100\n", u"User options");
  std::string plain;
  // One byte in each region: header, fingerprint, description length and
  // text, nonce, ciphertext, tag.
  for (size_t at : {size_t(0), size_t(4), size_t(9), size_t(17), size_t(21), size_t(20 + 24 + 2),
                    size_t(20 + 24 + 24 + 1), blob.size() - 1}) {
    // The 12-character description takes bytes 20 to 43, the nonce 44 to 67 and the ciphertext
    // starts at 68, so offsets 46 and 69 hit nonce and ciphertext. Flipping byte 17 turns the
    // length 24 into 280, more than the blob holds, and is refused before decryption.
    std::vector<BYTE> bad = blob;
    bad[at] ^= 0x01;
    SetLastError(0);
    EXPECT_FALSE(Unprotect(bad, plain)) << "byte " << at;
    EXPECT_EQ(GetLastError(), NTE_BAD_DATA) << "byte " << at;
  }
  for (size_t keep : {size_t(0), size_t(10), blob.size() - 1}) {
    // Lengths 0 and 10 fall below the 60-byte minimum. One byte short of the full size passes that
    // check and has to fail on the tag.
    EXPECT_FALSE(Unprotect(std::vector<BYTE>(blob.begin(), blob.begin() + keep), plain)) << keep;
  }
  // A description length beyond the blob is refused before any allocation.
  std::vector<BYTE> huge = blob;
  // The length field then reads 0x00FFFFFF, or 16777215, far above the 64 KiB limit.
  huge[16] = huge[17] = huge[18] = 0xFF;
  EXPECT_FALSE(Unprotect(huge, plain));

  // Entropy must match.
  BYTE salt[] = {1, 2, 3};
  DATA_BLOB entropy{3, salt};
  std::vector<BYTE> salted = Protect("x", u"d", &entropy);
  EXPECT_FALSE(Unprotect(salted, plain));
  ASSERT_TRUE(Unprotect(salted, plain, nullptr, &entropy));
  EXPECT_EQ(plain, "x");
}

TEST_F(DataProtection, AnotherUsersHomeCannotOpenTheBlob) {
  std::vector<BYTE> blob = Protect("token=4100\n");
  // Opening the blob as bob makes a key for bob on the way, so the refusal comes from a different
  // key and not from a missing one.
  UseHome("bob");
  std::string plain;
  EXPECT_FALSE(Unprotect(blob, plain));
  EXPECT_EQ(GetLastError(), NTE_BAD_DATA);
  // XDG_DATA_HOME wins over HOME.
  setenv("XDG_DATA_HOME", (root_ + "/alice/.local/share").c_str(), 1);
  ASSERT_TRUE(Unprotect(blob, plain));
  EXPECT_EQ(plain, "token=4100\n");
}

TEST_F(DataProtection, KeyOpenToOthersOrDamagedIsNotUsed) {
  std::vector<BYTE> blob = Protect("a");
  std::string key = Platform::Crypt::UserKeyPath();
  // Readable by others: both opening and sealing must refuse the key, and the output pointer must
  // stay null.
  chmod(key.c_str(), 0644);
  std::string plain;
  EXPECT_FALSE(Unprotect(blob, plain));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  DATA_BLOB in{1, reinterpret_cast<BYTE*>(const_cast<char*>("a"))}, out{};
  EXPECT_FALSE(CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr, 0, &out));
  EXPECT_EQ(out.pbData, nullptr);

  // The mode is put right first, otherwise the permission check would answer before the size check
  // that the truncated file is meant to reach.
  chmod(key.c_str(), 0600);
  truncate(key.c_str(), 16);
  EXPECT_FALSE(Unprotect(blob, plain));
  EXPECT_EQ(GetLastError(), NTE_BAD_KEY_STATE);

  // The key file is still truncated here. ERROR_NOT_SUPPORTED shows that the flag is judged before
  // the key is read.
  EXPECT_FALSE(CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_LOCAL_MACHINE, &out));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_SUPPORTED));
}

TEST_F(DataProtection, FirstUseFromSeveralThreadsMakesOneKey) {
  std::vector<std::vector<BYTE>> blobs(6);
  std::vector<std::thread> threads;
  // The vector has its full size before the threads start and each writes its own element, so no
  // lock is needed.
  for (size_t i = 0; i < blobs.size(); ++i) threads.emplace_back([&, i] { blobs[i] = Protect(std::to_string(i)); });
  for (auto& t : threads) t.join();
  for (size_t i = 0; i < blobs.size(); ++i) {
    std::string plain;
    // Opening each blob with the key now on disk shows that no thread sealed with a key that later
    // lost the race.
    ASSERT_TRUE(Unprotect(blobs[i], plain)) << i;
    EXPECT_EQ(plain, std::to_string(i));
  }
  size_t files = 0;
  for (auto& entry : fs::directory_iterator(fs::path(Platform::Crypt::UserKeyPath()).parent_path())) {
    (void)entry;
    ++files;
  }
  EXPECT_EQ(files, 1u);  // no temporary key left behind
}

}  // namespace
