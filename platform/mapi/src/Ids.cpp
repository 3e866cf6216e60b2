// Entry ids of stores and their objects, random ids, and the time stamps
// the layer writes.
#include "Internal.h"

#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>

namespace pwmapi {

// Builds and parses the binary entry ids of stores and objects, and supplies time stamps in
// 100-nanosecond units, random bytes and hex text. Builders and parsers share fixed layouts, so a
// change to one side needs the same change in the other.
int64_t NowFileTime() {
  auto t = Platform::Now();
  int64_t us = std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
  return us * 10 + 116444736000000000LL;
}

// The layer's own provider id, used in store entry ids.
const BYTE kProviderUid[16] = {0x50, 0x57, 0x4D, 0x41, 0x50, 0x49, 0x53, 0x54,
                               0x4F, 0x52, 0x45, 0x00, 0x00, 0x00, 0x00, 0x01};

std::string ObjectEntryId(const std::string& storeUid, int64_t id) {
  std::string e(4, '\0');
  e += storeUid;
  PutU64(e, (uint64_t)id);
  return e;
}
std::string StoreEntryId(const std::string& storeUid) {
  std::string e(4, '\0');
  e.append((const char*)kProviderUid, 16);
  e += storeUid;
  return e;
}
bool ParseObjectEntryId(ULONG cb, const void* eid, std::string& storeUid, int64_t& id) {
  // 4 flag bytes, 16 of store id and 8 of object id make 28. A store's entry id has 36, so neither
  // parser accepts the other's kind.
  if (!eid || cb != 28) return false;
  const char* p = (const char*)eid;
  storeUid.assign(p + 4, 16);
  std::string tail(p + 20, 8);
  Reader r{tail};
  id = (int64_t)r.U64();
  // Zero and values with the top bit set are refused, though both outputs have been written by
  // then.
  return id > 0;
}
bool ParseStoreEntryId(ULONG cb, const void* eid, std::string& storeUid) {
  if (!eid || cb != 36) return false;
  const char* p = (const char*)eid;
  if (std::memcmp(p + 4, kProviderUid, 16) != 0) return false;
  storeUid.assign(p + 20, 16);
  return true;
}
std::string RandomBytes(size_t n) {
  std::string s(n, '\0');
  std::ifstream f("/dev/urandom", std::ios::binary);
  f.read(&s[0], (std::streamsize)n);
  // A failed open and a short read both end here, and the whole string is filled anew.
  if (!f) {
    uint64_t x = (uint64_t)std::chrono::steady_clock::now().time_since_epoch().count() ^ (uint64_t)getpid();
    for (auto& c : s) { x = x * 6364136223846793005ull + 1442695040888963407ull; c = (char)(x >> 56); }
  }
  return s;
}
std::string HexOf(const std::string& bytes) {
  static const char* d = "0123456789ABCDEF";
  std::string out;
  // The unsigned type keeps bytes from 0x80 up from giving a negative index; 0x4F becomes "4F".
  for (unsigned char c : bytes) { out.push_back(d[c >> 4]); out.push_back(d[c & 15]); }
  return out;
}

}  // namespace pwmapi
