/*
 * Installs a tar package whose first entry is a text manifest. InstallPackage parses the manifest,
 * consults the product database and streams the listed files to temporaries beside their targets.
 * Only after the whole archive has been read and each listed file has arrived are they renamed
 * into place; registry values, self-registration and the database record follow in that order, and
 * files left over from a replaced product are deleted last. ParseManifest checks paths, registry
 * roots and GUIDs up front, and the later steps rely on that. Failures come back as a result with
 * a text in an optional string.
 */
#include "InstallerPackage.h"

#include <archive.h>
#include <archive_entry.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <sstream>

#include "InstallerDatabase.h"
#include "winsys.h"

namespace Installer {
namespace {

constexpr size_t kMaxManifestBytes = 64 * 1024;
constexpr size_t kMaxFiles = 10000;
// Limits the sum of the sizes declared by the accepted entries, not the size of the compressed
// package.
constexpr la_int64_t kMaxPackageBytes = 2LL * 1024 * 1024 * 1024;
const char kManifestName[] = "manifest.txt";
const char kFilesPrefix[] = "files/";

// Callers may pass null when they do not want the text.
void SetText(std::string* out, const std::string& text) {
  if (out) *out = text;
}

struct ArchiveCloser {
  void operator()(archive* a) const { archive_read_free(a); }
};
using ArchivePtr = std::unique_ptr<archive, ArchiveCloser>;

// The returned pointer owns the archive, so each early return of a caller also closes the package.
// The error text belongs to the archive and is copied before the archive is freed.
ArchivePtr OpenPackage(const std::string& path, std::string* error) {
  ArchivePtr a(archive_read_new());
  archive_read_support_filter_gzip(a.get());
  archive_read_support_format_tar(a.get());
  if (archive_read_open_filename(a.get(), path.c_str(), 64 * 1024) != ARCHIVE_OK) {
    SetText(error, "This installation package could not be opened: " + path + " (" +
                       archive_error_string(a.get()) + ")");
    return nullptr;
  }
  return a;
}

// Reads the manifest, which must be the package's first entry.
bool ReadManifestEntry(archive* a, PackageManifest& manifest, std::string* error) {
  archive_entry* entry = nullptr;
  // The size is checked before the text is allocated, so a header cannot ask for more than 65536
  // bytes. The tests run left to right: the entry may be looked at only once its header was read.
  if (archive_read_next_header(a, &entry) != ARCHIVE_OK || std::strcmp(archive_entry_pathname(entry), kManifestName) != 0 ||
      archive_entry_filetype(entry) != AE_IFREG || archive_entry_size(entry) < 0 ||
      archive_entry_size(entry) > static_cast<la_int64_t>(kMaxManifestBytes)) {
    SetText(error, "This installation package is not valid: its first entry is not a manifest.");
    return false;
  }
  std::string text(static_cast<size_t>(archive_entry_size(entry)), '\0');
  la_ssize_t n = archive_read_data(a, text.data(), text.size());
  if (n < 0 || static_cast<size_t>(n) != text.size()) {
    SetText(error, "This installation package is damaged: the manifest cannot be read.");
    return false;
  }
  // The archive now stands just behind the manifest, and InstallPackage goes on reading the files
  // from the same handle.
  return ParseManifest(text, manifest, error);
}

std::string Join(const std::string& folder, const std::string& relative) {
  if (folder.empty() || folder.back() == '/') return folder + relative;
  return folder + "/" + relative;
}

// Creates missing parents first: for /opt/p/bin with only /opt present, the call recurses to
// /opt/p, makes it, then makes bin. An empty folder, which FolderOf gives for a path directly
// under the root, counts as present.
bool MakeFolders(const std::string& folder) {
  if (folder.empty()) return true;
  struct stat st;
  if (::stat(folder.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  size_t slash = folder.rfind('/');
  if (slash != std::string::npos && slash > 0 && !MakeFolders(folder.substr(0, slash))) return false;
  // EEXIST is accepted because another process may create the folder between the stat and the
  // mkdir.
  return ::mkdir(folder.c_str(), 0755) == 0 || errno == EEXIST;
}

std::string FolderOf(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// A file that has arrived beside its target and waits to be moved in place.
struct StagedFile {
  std::string temporary;
  std::string target;
};

// Removes the temporaries only; targets are not touched. The list is emptied, so a second call
// does nothing.
void Discard(std::vector<StagedFile>& staged) {
  for (const StagedFile& f : staged) ::unlink(f.temporary.c_str());
  staged.clear();
}

// Copies the current entry's data into a new temporary in the target's folder. The same folder
// means the same file system, which lets the later rename replace the target in one step. On
// failure the temporary may remain, and the caller must call Discard.
bool StageEntry(archive* a, archive_entry* entry, const std::string& target, std::vector<StagedFile>& staged,
                std::string* error) {
  if (!MakeFolders(FolderOf(target))) {
    SetText(error, "Cannot create the folder of " + target + ": " + std::strerror(errno));
    return false;
  }
  std::string temporary = target + ".pwinst-XXXXXX";
  // The X's are overwritten in place with the chosen name, so temporary holds the real path only
  // after this call.
  int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) {
    SetText(error, "Cannot write " + target + ": " + std::strerror(errno));
    return false;
  }
  // Listed as soon as it exists, so that Discard finds it whatever fails from here on.
  staged.push_back({temporary, target});
  bool ok = true;
  la_int64_t expected = archive_entry_size(entry);
  la_int64_t written = 0;
  char buffer[64 * 1024];
  for (;;) {
    la_ssize_t n = archive_read_data(a, buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      SetText(error, std::string("This installation package is damaged: ") + archive_error_string(a));
      ok = false;
      break;
    }
    // write may take fewer bytes than offered, so the rest is offered again from done on; an
    // interrupted call is simply repeated.
    for (la_ssize_t done = 0; ok && done < n;) {
      ssize_t w = ::write(fd, buffer + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        SetText(error, "Cannot write " + target + ": " + std::strerror(errno));
        ok = false;
      } else {
        done += w;
      }
    }
    if (!ok) break;
    written += n;
  }
  if (ok && written != expected) {
    SetText(error, "This installation package is damaged: " + target + " is incomplete.");
    ok = false;
  }
  // Of the packaged permissions only the question whether anyone may execute survives: 0700
  // becomes 0755 and 0640 becomes 0644. The explicit fchmod is needed because mkostemp creates the
  // file for its owner alone.
  mode_t mode = (archive_entry_perm(entry) & 0111) ? 0755 : 0644;
  // The data is flushed before the rename, so that the final name is not given to contents still
  // waiting to be written.
  ok = ok && ::fchmod(fd, mode) == 0 && ::fsync(fd) == 0;
  // close comes first in the expression so that the descriptor is released even when ok is already
  // false.
  ok = (::close(fd) == 0) && ok;
  return ok;
}

bool HasControlCharacter(const std::string& text) {
  // Read as unsigned, bytes from 0x80 up pass, so UTF-8 text is accepted; as signed values they
  // would be negative and count as control characters.
  for (unsigned char c : text)
    if (c < 0x20 || c == 0x7F) return true;
  return false;
}

// Null marks an unknown root. ParseRegistryLine refuses such lines, so WriteRegistryValues gets a
// real root for entries that came through ParseManifest.
HKEY RootKey(const std::string& root) {
  if (root == "HKCU") return HKEY_CURRENT_USER;
  if (root == "HKLM") return HKEY_LOCAL_MACHINE;
  if (root == "HKCR") return HKEY_CLASSES_ROOT;
  return nullptr;
}

// "#<decimal>" that fits a DWORD.
bool ParseDword(const std::string& value, DWORD& out) {
  // Eleven characters are '#' and ten digits, so n cannot overflow before the range test.
  // "#4294967295" is accepted, "#4294967296" is not.
  if (value.size() < 2 || value.size() > 11 || value[0] != '#') return false;
  unsigned long long n = 0;
  for (size_t i = 1; i < value.size(); ++i) {
    if (value[i] < '0' || value[i] > '9') return false;
    n = n * 10 + static_cast<unsigned>(value[i] - '0');
  }
  if (n > 0xFFFFFFFFull) return false;
  out = static_cast<DWORD>(n);
  return true;
}

// "<ROOT>\<key>|<name>|<value>"; the value may hold '|'.
bool ParseRegistryLine(const std::string& text, RegistryEntry& entry) {
  size_t bar1 = text.find('|');
  size_t bar2 = bar1 == std::string::npos ? bar1 : text.find('|', bar1 + 1);
  if (bar2 == std::string::npos || text.size() > 4096 || HasControlCharacter(text)) return false;
  std::string path = text.substr(0, bar1);
  size_t slash = path.find('\\');
  if (slash == std::string::npos) return false;
  entry.root = path.substr(0, slash);
  entry.key = path.substr(slash + 1);
  entry.name = text.substr(bar1 + 1, bar2 - bar1 - 1);
  entry.value = text.substr(bar2 + 1);
  DWORD unused = 0;
  // A value starting with '#' must be a valid number; it is refused here and not written later as
  // text. An empty name is allowed and stands for the key's default value.
  return RootKey(entry.root) && !entry.key.empty() && entry.key.size() <= 255 && entry.key.front() != '\\' &&
         entry.key.back() != '\\' && entry.name.size() <= 255 &&
         (entry.value.empty() || entry.value[0] != '#' || ParseDword(entry.value, unused));
}

// Writes in manifest order and stops at the first error; values written before it stay.
bool WriteRegistryValues(const PackageManifest& manifest, const std::string& prefix, std::string* error) {
  for (const RegistryEntry& e : manifest.registry) {
    HKEY key = nullptr;
    LONG rc = RegCreateKeyExA(RootKey(e.root), e.key.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr);
    if (rc == ERROR_SUCCESS) {
      DWORD number = 0;
      const char* name = e.name.empty() ? nullptr : e.name.c_str();
      // The same test as in parsing decides the type: "#5" is stored as a REG_DWORD of 5, other
      // values as text with the install folder filled in.
      if (ParseDword(e.value, number)) {
        rc = RegSetValueExA(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&number), sizeof number);
      } else {
        std::string text = FormatInstallValue(e.value, prefix);
        // The size of a REG_SZ counts its terminating null, hence the added one.
        rc = RegSetValueExA(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                            static_cast<DWORD>(text.size() + 1));
      }
      RegCloseKey(key);
    }
    if (rc != ERROR_SUCCESS) {
      SetText(error, "Could not write value " + e.name + " to key " + e.root + "\\" + e.key + " (error " +
                         std::to_string(rc) + ").");
      return false;
    }
  }
  return true;
}

// Loads an installed library as the loader would and runs its own
// registration, the way a self-registering module is installed.
bool SelfRegister(const std::string& path, std::string* error) {
  typedef BOOL (*DllMainFn)(HINSTANCE, DWORD, LPVOID);
  typedef HRESULT (*DllRegisterServerFn)();
  const DWORD kProcessDetach = 0, kProcessAttach = 1;  // the loader's reasons
  void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!module) {
    const char* why = dlerror();
    SetText(error, "Module " + path + " failed to register: " + (why ? why : "it cannot be loaded") + ".");
    return false;
  }
  auto dllMain = reinterpret_cast<DllMainFn>(dlsym(module, "DllMain"));
  auto registerServer = reinterpret_cast<DllRegisterServerFn>(dlsym(module, "DllRegisterServer"));
  // Stays a failure unless DllRegisterServer is found and called, so a library without that
  // function is reported as not registered.
  HRESULT hr = E_FAIL;
  // dlopen does not call DllMain, so it is called by hand, before registration, which may depend
  // on its setup. If it returns false, the module is unloaded with no detach call.
  if (dllMain && !dllMain(static_cast<HINSTANCE>(module), kProcessAttach, nullptr)) {
    dlclose(module);
    SetText(error, "Module " + path + " failed to register: it refused to load.");
    return false;
  }
  if (registerServer) hr = registerServer();
  // Detach must come before dlclose, after which the module's code may no longer be mapped.
  if (dllMain) dllMain(static_cast<HINSTANCE>(module), kProcessDetach, nullptr);
  dlclose(module);
  if (FAILED(hr)) {
    char code[16];
    std::snprintf(code, sizeof code, "0x%08X", static_cast<unsigned>(hr));
    SetText(error, "Module " + path + " failed to register. HRESULT " + code + ".");
    return false;
  }
  return true;
}

}  // namespace

// Puts the folder, ended by exactly one added slash if it had none, in place of each marker. With
// prefix /opt/p, "[INSTALLDIR]bin/x" becomes "/opt/p/bin/x". The search resumes behind the marker
// in value, so a marker inside the prefix itself is not expanded.
std::string FormatInstallValue(const std::string& value, const std::string& prefix) {
  static const std::string kInstallDir = "[INSTALLDIR]";
  const std::string folder = prefix.empty() || prefix.back() == '/' ? prefix : prefix + "/";
  std::string out;
  size_t at = 0;
  for (size_t hit; (hit = value.find(kInstallDir, at)) != std::string::npos; at = hit + kInstallDir.size())
    out += value.substr(at, hit - at) + folder;
  return out + value.substr(at);
}

// Results without a case of their own, kInstallFailure among them, end as status 1.
int ExitStatusOf(int result) {
  switch (result) {
    case kInstallSuccess: return 0;
    case kInstallBadCommandLine: return 2;
    case kInstallBadPackage: return 3;
    case kInstallUnknownProduct: return 4;
    default: return 1;
  }
}

// Relative values are ignored, since InstallPackage demands an absolute folder. With HOME=/home/u
// and no override the result is /home/u/.local.
std::string InstallPrefix() {
  const char* env = std::getenv("PAIRWELL_INSTALL_PREFIX");
  if (env && env[0] == '/') return env;
  const char* home = std::getenv("HOME");
  return std::string(home && home[0] == '/' ? home : "/tmp") + "/.local";
}

// Judges the text alone and does not look at the disk. Paths must be relative, use '/' and have no
// empty, "." or ".." part, so Join with a prefix gives no path that climbs by "..".
bool IsSafeRelativePath(const std::string& path) {
  if (path.empty() || path.size() > 1024 || path.front() == '/' || path.back() == '/') return false;
  // The length 5 is given so that the null byte belongs to the set; a plain C string would end
  // before it.
  if (path.find_first_of(std::string("\\\t\r\n\0", 5)) != std::string::npos) return false;
  std::istringstream parts(path);
  std::string part;
  // getline yields no last empty part for "a/", which is why the trailing slash is tested
  // separately above; "a//b" is caught here.
  while (std::getline(parts, part, '/'))
    if (part.empty() || part == "." || part == "..") return false;
  return true;
}

// Starts from an empty manifest and fills it line by line, so after false it may hold a part of
// the text. Among the single-value keys a repeated one overwrites the earlier value, while File,
// Component, Registry and SelfReg add up.
bool ParseManifest(const std::string& text, PackageManifest& manifest, std::string* error) {
  manifest = PackageManifest();
  std::istringstream in(text);
  std::string line;
  // Holds the File paths: first to refuse duplicates, then to check that components and modules
  // refer to files of the package.
  std::set<std::string> seen;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    size_t eq = line.find('=');
    if (eq == std::string::npos) {
      SetText(error, "Manifest line without '=': " + line);
      return false;
    }
    std::string key = line.substr(0, eq), value = line.substr(eq + 1);
    if (key == "File") {
      if (!IsSafeRelativePath(value) || !seen.insert(value).second || manifest.files.size() >= kMaxFiles) {
        SetText(error, "Manifest names a file it cannot install: " + value);
        return false;
      }
      manifest.files.push_back(value);
    } else if (key == "Component") {
      // Only the first blank separates, so the key file's path may itself hold blanks. With no
      // blank the path is empty and the line is refused.
      size_t blank = value.find(' ');
      std::string id = NormalizeGuid(value.substr(0, blank));
      std::string keyFile = blank == std::string::npos ? std::string() : value.substr(blank + 1);
      if (id.empty() || !IsSafeRelativePath(keyFile) || manifest.components.size() >= kMaxFiles) {
        SetText(error, "Manifest has a bad component: " + value);
        return false;
      }
      manifest.components.emplace_back(id, keyFile);
    } else if (key == "Registry") {
      RegistryEntry entry;
      if (!ParseRegistryLine(value, entry) || manifest.registry.size() >= kMaxFiles) {
        SetText(error, "Manifest has a bad registry value: " + value);
        return false;
      }
      manifest.registry.push_back(entry);
    } else if (key == "SelfReg") {
      if (!IsSafeRelativePath(value) || manifest.selfRegister.size() >= kMaxFiles) {
        SetText(error, "Manifest names a module it cannot register: " + value);
        return false;
      }
      manifest.selfRegister.push_back(value);
    } else if (key == "ProductCode" || key == "UpgradeCode") {
      std::string code = NormalizeGuid(value);
      if (code.empty()) {
        SetText(error, "Manifest has a bad " + key + ": " + value);
        return false;
      }
      (key == "ProductCode" ? manifest.productCode : manifest.upgradeCode) = code;
    } else if (key == "ProductName" || key == "ProductVersion" || key == "Platform") {
      if (value.empty() || value.size() > 256 || value.find('\t') != std::string::npos) {
        SetText(error, "Manifest has a bad " + key);
        return false;
      }
      (key == "ProductName" ? manifest.productName : key == "ProductVersion" ? manifest.productVersion
                                                                             : manifest.platform) = value;
    }
    // Other keys are for other tools; they are left alone.
  }
  if (manifest.productCode.empty() || manifest.upgradeCode.empty() || manifest.productName.empty() ||
      manifest.productVersion.empty()) {
    SetText(error, "Manifest lacks the product code, upgrade code, name or version.");
    return false;
  }
  // Checked after the loop because a Component or SelfReg line may stand before the File line it
  // refers to.
  for (const auto& component : manifest.components) {
    if (!seen.count(component.second)) {
      SetText(error, "Manifest has a component whose key file it does not install: " + component.second);
      return false;
    }
  }
  // Only a library of this package is ever run by the installer.
  for (const std::string& module : manifest.selfRegister) {
    if (!seen.count(module)) {
      SetText(error, "Manifest registers a module it does not install: " + module);
      return false;
    }
  }
  return true;
}

