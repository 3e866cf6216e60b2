// CryptProtectData and CryptUnprotectData on libsodium with a per-user key
// file. Blob layout (all counts little-endian):
//   "PWDP", version 1, three zero bytes
//   8 bytes: fingerprint of the user key
//   4 bytes: description length in bytes, then the description (UTF-16LE)
//   24 bytes: nonce
//   ciphertext with its 16-byte tag
// Everything before the ciphertext and a digest of the entropy are the
// associated data, so none of it can be changed unnoticed.
#include "dpapi.h"
#include "winsys.h"

#include <sodium.h>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace {

// Seals a caller's bytes into a blob under a per-user key and opens such blobs again. Both entry
// points check their arguments, clear the output, load the key from disk and build the same
// associated data: the header as it stands in the blob, then a fixed-size digest of the entropy.
// The key is read afresh on each call and made when its file does not exist; a KeyHolder wipes it
// when the call returns. The key helpers return an error code, 0 for success, which the entry
// points turn into FALSE plus a last error.
constexpr unsigned char kMagic[4] = {'P', 'W', 'D', 'P'};
constexpr size_t kKeyBytes = crypto_aead_xchacha20poly1305_ietf_KEYBYTES;
constexpr size_t kNonceBytes = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
constexpr size_t kTagBytes = crypto_aead_xchacha20poly1305_ietf_ABYTES;
constexpr size_t kFingerprintBytes = 8;
// 8 + 8 + 4 = 20 bytes, so the description starts at byte 20 and its length field sits at byte 16.
// Both entry points compute their offsets from this value.
constexpr size_t kFixedHeader = 8 + kFingerprintBytes + 4;
// Descriptions are short labels; a longer one is not a blob of ours.
constexpr size_t kMaxDescriptionBytes = 64 * 1024;
// The plaintext must stay addressable with a DWORD count.
constexpr size_t kMaxData = 0x7FFFFF00u - kTagBytes;

// sodium_init returns 1 when the library was already initialised, so anything from 0 up counts as
// ready. The outcome is kept: a failed first attempt is not repeated.
bool SodiumReady() {
  static std::once_flag once;
  static bool ok = false;
  std::call_once(once, [] { ok = sodium_init() >= 0; });
  return ok;
}

// A relative or missing HOME falls through to the password database entry of the real user id. An
// empty result means no home was found, and it travels up until LoadUserKey reports
// ERROR_PATH_NOT_FOUND.
std::string HomeDir() {
  const char* home = std::getenv("HOME");
  if (home && *home == '/') return home;
  struct passwd pw {};
  struct passwd* found = nullptr;
  char buffer[4096];
  // pw_dir points into the local buffer; the returned string copies it before the buffer goes out
  // of scope.
  if (getpwuid_r(getuid(), &pw, buffer, sizeof buffer, &found) == 0 && found && pw.pw_dir) return pw.pw_dir;
  return {};
}

std::string DataHome() {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  if (xdg && *xdg == '/') return xdg;
  std::string home = HomeDir();
  return home.empty() ? std::string() : home + "/.local/share";
}

// Creates missing folders with the given mode; existing ones are left alone.
bool MakeFolders(const std::string& path, mode_t mode) {
  // For "/a/b" the first pass makes "/a" and the second, where find returns npos, makes "/a/b" and
  // ends the loop. EEXIST counts as success, so another process making the same folder at the same
  // time does no harm. On failure errno is left for LoadUserKey to report.
  std::string partial;
  size_t pos = 0;
  while (pos != std::string::npos) {
    pos = path.find('/', pos + 1);
    partial = path.substr(0, pos);
    if (partial.empty()) continue;
    if (mkdir(partial.c_str(), mode) != 0 && errno != EEXIST) return false;
  }
  return true;
}

// The folder that holds the key must be the user's own and closed to others.
DWORD CheckKeyFolder(const std::string& folder) {
  struct stat st {};
  // lstat does not follow a symbolic link, so a link in place of the folder fails the directory
  // test. A folder of the user's own with group or other bits set is not refused but tightened to
  // 0700.
  if (lstat(folder.c_str(), &st) != 0) return static_cast<DWORD>(errno);
  if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid()) return ERROR_ACCESS_DENIED;
  if ((st.st_mode & 077) != 0 && chmod(folder.c_str(), 0700) != 0) return ERROR_ACCESS_DENIED;
  return 0;
}

