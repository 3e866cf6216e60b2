// Reader of a module file's version information: the fixed file information
// and the product version, as the About box and the log header show them.
#pragma once

#include "winsys.h"

#include <string>

// The platform's fixed version record (52 bytes).
typedef struct tagVS_FIXEDFILEINFO {
  DWORD dwSignature;  // 0xFEEF04BD
  DWORD dwStrucVersion;
  DWORD dwFileVersionMS;
  DWORD dwFileVersionLS;
  DWORD dwProductVersionMS;
  DWORD dwProductVersionLS;
  DWORD dwFileFlagsMask;
  DWORD dwFileFlags;
  DWORD dwFileOS;
  DWORD dwFileType;
  DWORD dwFileSubtype;
  DWORD dwFileDateMS;
  DWORD dwFileDateLS;
} VS_FIXEDFILEINFO;
static_assert(sizeof(VS_FIXEDFILEINFO) == 52, "the fixed version record is 52 bytes");

class CFileVersionInfo {
 public:
  CFileVersionInfo();
  virtual ~CFileVersionInfo();

  // Reads the version record of the file; true when the fixed information
  // could be read. On false everything reads as zero.
  bool Create(const std::string& fileName);
  virtual void Reset();

  const VS_FIXEDFILEINFO& GetFixedFileInfo() const { return m_fixed; }
  // Product version from the "ProductVersion" text: major, minor, build, revision.
  WORD GetProductVersion(int index) const { return index >= 0 && index < 4 ? m_productVersion[index] : 0; }

  // Appends the file version as four decimal numbers joined by ".".
  void GetFileVersionString(std::string& out) const;
  std::string GetFileVersionString() const;

 private:
  VS_FIXEDFILEINFO m_fixed;
  WORD m_productVersion[4];
};
