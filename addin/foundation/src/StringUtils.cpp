/*
 * Collects helpers for splitting, trimming, number and hex conversion, UTF-8 and UTF-16 exchange,
 * key=value text, MD5 digests, bit-packed text encoding and registry keys. Narrow and wide
 * overloads share templates, so both follow the same rules. The parsers are mostly lenient: they
 * clamp, skip or substitute instead of reporting an error. The registry functions convert wide
 * names to UTF-8 for the narrow system calls.
 */
#include "StringUtils.h"

#include "Md5.h"
#include "textconv.h"
#include "winsys.h"

#include <algorithm>
#include <climits>
#include <cstdio>

namespace {

// The separators are a set of single characters, not one string. Empty pieces are dropped: "a,,b,"
// gives a and b, so a caller that cares about empty fields must check the text itself.
template <typename S>
std::vector<S> SplitAny(const S& text, const S& separators) {
  std::vector<S> pieces;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find_first_of(separators, pos);
    if (end == S::npos) end = text.size();
    if (end > pos) pieces.push_back(text.substr(pos, end - pos));
    pos = end + 1;
  }
  return pieces;
}

bool IsSpace16(char16_t c) { return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n' || c == u'\v' || c == u'\f'; }

// Line breaks and tabs vanish everywhere, but spaces only at the ends: a, tab, b equals "ab" and
// not "a b".
std::u16string StripLayout(const std::u16string& s) {
  std::u16string out;
  for (char16_t c : s)
    if (c != u'\r' && c != u'\n' && c != u'\t') out += c;
  size_t b = 0, e = out.size();
  while (b < e && IsSpace16(out[b])) ++b;
  while (e > b && IsSpace16(out[e - 1])) --e;
  return out.substr(b, e - b);
}

// One radix converter for both decimal forms.
std::u16string RadixToString(unsigned long long magnitude, bool negative, unsigned radix) {
  static const char16_t digits[] = u"0123456789abcdefghijklmnopqrstuvwxyz";
  // Room for 64 binary digits, the longest case. Digits come out lowest first and are reversed
  // below; the do loop makes zero print as 0.
  char16_t buf[72];
  int n = 0;
  do {
    buf[n++] = digits[magnitude % radix];
    magnitude /= radix;
  } while (magnitude);
  std::u16string out;
  if (negative) out += u'-';
  while (n) out += buf[--n];
  return out;
}

// Reads the number at the front and ignores what follows: " -12abc" gives -12, and text without
// digits gives 0.
template <typename S>
int ParseIntImpl(const S& text) {
  size_t i = 0;
  while (i < text.size() && text[i] == ' ') ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  // Accumulate in a wider type and clamp: an overlong number must not wrap.
  long long value = 0;
  // The negative side reaches one further, to 2147483648, so INT_MIN itself can be read.
  const long long limit = negative ? -(long long)INT_MIN : INT_MAX;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    value = value * 10 + (text[i] - '0');
    if (value > limit) value = limit;
  }
  return int(negative ? -value : value);
}

std::string TrimNarrow(const std::string& s) {
  const char* ws = " \t\r\n\v\f";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string::npos) return std::string();
  size_t e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

int HexNibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::vector<std::u16string> SplitString(const std::u16string& text, const std::u16string& separators) {
  return SplitAny(text, separators);
}

std::vector<std::string> SplitString(const std::string& text, const std::string& separators) {
  return SplitAny(text, separators);
}