// Fills key with 32 bytes and returns 0, or returns an error with key zeroed. LoadUserKey relies
// on ENOENT coming back unchanged, since that code alone makes it create a key.
DWORD ReadKey(const std::string& path, unsigned char* key) {
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return static_cast<DWORD>(errno);
  struct stat st {};
  DWORD result = 0;
  // The checks look at the opened descriptor, not the path, so they describe the very file that is
  // then read, even if the name is pointed elsewhere meanwhile.
  if (fstat(fd, &st) != 0) {
    result = static_cast<DWORD>(errno);
  } else if (!S_ISREG(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 077) != 0) {
    // A key that others could have read is no longer the user's secret.
    result = ERROR_ACCESS_DENIED;
  } else if (st.st_size != static_cast<off_t>(kKeyBytes)) {
    result = NTE_BAD_KEY_STATE;
  } else {
    size_t got = 0;
    // read may deliver fewer bytes than asked, hence the loop. End of file before 32 bytes is
    // treated like a key of the wrong size.
    while (got < kKeyBytes) {
      ssize_t n = read(fd, key + got, kKeyBytes - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        result = NTE_BAD_KEY_STATE;
        break;
      }
      got += static_cast<size_t>(n);
    }
  }
  close(fd);
  if (result != 0) sodium_memzero(key, kKeyBytes);
  return result;
}

// Writes a fresh random key beside the final name and links it into place,
// so two processes starting at once end up with the same key.
DWORD CreateKey(const std::string& folder, const std::string& path) {
  // The temporary file must be in the key's own folder because a hard link cannot cross file
  // systems.
  std::string temp = folder + "/.user.key.XXXXXX";
  std::vector<char> name(temp.begin(), temp.end());
  name.push_back('\0');
  int fd = mkstemp(name.data());
  if (fd < 0) return static_cast<DWORD>(errno);
  fchmod(fd, 0600);
  unsigned char key[kKeyBytes];
  randombytes_buf(key, sizeof key);
  size_t done = 0;
  DWORD result = 0;
  while (done < sizeof key) {
    ssize_t n = write(fd, key + done, sizeof key - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      result = static_cast<DWORD>(n < 0 ? errno : EIO);
      break;
    }
    done += static_cast<size_t>(n);
  }
  sodium_memzero(key, sizeof key);
  // The contents are flushed before the final name exists, so that name is not given to a key
  // whose write has failed.
  if (result == 0 && fsync(fd) != 0) result = static_cast<DWORD>(errno);
  close(fd);
  // Unlike rename, link refuses to replace an existing file. EEXIST means someone else's key came
  // first; it stays, and this one is discarded.
  if (result == 0 && link(name.data(), path.c_str()) != 0 && errno != EEXIST) result = static_cast<DWORD>(errno);
  // Removes just the temporary name. After a successful link the file lives on under the final
  // one.
  unlink(name.data());
  return result;
}

// Folder first, then the key: reading is tried before creating, and any error but ENOENT is
// returned, so a damaged or refused key file is not replaced by a new one.
DWORD LoadUserKey(unsigned char* key) {
  std::string path = Platform::Crypt::UserKeyPath();
  if (path.empty()) return ERROR_PATH_NOT_FOUND;
  std::string folder = path.substr(0, path.rfind('/'));
  if (!MakeFolders(folder, 0700)) return static_cast<DWORD>(errno);
  if (DWORD rc = CheckKeyFolder(folder)) return rc;
  DWORD rc = ReadKey(path, key);
  if (rc != ENOENT) return rc;
  if ((rc = CreateKey(folder, path)) != 0) return rc;
  // Reads the file back instead of using the bytes just generated, because the key in place may be
  // the one another process linked first.
  return ReadKey(path, key);
}

