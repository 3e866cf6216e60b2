// Text helpers shared by the add-in: splitting and comparing, UTF-8 against
// UTF-16, decimal and hexadecimal forms, key/value text, MD5 names, base-32
// identifiers and two registry helpers. Texts are UTF-16; narrow texts bytes.
#pragma once

#include "wintypes.h"

#include <map>
#include <string>
#include <vector>

std::vector<std::u16string> SplitString(const std::u16string& text, const std::u16string& separators);
std::vector<std::string> SplitString(const std::string& text, const std::string& separators);
bool StartsWith(const std::u16string& text, const std::u16string& prefix);
// Equal once CR, LF and tab are removed and white space is trimmed at both ends.
bool EqualIgnoringLayout(const std::u16string& a, const std::u16string& b);

// Invalid sequences become U+FFFD; ToUtf8 stops at the first zero character.
std::string ToUtf8(const std::u16string& text);
std::u16string FromUtf8(const std::string& narrow);

std::u16string IntToString(int value);
std::u16string UIntToString(unsigned int value);
// Leading blanks, one optional sign, decimal digits up to the first other
// character; no digit gives 0. A value beyond the int range is clamped to it.
int ParseInt(const std::u16string& text);
int ParseInt(const std::string& text);

std::string BytesToHex(const void* bytes, size_t count);
std::vector<BYTE> HexToBytes(const std::string& hex);
std::string TextToHex(const std::u16string& text);
std::u16string HexToText(const std::string& hex);
std::string SerializeKeyValues(const std::map<std::string, std::string>& values);
void ParseKeyValues(const std::string& text, std::map<std::string, std::string>& out);
std::string Md5HexOfText(const std::u16string& text);

// Encodes bytes with an alphabet whose length is a power of two, most
// significant bit first, without padding symbols.
class StringEncoder {
 public:
  explicit StringEncoder(const std::string& alphabet);
  virtual ~StringEncoder() = default;
  std::string Encode(const std::vector<BYTE>& bytes) const;
  std::string Encode(const std::string& bytes) const;
  // A character outside the alphabet gives an empty result.
  std::vector<BYTE> Decode(const std::string& text) const;

 private:
  std::string alphabet_;
  unsigned int bitsPerSymbol_;
  unsigned int mask_;
};

// base32hex (RFC 4648) in lower case, no padding.
class Base32Encoder : public StringEncoder {
 public:
  Base32Encoder();
};

// Creates root\keyPath[\subKeyName] and sets its default value when value
// is not empty.
bool SetRegistryDefaultValue(HKEY root, const std::u16string& keyPath, const std::u16string& subKeyName,
                             const std::u16string& value);
// Deletes a key with everything below it; a Win32 error code.
LONG DeleteRegistryTree(HKEY root, const std::u16string& subKeyName);
