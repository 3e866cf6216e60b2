// The user's MAPI profiles: which exist, which one is the default, and the
// message services of each (Exchange and personal-folders files).
#pragma once

#include <map>
#include <string>

#include "CRefCountPtr.h"
#include "CRefCountedT.h"
#include "VmComPtr.h"

namespace ProfMan {

class CProfManMsgServiceAdmin {
 public:
  CProfManMsgServiceAdmin() = default;
  virtual ~CProfManMsgServiceAdmin() = default;
  bool HasService(const std::string& serviceName);
  bool GetServiceGUID(const std::string& serviceName, MAPIUID& out);

  // Assigning an IMsgServiceAdmin pointer only adds a reference; assigning any other interface
  // asks the object for this one and leaves null when that fails. It starts out null.
  CComQIPtr<IMsgServiceAdmin> m_admin;
};

// Holds just a copy of the service's UID and no MAPI object, so keeping one alive does not keep
// the service itself in the profile.
class CProfManServicePST : public CRefCountedT<SingleThreadedModel> {
 public:
  explicit CProfManServicePST(const MAPIUID& uid) : m_uid(uid) {}
  ~CProfManServicePST() override = default;
  const MAPIUID& GetUID() const { return m_uid; }

 private:
  MAPIUID m_uid;
};

class CProfManServicesPST : public CRefCountedT<SingleThreadedModel> {
 public:
  explicit CProfManServicesPST(IMsgServiceAdmin* admin) : m_admin(admin) {}
  ~CProfManServicesPST() override = default;
  // Adds a personal-folders service for the file; empty for a null path.
  CRefCountPtr<CProfManServicePST> AddService(const char* path, const std::string& displayName, bool unicode);
  void DeleteService(CRefCountPtr<CProfManServicePST> service);

 private:
  CComPtr<IMsgServiceAdmin> m_admin;
};

class CProfManServiceExchangeServer : public CRefCountedT<SingleThreadedModel> {
 public:
  CProfManServiceExchangeServer() = default;
  ~CProfManServiceExchangeServer() override = default;
  // Each assignment takes the new reference before it drops the old one, so passing the same
  // pointers again is harmless, and null empties a holder. Until this is called both admins are
  // null.
  void SetAdmins(IProfAdmin* profileAdmin, IMsgServiceAdmin* serviceAdmin) {
    m_serviceAdmin = serviceAdmin;
    m_profileAdmin = profileAdmin;
  }

 private:
  CComPtr<IMsgServiceAdmin> m_serviceAdmin;
  CComPtr<IProfAdmin> m_profileAdmin;
};

class CProfManProfile : public CRefCountedT<SingleThreadedModel> {
 public:
  CProfManProfile(const std::string& name, bool isDefault, IProfAdmin* profileAdmin);
  ~CProfManProfile() override = default;

  void Initialize(const std::string& name, IProfAdmin* profileAdmin);
  bool CreateExchangeServerService(const std::string& server, const std::string& mailbox, bool allowDialog);

  const std::string& GetName() const { return m_name; }
  bool IsDefault() const { return m_default != 0; }
  CRefCountPtr<CProfManServiceExchangeServer> GetExchangeService() const { return m_exchange; }
  CRefCountPtr<CProfManServicesPST> GetPSTServices() const { return m_pst; }
  // Refers to a member held by value, so it must not outlive the profile; the two getters above
  // hand out counted pointers instead.
  CProfManMsgServiceAdmin& GetServiceAdmin() { return m_serviceAdmin; }

 private:
  std::string m_name;
  // Has no initialiser here, so the constructor must set it from isDefault; any nonzero value
  // counts as true.
  BOOL m_default;
  CComPtr<IProfAdmin> m_profileAdmin;
  CProfManMsgServiceAdmin m_serviceAdmin;
  CRefCountPtr<CProfManServiceExchangeServer> m_exchange;
  CRefCountPtr<CProfManServicesPST> m_pst;
};

// Profiles by name, in name order.
class CProfManProfilesArray : public std::map<std::string, CRefCountPtr<CProfManProfile>> {
 public:
  CProfManProfilesArray() = default;
  // std::map has no virtual destructor, so never delete this object through a pointer to the map
  // base.
  virtual ~CProfManProfilesArray() = default;

  void Load();
  CRefCountPtr<CProfManProfile> GetDefaultProfile() const;
  // The map's keys differ by letter case: "Work" and "work" are two entries. Indexing with []
  // would insert an entry for an unknown name.
  CRefCountPtr<CProfManProfile> FindProfile(const std::string& name) const;
  void DeleteExistingProfile(const std::string& name);
  CRefCountPtr<CProfManProfile> CreateNewProfile(const std::string& name);
};

}  // namespace ProfMan
