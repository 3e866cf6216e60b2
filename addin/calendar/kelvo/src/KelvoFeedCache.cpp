/*
 * Stores a calendar feed on disk, compressed and protected through DPAPI, and keeps the time of
 * the last full fetch in the registry. Writing compresses first and protects second, because
 * protected bytes hardly compress; reading undoes the steps in reverse. The two records are
 * independent: writing the feed does not touch the time, so a caller that wants both current has
 * to make both calls. Failures come back as false or null, except that writing the time reports
 * nothing.
 */
#include "KelvoFeedCache.h"

#include "HttpSender.h"
#include "Streams.h"
#include "StringUtils.h"
#include "dpapi.h"
#include "winsys.h"

#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

namespace calendar_tidelink_addin {

namespace {

const char kRegistryKey[] = "Software\\Kelvane\\Tidewell";
const char kLastFullFetchValue[] = "LastFullFetchTime";
// A cached feed larger than this is not ours to read (the service sends at
// most 25000 entries); reading stops there and the cache counts as unusable.
constexpr size_t kMaxCacheBytes = size_t(256) << 20;

// Appends to bytes and may leave part of the file there when it returns false, so the content
// counts only on true.
bool ReadWholeFile(const std::string& path, std::string& bytes) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return false;
  char piece[8192];
  size_t n;
  bool ok = true;
  while ((n = std::fread(piece, 1, sizeof piece, f)) > 0) {
    if (bytes.size() + n > kMaxCacheBytes) {
      ok = false;
      break;
    }
    bytes.append(piece, n);
  }
  if (std::ferror(f)) ok = false;
  std::fclose(f);
  return ok;
}

// Temporary file in the same folder, flushed, renamed over the old one.
bool ReplaceFile(const std::string& path, const BYTE* data, size_t size) {
  std::string tmp = path + ".XXXXXX";
  int fd = mkstemp(tmp.data());
  if (fd < 0) return false;
  // write may take fewer bytes than asked, so the loop goes on from where the last call stopped.
  size_t done = 0;
  while (done < size) {
    ssize_t w = ::write(fd, data + done, size - done);
    if (w <= 0) break;
    done += size_t(w);
  }
  // The data must be on disk before the rename; otherwise a crash could leave the final name on an
  // incomplete file.
  bool ok = done == size && fsync(fd) == 0;
  // close stands first in the expression so that the descriptor is released even when ok is
  // already false.
  ok = ::close(fd) == 0 && ok;
  if (ok) ok = std::rename(tmp.c_str(), path.c_str()) == 0;
  if (!ok) ::unlink(tmp.c_str());
  return ok;
}

}  // namespace

std::string FeedCachePath(const std::string& folder, const std::u16string& email, const std::u16string& calendarId) {
  return folder + "/" + Md5HexOfText(email + u":" + calendarId) + ".FEED";
}

// An empty feed counts as failure. feedBytes is appended to, so it should come in empty, and its
// content is to be ignored on false.
bool ReadFeedCache(const std::string& path, std::string& feedBytes) {
  std::string protectedBytes;
  if (!ReadWholeFile(path, protectedBytes)) return false;
  DATA_BLOB in{DWORD(protectedBytes.size()), reinterpret_cast<BYTE*>(protectedBytes.data())};
  DATA_BLOB out{0, nullptr};
  if (!CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, 0, &out)) return false;
  ByteArrayReadStream source(out.pbData, out.cbData);
  bool ok = true;
  {
    GZipReadStream gzip(&source);
    char piece[8192];
    for (;;) {
      ULONG read = 0;
      HRESULT hr = gzip.Read(piece, sizeof piece, &read);
      if (hr != S_OK) {
        ok = false;
        break;
      }
      if (read == 0) break;
      // The limit is checked again here because a small compressed file can unpack to far more
      // than its own size.
      if (feedBytes.size() + read > kMaxCacheBytes) {
        ok = false;
        break;
      }
      feedBytes.append(piece, read);
    }
  }
  LocalFree(out.pbData);
  return ok && !feedBytes.empty();
}

bool WriteFeedCache(const std::string& path, const std::string& feedBytes) {
  // The inner block ends the gzip stream before the buffer's bytes are taken.
  ByteArrayWriteStream buffer;
  {
    GZipWriteStream gzip(&buffer);
    ULONG written = 0;
    if (gzip.Write(feedBytes.data(), ULONG(feedBytes.size()), &written) != S_OK) return false;
    if (gzip.Commit(0) != S_OK) return false;
  }
  std::string compressed = buffer.TakeBytes();
  DATA_BLOB in{DWORD(compressed.size()), reinterpret_cast<BYTE*>(compressed.data())};
  DATA_BLOB out{0, nullptr};
  if (!CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr, 0, &out)) return false;
  bool ok = ReplaceFile(path, out.pbData, out.cbData);
  LocalFree(out.pbData);
  return ok;
}

std::unique_ptr<DateTime> ReadLastFullFetchTime() {
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_CURRENT_USER, kRegistryKey, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) return nullptr;
  SYSTEMTIME local{};
  DWORD type = 0, size = sizeof local;
  LONG rc = RegQueryValueExA(key, kLastFullFetchValue, nullptr, &type, reinterpret_cast<BYTE*>(&local), &size);
  RegCloseKey(key);
  // A value of another type or length is treated like a missing one, so the caller sees no last
  // fetch.
  if (rc != ERROR_SUCCESS || type != REG_BINARY || size != sizeof local) return nullptr;
  // The registry holds local time, as WriteLastFullFetchTime puts it there; the conversion to UTC
  // happens only on reading.
  return DateTime::LocalToUtc(local, false);
}

void WriteLastFullFetchTime() {
  SYSTEMTIME local;
  GetLocalTime(&local);
  HKEY key = nullptr;
  if (RegCreateKeyExA(HKEY_CURRENT_USER, kRegistryKey, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr,
                      &key, nullptr) != ERROR_SUCCESS)
    return;
  RegSetValueExA(key, kLastFullFetchValue, 0, REG_BINARY, reinterpret_cast<const BYTE*>(&local), sizeof local);
  RegCloseKey(key);
}

// Trailing slashes are dropped first: a path of "/feeds/abc/" gives "abc", and a path of slashes
// alone gives an empty string, as does text that does not parse.
std::u16string GetLastPathSegment(const std::u16string& text) {
  Url url;
  if (!Url::Parse(text, url)) return std::u16string();
  std::u16string path = url.path;
  while (!path.empty() && path.back() == u'/') path.pop_back();
  size_t slash = path.rfind(u'/');
  return slash == std::u16string::npos ? path : path.substr(slash + 1);
}

}  // namespace calendar_tidelink_addin