// Reads no further than the first entry and installs nothing.
bool ReadPackageManifest(const std::string& packagePath, PackageManifest& manifest, std::string* error) {
  ArchivePtr a = OpenPackage(packagePath, error);
  return a && ReadManifestEntry(a.get(), manifest, error);
}

int ParseInstallerArguments(const std::vector<std::string>& args, InstallRequest& request, std::string* error) {
  request = InstallRequest();
  size_t i = 0;
  if (args.size() < 2 || (strcasecmp(args[0].c_str(), "/i") != 0 && strcasecmp(args[0].c_str(), "-i") != 0) ||
      args[1].empty()) {
    SetText(error, "Usage: pairwell-msiexec /i <package> [PROPERTY=VALUE]...");
    return kInstallBadCommandLine;
  }
  request.packagePath = args[1];
  for (i = 2; i < args.size(); ++i) {
    const std::string& a = args[i];
    // The first '=' separates, so a value may contain more of them. Names are upper-cased below,
    // which makes reinstall=ALL and REINSTALL=ALL equal.
    size_t eq = a.find('=');
    if (eq == std::string::npos || eq == 0) {
      SetText(error, "Invalid command line argument: " + a);
      return kInstallBadCommandLine;
    }
    std::string name = a.substr(0, eq), value = a.substr(eq + 1);
    for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // An empty value leaves the request as if REINSTALL had not been given, since InstallPackage
    // tests for a non-empty text.
    if (name == "REINSTALL") {
      request.reinstall = value;
    } else if (name == "REINSTALLMODE") {
      if (value.empty() || value.find_first_not_of("pPoOeEdDcCaAuUmMsSvV") != std::string::npos) {
        SetText(error, "Invalid REINSTALLMODE: " + value);
        return kInstallBadCommandLine;
      }
      request.reinstallMode = value;
    }
    // Other public properties have no meaning for these packages.
  }
  return kInstallSuccess;
}

