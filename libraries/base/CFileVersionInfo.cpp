#include "CFileVersionInfo.h"

#include <cstdlib>
#include <cstring>

CFileVersionInfo::CFileVersionInfo() { Reset(); }

CFileVersionInfo::~CFileVersionInfo() = default;

void CFileVersionInfo::Reset() {
  std::memset(&m_fixed, 0, sizeof m_fixed);
  std::memset(m_productVersion, 0, sizeof m_productVersion);
}

bool CFileVersionInfo::Create(const std::string& fileName) {
  Reset();
  try {
    Platform::VersionRecord record;
    if (!Platform::ReadVersionRecord(fileName, record)) return false;

    // Product version text: numbers separated by "." or "," (blanks allowed).
    const std::string& text = record.productVersion;
    size_t pos = 0;
    // A pos equal to the size is still valid: substr then yields an empty piece, which reads as 0.
    // "1, 2" gives 1, 2, 0, 0, since strtoul skips the blank and Reset zeroed the rest.
    for (int part = 0; part < 4 && pos <= text.size(); ++part) {
      size_t end = text.find_first_of(".,", pos);
      if (end == std::string::npos) end = text.size();
      std::string piece = text.substr(pos, end - pos);
      m_productVersion[part] = static_cast<WORD>(std::strtoul(piece.c_str(), nullptr, 10));
      pos = end + 1;
    }

    m_fixed.dwSignature = 0xFEEF04BD;
    m_fixed.dwStrucVersion = 0x00010000;
    m_fixed.dwFileVersionMS = (static_cast<DWORD>(record.major) << 16) | record.minor;
    m_fixed.dwFileVersionLS = (static_cast<DWORD>(record.patch) << 16) | record.build;
    m_fixed.dwProductVersionMS = (static_cast<DWORD>(m_productVersion[0]) << 16) | m_productVersion[1];
    m_fixed.dwProductVersionLS = (static_cast<DWORD>(m_productVersion[2]) << 16) | m_productVersion[3];
    m_fixed.dwFileOS = 0x00040004;  // 32-bit Windows on NT, as the record form defines
    m_fixed.dwFileType = 1;         // application
    return true;
  } catch (...) {
    // Parsing may already have stored some product numbers, so they are cleared again.
    Reset();
    return false;
  }
}

void CFileVersionInfo::GetFileVersionString(std::string& out) const {
  out += std::to_string(m_fixed.dwFileVersionMS >> 16) + "." + std::to_string(m_fixed.dwFileVersionMS & 0xFFFF) +
         "." + std::to_string(m_fixed.dwFileVersionLS >> 16) + "." + std::to_string(m_fixed.dwFileVersionLS & 0xFFFF);
}

std::string CFileVersionInfo::GetFileVersionString() const {
  std::string s;
  GetFileVersionString(s);
  return s;
}
