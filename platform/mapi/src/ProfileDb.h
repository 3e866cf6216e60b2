// Profiles, their services and their stores: one SQLite database in the
// data root.
#pragma once

#include "mapidefs.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

// Declares the plain records for services and stores and the class that reads and writes them in
// SQLite. Lookups return copies, so results stay usable after the lock is released and do not
// follow later changes. Objects come only from Get, because the constructor is private.
struct sqlite3;

namespace pwmapi {

struct StoreInfo {
  std::string uid;       // 16 bytes
  std::string service;   // service uid, 16 bytes
  std::string path;
  std::string display;
  std::string provider;  // PR_MDB_PROVIDER
  // Filled in by Stores and FindStore. Change it through SetDefaultStore, as AddStore ignores it.
  bool isDefault = false;
};
struct ServiceInfo {
  std::string uid;
  std::string profile;
  std::string name;
  std::string display;
};
class ProfileDb {
 public:
  static std::shared_ptr<ProfileDb> Get(HRESULT* hr);
  ~ProfileDb();
  // Lets a caller hold the lock over several calls; being recursive, it can be taken again by the
  // methods called meanwhile.
  std::recursive_mutex& Mutex() { return mu_; }
  std::vector<std::pair<std::string, bool>> Profiles();
  HRESULT CreateProfile(const std::string& name);
  HRESULT DeleteProfile(const std::string& name);
  HRESULT SetDefaultProfile(const std::string& name);
  bool FindProfile(const std::string& name, std::string* exact);  // case-insensitive
  std::string DefaultProfile();
  std::vector<ServiceInfo> Services(const std::string& profile);
  HRESULT CreateService(const std::string& profile, const std::string& name, const std::string& display,
                        std::string* uid);
  HRESULT DeleteService(const std::string& uid);
  bool FindService(const std::string& uid, ServiceInfo& out);
  std::vector<StoreInfo> Stores(const std::string& profile);
  HRESULT AddStore(const StoreInfo& s);
  HRESULT SetDefaultStore(const std::string& profile, const std::string& uid);
  bool FindStore(const std::string& uid, StoreInfo& out);
  int64_t Version();
  const std::string& Root() const { return root_; }

 private:
  ProfileDb() = default;
  // Owned; the destructor closes it.
  sqlite3* db_ = nullptr;
  std::recursive_mutex mu_;
  std::string root_;
  // Counts changes made through this object and starts again at 0 with a new one.
  int64_t version_ = 0;
};

}  // namespace pwmapi