// A keyed hash of a fixed label names the key without disclosing it. Opening a blob does not
// compare it separately; it counts as part of the authenticated header.
void Fingerprint(const unsigned char* key, unsigned char* out) {
  static const unsigned char kLabel[] = "pairwell key fingerprint";
  crypto_generichash(out, kFingerprintBytes, kLabel, sizeof kLabel - 1, key, kKeyBytes);
}

// Hashing brings entropy of any length to one fixed size. A null pointer and a zero-length blob
// give the same digest, so either opens what the other sealed.
void EntropyDigest(const DATA_BLOB* entropy, unsigned char* out) {
  if (!entropy || entropy->cbData == 0) {
    std::memset(out, 0, crypto_generichash_BYTES);
    return;
  }
  crypto_generichash(out, crypto_generichash_BYTES, entropy->pbData, entropy->cbData, nullptr, 0);
}

// Lowest byte first whatever the machine's own order: 24 is stored as 18 00 00 00 in hexadecimal,
// and GetU32 reverses it.
void PutU32(unsigned char* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}
uint32_t GetU32(const unsigned char* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

BOOL Fail(DWORD code) {
  SetLastError(code);
  return FALSE;
}

// The destructor wipes the key on every way out of the entry points, early failures included.
struct KeyHolder {
  unsigned char key[kKeyBytes];
  ~KeyHolder() { sodium_memzero(key, sizeof key); }
};

}  // namespace

namespace Platform::Crypt {
std::string UserKeyPath() {
  std::string data = DataHome();
  return data.empty() ? std::string() : data + "/pairwell/protect/user.key";
}
}  // namespace Platform::Crypt

