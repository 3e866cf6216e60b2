// A file-system path: a narrow (UTF-8) string with the path operations the
// program needs. Paths here use "/"; a backslash is still read as a
// separator where the rules below say so.
#pragma once

#include <string>

#include "winsys.h"

namespace Traits {
struct VmFsPathStrTraitA {
  typedef char CharType;
};
}  // namespace Traits

template <class Traits_>
class VmFsPathT : public std::string {
 public:
  VmFsPathT() = default;
  VmFsPathT(const char* text) : std::string(text ? text : "") {}
  VmFsPathT(const std::string& text) : std::string(text) {}
  VmFsPathT(const VmFsPathT&) = default;
  VmFsPathT(VmFsPathT&&) = default;
  VmFsPathT& operator=(const VmFsPathT&) = default;
  VmFsPathT& operator=(VmFsPathT&&) = default;
  VmFsPathT& operator=(const std::string& text) {
    std::string::operator=(text);
    return *this;
  }
  VmFsPathT& operator=(const char* text) {
    std::string::operator=(text ? text : "");
    return *this;
  }
  virtual ~VmFsPathT() = default;

  // Text after the last backslash; without backslashes, after the last slash;
  // the whole path when it holds neither.
  VmFsPathT GetFileName() const { return VmFsPathT(FileNameOf(*this)); }
  // Text up to and including the last separator; the whole path when there
  // is none or it is the first character.
  VmFsPathT GetFolder() const;
  // The file name cut before its last dot.
  VmFsPathT GetFileTitle() const;
  // Adds "/" unless the path is empty or ends in a separator, then the name.
  VmFsPathT& Append(const std::string& name);
  VmFsPathT Combine(const std::string& name) const {
    VmFsPathT p(*this);
    p.Append(name);
    return p;
  }

  bool Exists() const;
  bool CreateDirectories() const;

  // Full file name of a loaded module (null: the running program).
  static VmFsPathT GetModuleFilePath(HMODULE module = nullptr);
  // The per-user application-data folder; empty when it cannot be had.
  static VmFsPathT GetUserAppDataPath();
  // The application-data folder with a subfolder, created when missing;
  // empty on any failure.
  static VmFsPathT GetAppDataFolder(const std::string& subfolder);

  static std::string FileNameOf(const std::string& path);
};

typedef VmFsPathT<Traits::VmFsPathStrTraitA> VmFsPath;

extern template class VmFsPathT<Traits::VmFsPathStrTraitA>;