bool StartsWith(const std::u16string& text, const std::u16string& prefix) {
  return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

bool EqualIgnoringLayout(const std::u16string& a, const std::u16string& b) { return StripLayout(a) == StripLayout(b); }

std::string ToUtf8(const std::u16string& text) {
  // Stops at the first NUL; without one, find returns the largest size_t and min falls back to the
  // full length.
  return Platform::Utf16ToUtf8(text.data(), std::min(text.find(u'\0'), text.size()));
}

std::u16string FromUtf8(const std::string& narrow) { return Platform::Utf8ToUtf16(narrow); }

std::u16string IntToString(int value) {
  // Widened first, because the negative of INT_MIN doesn't fit an int.
  long long v = value;
  return RadixToString(static_cast<unsigned long long>(v < 0 ? -v : v), v < 0, 10);
}

std::u16string UIntToString(unsigned int value) { return RadixToString(value, false, 10); }

int ParseInt(const std::u16string& text) { return ParseIntImpl(text); }
int ParseInt(const std::string& text) { return ParseIntImpl(text); }

std::string BytesToHex(const void* bytes, size_t count) {
  static const char digits[] = "0123456789ABCDEF";
  const BYTE* p = static_cast<const BYTE*>(bytes);
  std::string out;
  out.reserve(count * 2);
  for (size_t i = 0; i < count; ++i) {
    out += digits[p[i] >> 4];
    out += digits[p[i] & 15];
  }
  return out;
}

// Works on pairs, so a single digit left at the end is dropped.
std::vector<BYTE> HexToBytes(const std::string& hex) {
  // A character that is not a hex digit counts as 0; our own files never hold one.
  std::vector<BYTE> out(hex.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) {
    int hi = HexNibble(hex[2 * i]), lo = HexNibble(hex[2 * i + 1]);
    out[i] = BYTE(((hi < 0 ? 0 : hi) << 4) | (lo < 0 ? 0 : lo));
  }
  return out;
}

// Writes each UTF-16 unit low byte first, so "a" gives 6100, the order HexToText expects.
std::string TextToHex(const std::u16string& text) {
  std::vector<BYTE> bytes;
  bytes.reserve(text.size() * 2);
  for (char16_t c : text) {
    bytes.push_back(BYTE(c & 0xFF));
    bytes.push_back(BYTE(c >> 8));
  }
  return BytesToHex(bytes.data(), bytes.size());
}

std::u16string HexToText(const std::string& hex) {
  std::vector<BYTE> bytes = HexToBytes(hex);
  std::u16string out;
  // A last odd byte is read as a character with a zero high byte (610 gives a).
  for (size_t i = 0; i < bytes.size(); i += 2) {
    char16_t c = char16_t(bytes[i] | (i + 1 < bytes.size() ? bytes[i + 1] << 8 : 0));
    if (c == 0) break;
    out += c;
  }
  return out;
}

// Nothing is escaped: a line feed in a key or value, or an equals sign in a key, would not survive
// ParseKeyValues.
std::string SerializeKeyValues(const std::map<std::string, std::string>& values) {
  std::string out;
  for (const auto& [key, value] : values) out += key + "=" + value + "\n";
  return out;
}

// Splits at the first equals sign, so a=b=c gives the value b=c. Entries already in the map are
// kept as well.
void ParseKeyValues(const std::string& text, std::map<std::string, std::string>& out) {
  for (const std::string& line : SplitString(text, std::string("\n"))) {
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    out.emplace(TrimNarrow(line.substr(0, eq)), TrimNarrow(line.substr(eq + 1)));  // first one wins
  }
}

std::string Md5HexOfText(const std::u16string& text) {
  std::string utf8 = ToUtf8(text);
  uint8_t digest[16];
  Md5Digest(utf8.data(), utf8.size(), digest);
  return BytesToHex(digest, 16);
}

// ---------------------------------------------------------------- base-32

StringEncoder::StringEncoder(const std::string& alphabet) : alphabet_(alphabet), bitsPerSymbol_(0), mask_(0) {
  // The alphabet's size must be a power of two: 32 symbols give mask 31 and five bits each. An
  // empty alphabet gives zero bits, for which Encode and Decode return nothing.
  mask_ = alphabet_.empty() ? 0 : unsigned(alphabet_.size() - 1);
  for (unsigned m = mask_; m; m >>= 1)
    if (m & 1) ++bitsPerSymbol_;
}

std::string StringEncoder::Encode(const std::string& bytes) const {
  return Encode(std::vector<BYTE>(bytes.begin(), bytes.end()));
}

// Uses the accumulator as a queue of held bits, refilled a byte at a time. With the base-32
// alphabet, byte FF emits 31 (v), leaving three one bits that are padded to 28 (s).
std::string StringEncoder::Encode(const std::vector<BYTE>& bytes) const {
  std::string out;
  if (bytes.empty() || bitsPerSymbol_ == 0) return out;
  unsigned long acc = bytes[0];
  unsigned held = 8;
  size_t next = 1;
  for (;;) {
    if (held == 0 && next >= bytes.size()) break;
    if (held < bitsPerSymbol_) {
      if (next < bytes.size()) {
        acc = (acc << 8) | bytes[next++];
        held += 8;
      } else {
        // Fills the last symbol with zero bits on the right; no padding characters are added.
        acc <<= (bitsPerSymbol_ - held);
        held = bitsPerSymbol_;
      }
    }
    out += alphabet_[(acc >> (held - bitsPerSymbol_)) & mask_];
    held -= bitsPerSymbol_;
    acc &= (1ul << held) - 1;  // keep only the bits not yet emitted
  }
  return out;
}

// One character outside the alphabet empties the whole result. Fewer than eight bits left at the
// end are dropped as Encode's padding: vs gives FF again and two spare bits.
std::vector<BYTE> StringEncoder::Decode(const std::string& text) const {
  std::vector<BYTE> out;
  if (bitsPerSymbol_ == 0) return out;
  unsigned long acc = 0;
  unsigned held = 0;
  for (char c : text) {
    size_t index = alphabet_.find(c);
    if (index == std::string::npos) return {};
    acc = (acc << bitsPerSymbol_) | index;
    held += bitsPerSymbol_;
    if (held >= 8) {
      out.push_back(BYTE(acc >> (held - 8)));
      held -= 8;
      acc &= (1ul << held) - 1;
    }
  }
  return out;
}

Base32Encoder::Base32Encoder() : StringEncoder("0123456789abcdefghijklmnopqrstuv") {}

// ---------------------------------------------------------------- registry

bool SetRegistryDefaultValue(HKEY root, const std::u16string& keyPath, const std::u16string& subKeyName,
                             const std::u16string& value) {
  std::u16string path = keyPath;
  if (!subKeyName.empty()) path += u"\\" + subKeyName;
  HKEY key = nullptr;
  if (RegCreateKeyExA(root, ToUtf8(path).c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, &key,
                      nullptr) != ERROR_SUCCESS)
    return false;
  // An empty value still creates the key but leaves its default value untouched. The size passed
  // below includes the closing NUL, as REG_SZ requires.
  if (!value.empty()) {
    std::string narrow = ToUtf8(value);
    RegSetValueExA(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(narrow.c_str()), DWORD(narrow.size() + 1));
  }
  RegCloseKey(key);
  return true;
}

// Removes the sub keys first, because RegDeleteKeyA refuses a key that still has any. The first
// failure stops the work and is returned, with earlier deletions left done.
LONG DeleteRegistryTree(HKEY root, const std::u16string& subKeyName) {
  std::string narrow = ToUtf8(subKeyName);
  HKEY key = nullptr;
  LONG rc = RegOpenKeyExA(root, narrow.c_str(), 0, KEY_ALL_ACCESS, &key);
  if (rc != ERROR_SUCCESS) return rc;
  for (;;) {
    char name[257 * 4];  // 256 characters, UTF-8
    DWORD size = sizeof(name);
    // Always asks for index 0: each pass deletes that sub key and the next one moves into its
    // place, so counting up would skip some.
    if (RegEnumKeyExA(key, 0, name, &size, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    rc = DeleteRegistryTree(key, FromUtf8(std::string(name, size)));
    if (rc != ERROR_SUCCESS) {
      RegCloseKey(key);
      return rc;
    }
  }
  RegCloseKey(key);
  rc = RegDeleteKeyA(root, narrow.c_str());
  // The key was there when opened; a parent that held nothing but the
  // deleted sub keys may already have gone with the last of them.
  return rc == ERROR_FILE_NOT_FOUND ? ERROR_SUCCESS : rc;
}
