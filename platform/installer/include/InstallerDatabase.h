// The product database: which products are installed on this machine and
// where the registered components' key files lie.
//
// One text file, lines of TAB-separated fields ('#' starts a comment):
//   P <product code> <upgrade code> <name> <version> <install folder>
//   C <component id> <install state> <key path> <product code or empty>
//   F <product code> <installed file>
// Codes are GUIDs in registry form, upper case. Every change takes an
// exclusive lock on "<file>.lock", rereads the file and replaces it
// atomically, so two installers never lose each other's records.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace Installer {

struct ProductRecord {
  std::string productCode;
  std::string upgradeCode;
  std::string name;
  std::string version;
  std::string location;
};

struct ComponentRecord {
  std::string componentId;
  int state = 3;  // INSTALLSTATE_LOCAL
  std::string keyPath;
  std::string productCode;
};

struct FileRecord {
  std::string productCode;
  std::string path;
};

struct Database {
  std::vector<ProductRecord> products;
  std::vector<ComponentRecord> components;
  std::vector<FileRecord> files;

  const ProductRecord* FindProduct(const std::string& productCode) const;
  const ComponentRecord* FindComponent(const std::string& componentId) const;
  // Drops a product with its components and file records.
  void RemoveProduct(const std::string& productCode);
  // Adds or replaces (same id) a component.
  void PutComponent(const ComponentRecord& component);
};

// $PAIRWELL_INSTALLER_DB when set (absolute); else beside the machine's
// registry hive: the system-wide data folder where this user may write it,
// otherwise the user's own.
std::string DatabasePath();

// True for "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" in either case.
bool IsRegistryGuid(const std::string& text);
// The registry form upper-cased; empty when the text is not one.
std::string NormalizeGuid(const std::string& text);

// Reads the database. A missing file is an empty database; a damaged or
// oversized one is an error (false, with the reason).
bool ReadDatabase(const std::string& path, Database& db, std::string* error = nullptr);

// Locks the database, reads it, lets change edit it and writes it back
// atomically when change returns true. A record that cannot be stored
// (a field with a TAB or line break, a bad code) fails the whole change.
bool ChangeDatabase(const std::string& path, const std::function<bool(Database&)>& change,
                    std::string* error = nullptr);

// Registers a component (as the installer of the product it belongs to does).
bool RegisterComponent(const std::string& path, const ComponentRecord& component, std::string* error = nullptr);

}  // namespace Installer
