/*
 * Makes, prints, parses, orders and stores 16-byte GUIDs. The default constructor fills the value
 * with random bytes and then stamps the version and variant bits; the NullTag constructor gives
 * all zeros. ToString writes the braced upper-case form, and FromString takes that form with or
 * without braces. Serialize writes an integer item followed by the raw bytes, which is the layout
 * VmMemoryArchive::ReadGuid expects.
 */
#include "VmGuid.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>

#include "VmMemoryArchive.h"

namespace {

void FillRandom(void* out, size_t n) {
  unsigned char* p = static_cast<unsigned char*>(out);
  size_t done = 0;
  while (done < n) {
    // getrandom may return fewer bytes than asked or be interrupted by a signal, so the loop
    // resumes at done; any other error lets random_device supply the rest.
    ssize_t r = ::getrandom(p + done, n - done, 0);
    if (r > 0) {
      done += static_cast<size_t>(r);
    } else if (r < 0 && errno != EINTR) {
      std::random_device rd;
      while (done < n) p[done++] = static_cast<unsigned char>(rd());
    }
  }
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// A random (version 4) GUID, as the platform's GUID generator makes them.
VmGuid::VmGuid() {
  FillRandom(&m_guid, sizeof(m_guid));
  // Keeps the low 12 bits and sets the top digit to 4, so 0xABCD becomes 0x4BCD.
  m_guid.Data3 = static_cast<uint16_t>((m_guid.Data3 & 0x0FFF) | 0x4000);
  // The top two bits become 10: 0xFF turns into 0xBF.
  m_guid.Data4[0] = static_cast<uint8_t>((m_guid.Data4[0] & 0x3F) | 0x80);
}

VmGuid::VmGuid(NullTag) { std::memset(&m_guid, 0, sizeof(m_guid)); }

std::string VmGuid::ToString() const {
  char buf[40];
  std::snprintf(buf, sizeof(buf), "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", m_guid.Data1, m_guid.Data2,
                m_guid.Data3, m_guid.Data4[0], m_guid.Data4[1], m_guid.Data4[2], m_guid.Data4[3], m_guid.Data4[4],
                m_guid.Data4[5], m_guid.Data4[6], m_guid.Data4[7]);
  return buf;
}

bool VmGuid::FromString(const std::string& text) {
  std::string t = text;
  if (t.size() == 38 && t.front() == '{' && t.back() == '}') t = t.substr(1, 36);
  // The length is tested first, so the four fixed indexes are in range.
  if (t.size() != 36 || t[8] != '-' || t[13] != '-' || t[18] != '-' || t[23] != '-') return false;
  std::string hex;
  for (size_t i = 0; i < t.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) continue;
    if (HexValue(t[i]) < 0) return false;
    hex.push_back(t[i]);
  }
  // hex holds exactly 32 checked digits by now, so HexValue cannot return -1 here.
  auto num = [&](size_t pos, size_t len) {
    uint32_t v = 0;
    for (size_t i = 0; i < len; ++i) v = (v << 4) | static_cast<uint32_t>(HexValue(hex[pos + i]));
    return v;
  };
  GUID g;
  g.Data1 = num(0, 8);
  g.Data2 = static_cast<uint16_t>(num(8, 4));
  g.Data3 = static_cast<uint16_t>(num(12, 4));
  for (size_t i = 0; i < 8; ++i) g.Data4[i] = static_cast<uint8_t>(num(16 + 2 * i, 2));
  // Assigned only once the whole text has parsed; a refused text leaves the old value.
  m_guid = g;
  return true;
}

bool VmGuid::IsNull() const {
  static const GUID zero = {};
  return IsEqualGUID(m_guid, zero);
}

void VmGuid::Serialize(VmMemoryArchive& ar) const {
  ar.WriteInt(1);
  ar.WriteRaw(&m_guid, sizeof(m_guid));
}

void VmGuid::Deserialize(VmMemoryArchive& ar) { ar.ReadGuid(*this); }

// Compares bytes as they lie in memory, which gives a stable order but not a numeric one: on a
// little-endian machine Data1 0x100 sorts before Data1 1.
bool operator<(const VmGuid& a, const VmGuid& b) { return std::memcmp(&a.m_guid, &b.m_guid, sizeof(GUID)) < 0; }
