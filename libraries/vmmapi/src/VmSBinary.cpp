/*
 * Owns a copy of a MAPI binary value, such as an entry ID, and converts it to and from hexadecimal
 * text. Copies and parsed text are stored in buffers from VmMAPIModule, and Clear gives them back
 * there. Apart from clearing, lpb and cb are set together after the new bytes are complete, so a
 * failed allocation never leaves a length without data.
 */
#include "VmSBinary.h"

#include <cstring>

#include "VmMAPIModule.h"

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

VmSBinary::VmSBinary() {
  cb = 0;
  lpb = nullptr;
}

// Delegating to the default constructor nulls lpb first; otherwise the Clear reached from the
// parser could free an uninitialised pointer.
VmSBinary::VmSBinary(const char* text) : VmSBinary() {
  if (text) FromHexString(text);
}

VmSBinary::VmSBinary(ULONG count, const BYTE* bytes) : VmSBinary() {
  // The cast is harmless because Assign only reads from the bytes and copies them.
  SBinary b{count, const_cast<LPBYTE>(bytes)};
  Assign(b);
}

VmSBinary::VmSBinary(const SBinary& other) : VmSBinary() { Assign(other); }

VmSBinary::VmSBinary(const VmSBinary& other) : VmSBinary() { Assign(other); }

VmSBinary::~VmSBinary() { VmSBinary::Clear(); }

VmSBinary& VmSBinary::operator=(const VmSBinary& other) {
  if (this != &other) Assign(other);
  return *this;
}

VmSBinary& VmSBinary::operator=(const SBinary& other) {
  if (static_cast<const SBinary*>(this) != &other) Assign(other);
  return *this;
}

VmSBinary& VmSBinary::operator=(const char* text) {
  Clear();
  FromHexString(text);
  return *this;
}

void VmSBinary::Clear() {
  if (lpb) VmMAPIModule::Instance().MAPIFreeBuffer(lpb);
  lpb = nullptr;
  cb = 0;
}

// Old content is freed before the new is copied, so other must not point into this object's
// buffer. When the allocation fails the object stays empty and no error is raised.
void VmSBinary::Assign(const SBinary& other) {
  if (static_cast<const SBinary*>(this) == &other) return;
  Clear();
  if (other.cb == 0 || !other.lpb) return;
  LPVOID buf = nullptr;
  if (FAILED(VmMAPIModule::Instance().MAPIAllocateBuffer(other.cb, &buf)) || !buf) return;
  std::memcpy(buf, other.lpb, other.cb);
  lpb = static_cast<LPBYTE>(buf);
  cb = other.cb;
}

bool VmSBinary::IsEqual(const SBinary& other) const {
  // Covers two empty values, whose pointers are both null.
  if (lpb == other.lpb) return true;
  return lpb && other.lpb && cb == other.cb && std::memcmp(lpb, other.lpb, cb) == 0;
}

std::string VmSBinary::ToHexString() const {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string out;
  if (!lpb) return out;
  out.reserve(cb * 2);
  for (ULONG i = 0; i < cb; ++i) {
    // High half first: the byte 0x3F becomes 3 and then F.
    out += kDigits[lpb[i] >> 4];
    out += kDigits[lpb[i] & 0xF];
  }
  return out;
}

// Two digits make one byte, in either case: 0aFF gives 0A FF. Null or a text shorter than two
// characters leaves the current value as it is.
void VmSBinary::FromHexString(const char* text) {
  if (!text) return;
  size_t n = std::strlen(text);
  if (n < 2) return;
  ULONG count = static_cast<ULONG>(n / 2);
  // Text that is not hexadecimal gives no value at all rather than bytes
  // made up from other characters.
  for (ULONG i = 0; i < count * 2; ++i) {
    if (HexValue(text[i]) < 0) {
      Clear();
      return;
    }
  }
  LPVOID buf = nullptr;
  if (FAILED(VmMAPIModule::Instance().MAPIAllocateBuffer(count + 10, &buf)) || !buf) return;
  Clear();
  LPBYTE bytes = static_cast<LPBYTE>(buf);
  for (ULONG i = 0; i < count; ++i)
    bytes[i] = static_cast<BYTE>((HexValue(text[2 * i]) << 4) | HexValue(text[2 * i + 1]));
  lpb = bytes;
  cb = count;
}

// Shorter values sort first whatever they contain, so FF comes before 00 01; only equal lengths
// are compared byte by byte. This gives a consistent order for sorted containers, not a dictionary
// order.
bool VmSBinary::operator<(const VmSBinary& other) const {
  if (cb != other.cb) return cb < other.cb;
  if (cb == 0) return false;
  if (!lpb || !other.lpb) return lpb == nullptr && other.lpb != nullptr;
  return std::memcmp(lpb, other.lpb, cb) < 0;
}