int InstallPackage(const InstallRequest& request, std::string* message) {
  // Empty fields of the request mean the defaults, which lets a caller choose its own database and
  // folder.
  const std::string dbPath = request.databasePath.empty() ? DatabasePath() : request.databasePath;
  const std::string prefix = request.prefix.empty() ? InstallPrefix() : request.prefix;
  if (prefix.empty() || prefix.front() != '/') {
    SetText(message, "The install folder must be an absolute path: " + prefix);
    return kInstallFailure;
  }

  ArchivePtr a = OpenPackage(request.packagePath, message);
  if (!a) return kInstallBadPackage;
  PackageManifest manifest;
  if (!ReadManifestEntry(a.get(), manifest, message)) return kInstallBadPackage;

  Database db;
  std::string why;
  if (!ReadDatabase(dbPath, db, &why)) {
    SetText(message, "The product database cannot be read: " + why);
    return kInstallFailure;
  }
  bool installed = db.FindProduct(manifest.productCode) != nullptr;
  // Decided before a folder or file is created, so a refused reinstall leaves the disk as it was.
  if (!request.reinstall.empty() && !installed) {
    SetText(message, "This action is only valid for products that are currently installed.");
    return kInstallUnknownProduct;
  }

  // Files listed in the manifest, staged beside their targets.
  std::map<std::string, std::string> targets;
  // Keyed by the name inside the archive: with prefix /opt/p, bin/tool is looked up as
  // files/bin/tool and goes to /opt/p/bin/tool.
  for (const std::string& f : manifest.files) targets[std::string(kFilesPrefix) + f] = Join(prefix, f);
  std::vector<StagedFile> staged;
  std::set<std::string> arrived;
  archive_entry* entry = nullptr;
  la_int64_t total = 0;
  size_t entries = 0;
  int r;
  while ((r = archive_read_next_header(a.get(), &entry)) == ARCHIVE_OK) {
    // Skipped entries count too, which bounds the loop at 40000 headers even if none of them is
    // wanted.
    if (++entries > 4 * kMaxFiles) {
      Discard(staged);
      SetText(message, "This installation package is not valid: too many entries.");
      return kInstallBadPackage;
    }
    auto it = targets.find(archive_entry_pathname(entry));
    // Entries that are unlisted, not regular files or already staged are passed over, so the first
    // of two equal names wins. libarchive skips their data at the next header.
    if (it == targets.end() || archive_entry_filetype(entry) != AE_IFREG || arrived.count(it->first)) continue;
    total += archive_entry_size(entry);
    if (archive_entry_size(entry) < 0 || total > kMaxPackageBytes) {
      Discard(staged);
      SetText(message, "This installation package is not valid: its files are too large.");
      return kInstallBadPackage;
    }
    if (!StageEntry(a.get(), entry, it->second, staged, message)) {
      Discard(staged);
      return kInstallFailure;
    }
    arrived.insert(it->first);
  }
  // The loop also ends on warnings and errors; only a proper end of the archive lets the install
  // go on.
  if (r != ARCHIVE_EOF) {
    Discard(staged);
    SetText(message, std::string("This installation package is damaged: ") + archive_error_string(a.get()));
    return kInstallBadPackage;
  }
  // arrived holds only keys of targets, each once, so equal sizes mean that no listed file is
  // missing.
  if (arrived.size() != targets.size()) {
    Discard(staged);
    SetText(message, "This installation package is not valid: a file of its manifest is missing.");
    return kInstallBadPackage;
  }

  // From here on existing files are replaced. If a rename fails, those before i are already in
  // place, so only the temporaries from i on are unlinked.
  for (size_t i = 0; i < staged.size(); ++i) {
    if (::rename(staged[i].temporary.c_str(), staged[i].target.c_str()) != 0) {
      std::vector<StagedFile> rest(staged.begin() + static_cast<long>(i), staged.end());
      Discard(rest);
      SetText(message, "Cannot install " + staged[i].target + ": " + std::strerror(errno));
      return kInstallFailure;
    }
  }

  // With the files in place: registry values, then self-registration.
  if (!WriteRegistryValues(manifest, prefix, message)) return kInstallFailure;
  for (const std::string& module : manifest.selfRegister)
    if (!SelfRegister(Join(prefix, module), message)) return kInstallFailure;

  // Absolute paths of this install: they are recorded as the product's files and keep an upgrade
  // from deleting a file it has just replaced.
  std::set<std::string> newFiles;
  for (const StagedFile& f : staged) newFiles.insert(f.target);
  std::vector<std::string> obsolete;
  bool recorded = ChangeDatabase(
      dbPath,
      [&](Database& d) {
        // A product of the same family with another code is replaced (an upgrade).
        std::vector<std::string> replaced;
        // The codes are copied first, so that products are not removed from the list while it is
        // being walked. A repair matches its own product code, so its old record is replaced and
        // not doubled.
        for (const ProductRecord& p : d.products)
          if (p.upgradeCode == manifest.upgradeCode || p.productCode == manifest.productCode)
            replaced.push_back(p.productCode);
        // If the old product recorded a and b and the new one installs b and c, only a becomes
        // obsolete.
        for (const FileRecord& f : d.files)
          for (const std::string& code : replaced)
            if (f.productCode == code && !newFiles.count(f.path)) obsolete.push_back(f.path);
        for (const std::string& code : replaced) d.RemoveProduct(code);
        d.products.push_back({manifest.productCode, manifest.upgradeCode, manifest.productName,
                              manifest.productVersion, prefix});
        for (const std::string& f : newFiles) d.files.push_back({manifest.productCode, f});
        for (const auto& component : manifest.components)
          d.PutComponent({component.first, 3, Join(prefix, component.second), manifest.productCode});
        return true;
      },
      &why);
  if (!recorded) {
    SetText(message, "The product could not be recorded: " + why);
    return kInstallFailure;
  }
  // Deleted only once the new record is stored; if recording fails, the old product's files are
  // still there. The result of unlink is ignored, so a file already gone is no error.
  for (const std::string& f : obsolete) ::unlink(f.c_str());
  SetText(message, manifest.productName + " " + manifest.productVersion + (installed ? " repaired in " : " installed in ") +
                       prefix + ".");
  return kInstallSuccess;
}

}  // namespace Installer