BOOL CryptProtectData(DATA_BLOB* in, LPCWSTR description, DATA_BLOB* entropy, void*, CRYPTPROTECT_PROMPTSTRUCT*,
                      DWORD flags, DATA_BLOB* out) {
  if (!in || !out || (in->cbData && !in->pbData) || (entropy && entropy->cbData && !entropy->pbData))
    return Fail(ERROR_INVALID_PARAMETER);
  // Cleared before the remaining checks, so a later failure leaves the caller with a null pointer
  // and not a stale one.
  out->cbData = 0;
  out->pbData = nullptr;
  if (flags & CRYPTPROTECT_LOCAL_MACHINE) return Fail(ERROR_NOT_SUPPORTED);
  if (in->cbData > kMaxData) return Fail(ERROR_INVALID_PARAMETER);
  if (!SodiumReady()) return Fail(NTE_BAD_KEY_STATE);

  size_t descChars = 0;
  if (description)
    while (description[descChars]) ++descChars;
  size_t descBytes = descChars * 2;
  if (descBytes > kMaxDescriptionBytes) return Fail(ERROR_INVALID_PARAMETER);

  KeyHolder k;
  if (DWORD rc = LoadUserKey(k.key)) return Fail(rc);

  // With the description "User options" (12 characters, 24 bytes) and 5 data bytes, the header
  // takes 20 + 24 + 24 = 68 bytes and the blob 68 + 5 + 16 = 89.
  size_t headerBytes = kFixedHeader + descBytes + kNonceBytes;
  size_t total = headerBytes + in->cbData + kTagBytes;
  auto* blob = static_cast<unsigned char*>(std::malloc(total));
  if (!blob) return Fail(ERROR_NOT_ENOUGH_MEMORY);
  std::memcpy(blob, kMagic, 4);
  blob[4] = 1;
  blob[5] = blob[6] = blob[7] = 0;
  Fingerprint(k.key, blob + 8);
  PutU32(blob + 8 + kFingerprintBytes, static_cast<uint32_t>(descBytes));
  unsigned char* p = blob + kFixedHeader;
  for (size_t i = 0; i < descChars; ++i) {
    *p++ = static_cast<unsigned char>(description[i] & 0xFF);
    *p++ = static_cast<unsigned char>(description[i] >> 8);
  }
  // After the description loop p stands exactly at the nonce field. The nonce must be fresh for
  // each blob, since the user's key is the same for all of them.
  randombytes_buf(p, kNonceBytes);
  const unsigned char* nonce = p;

  // Copied only once the header is complete, nonce included. CryptUnprotectData takes the same
  // range from the blob, so both sides must keep this order.
  std::vector<unsigned char> ad(blob, blob + headerBytes);
  unsigned char digest[crypto_generichash_BYTES];
  EntropyDigest(entropy, digest);
  ad.insert(ad.end(), digest, digest + sizeof digest);

  unsigned long long written = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(blob + headerBytes, &written, in->pbData, in->cbData, ad.data(),
                                             ad.size(), nullptr, nonce, k.key);
  out->cbData = static_cast<DWORD>(headerBytes + written);
  out->pbData = blob;
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

BOOL CryptUnprotectData(DATA_BLOB* in, LPWSTR* description, DATA_BLOB* entropy, void*, CRYPTPROTECT_PROMPTSTRUCT*,
                        DWORD, DATA_BLOB* out) {
  if (description) *description = nullptr;
  if (!in || !out || (in->cbData && !in->pbData) || (entropy && entropy->cbData && !entropy->pbData))
    return Fail(ERROR_INVALID_PARAMETER);
  out->cbData = 0;
  out->pbData = nullptr;
  if (!SodiumReady()) return Fail(NTE_BAD_KEY_STATE);

  const unsigned char* blob = in->pbData;
  size_t size = in->cbData;
  // The smallest blob is 20 + 24 + 16 = 60 bytes. The size is tested first, so an empty input with
  // a null pointer is refused before anything is read through it.
  if (size < kFixedHeader + kNonceBytes + kTagBytes || std::memcmp(blob, kMagic, 4) != 0 || blob[4] != 1)
    return Fail(NTE_BAD_DATA);
  size_t descBytes = GetU32(blob + 8 + kFingerprintBytes);
  // The subtraction cannot wrap, because at least 60 bytes were established above. What passes
  // leaves room for the nonce and the tag after the description.
  if (descBytes > kMaxDescriptionBytes || descBytes % 2 != 0 ||
      descBytes > size - kFixedHeader - kNonceBytes - kTagBytes)
    return Fail(NTE_BAD_DATA);
  size_t headerBytes = kFixedHeader + descBytes + kNonceBytes;

  // Loaded after the format checks, so input that is plainly no blob is refused without reading or
  // creating a key file.
  KeyHolder k;
  if (DWORD rc = LoadUserKey(k.key)) return Fail(rc);

  std::vector<unsigned char> ad(blob, blob + headerBytes);
  unsigned char digest[crypto_generichash_BYTES];
  EntropyDigest(entropy, digest);
  ad.insert(ad.end(), digest, digest + sizeof digest);

  size_t cipherBytes = size - headerBytes;
  // The extra byte keeps the request above zero when the plaintext is empty, as malloc(0) may
  // return null and would look like a lack of memory.
  auto* plain = static_cast<unsigned char*>(std::malloc(cipherBytes - kTagBytes + 1));
  if (!plain) return Fail(ERROR_NOT_ENOUGH_MEMORY);
  unsigned long long plainBytes = 0;
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(plain, &plainBytes, nullptr, blob + headerBytes, cipherBytes,
                                                 ad.data(), ad.size(), blob + headerBytes - kNonceBytes,
                                                 k.key) != 0) {
    std::free(plain);
    return Fail(NTE_BAD_DATA);
  }
  if (description) {
    // Runs only after the tag was verified, so the text handed out is authenticated. A blob sealed
    // without a description yields an empty text, not a null pointer.
    auto* text = static_cast<WCHAR*>(std::malloc(descBytes + 2));
    if (!text) {
      sodium_memzero(plain, plainBytes);
      std::free(plain);
      return Fail(ERROR_NOT_ENOUGH_MEMORY);
    }
    const unsigned char* d = blob + kFixedHeader;
    for (size_t i = 0; i < descBytes / 2; ++i) text[i] = static_cast<WCHAR>(d[2 * i] | (d[2 * i + 1] << 8));
    text[descBytes / 2] = 0;
    *description = text;
  }
  out->cbData = static_cast<DWORD>(plainBytes);
  out->pbData = plain;
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}
