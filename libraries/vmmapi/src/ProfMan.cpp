/*
 * Lists, creates and deletes MAPI profiles, and adds or removes the Exchange and PST services
 * inside them. Load fills a map from profile name to profile object; building such an object opens
 * the profile's service administration, scans its services and keeps that administration for later
 * calls. Both kinds of service are added in the same steps: create the service, find its UID in
 * the services table, configure it by that UID. Failures normally surface as exceptions carrying
 * the HRESULT, and a call that succeeds but yields no interface is thrown as E_FAIL.
 */
#include "ProfMan.h"

#include <strings.h>

#include <cstring>
#include <set>
#include <vector>

#include "VmExceptionMAPI.h"
#include "VmExceptionText.h"
#include "VmMAPIModule.h"
#include "VmSPropValue.h"

namespace ProfMan {

namespace {

const char kExchangeService[] = "MSEMS";
const char kExchangeDisplay[] = "Microsoft Exchange";
// The code a service answers when it still needs configuring.
const HRESULT kUnconfigured = static_cast<HRESULT>(0x80040700);

// The method argument has to be a string literal, since it is joined to the class prefix by
// literal concatenation. Being a macro, it also records the line of the throw itself in __LINE__.
#define VM_THROW_LIST(hr, text, method) \
  throw Error::VmExceptionMAPI((hr), (text), "ProfManProfilesArray", "ProfMan::CProfManProfilesArray::" method, __LINE__)
#define VM_THROW_PROFILE(hr, text, method) \
  throw Error::VmExceptionMAPI((hr), (text), "ProfManProfile", "ProfMan::CProfManProfile::" method, __LINE__)

// MAPI declares its text parameters without const, so the cast only satisfies the signature. The
// calls here pass no MAPI_UNICODE flag, which makes MAPI read the text as 8-bit characters.
LPTSTR T(const char* s) { return const_cast<LPTSTR>(s); }

// Steps shared by Load and CreateNewProfile: the profile administration and
// its table with the name and default columns.
void OpenProfileTable(CComPtr<IProfAdmin>& admin, CComPtr<IMAPITable>& table, const char* method) {
  HRESULT hr = VmMAPIModule::Instance().MAPIAdminProfiles(0, &admin);
  if (FAILED(hr) || !admin)
    throw Error::VmExceptionMAPI(FAILED(hr) ? hr : E_FAIL, "MAPIAdminProfiles failed.", "ProfManProfilesArray", method,
                                 __LINE__);
  hr = admin->GetProfileTable(0, &table);
  if (FAILED(hr) || !table)
    throw Error::VmExceptionMAPI(FAILED(hr) ? hr : E_FAIL, "GetProfileTable failed.", "ProfManProfilesArray", method,
                                 __LINE__);
  // The order fixes the indexes used by the callers: lpProps[0] is the name and lpProps[1] the
  // default flag.
  SizedSPropTagArray(2, columns) = {2, {PR_DISPLAY_NAME_A, PR_DEFAULT_PROFILE}};
  hr = table->SetColumns(reinterpret_cast<LPSPropTagArray>(&columns), 0);
  if (FAILED(hr))
    throw Error::VmExceptionMAPI(hr, "SetColumns on profiles table failed.", "ProfManProfilesArray", method, __LINE__);
}

// Leaves rows untouched when the table is empty, so callers must ask rows.IsValid() before reading
// cRows.
void QueryProfileRows(IMAPITable* table, VmSRowSet& rows, const char* method) {
  ULONG count = 0;
  HRESULT hr = table->GetRowCount(0, &count);
  // A count that could not be read is an error, never a guess.
  if (FAILED(hr))
    throw Error::VmExceptionMAPI(hr, "QueryRows on profiles table failed.", "ProfManProfilesArray", method, __LINE__);
  if (count == 0) return;
  hr = table->QueryRows(static_cast<LONG>(count), 0, &rows);
  if (FAILED(hr) || !rows.IsValid())
    throw Error::VmExceptionMAPI(FAILED(hr) ? hr : E_FAIL, "QueryRows on profiles table failed.",
                                 "ProfManProfilesArray", method, __LINE__);
}

// Every service row of the table with the given columns.
void QueryServices(IMsgServiceAdmin* admin, const std::vector<ULONG>& tags, VmSRowSet& rows, const char* tableText,
                   const char* source, const char* method) {
  CComPtr<IMAPITable> table;
  HRESULT hr = admin->GetMsgServiceTable(0, &table);
  if (FAILED(hr) || !table)
    throw Error::VmExceptionMAPI(FAILED(hr) ? hr : E_FAIL, tableText, source, method, __LINE__);
  // An SPropTagArray is a count followed by the tags, all ULONG, so a plain vector can serve as
  // one. Two tags give three elements: 2, the first tag, the second tag.
  std::vector<ULONG> block(1 + tags.size());
  block[0] = static_cast<ULONG>(tags.size());
  std::copy(tags.begin(), tags.end(), block.begin() + 1);
  hr = VmMAPIModule::Instance().HrQueryAllRows(table, reinterpret_cast<LPSPropTagArray>(block.data()), nullptr,
                                               nullptr, 0, &rows);
  if (FAILED(hr) || !rows.IsValid())
    throw Error::VmExceptionMAPI(FAILED(hr) ? hr : E_FAIL, "HrQueryAllRows on services table failed.", source, method,
                                 __LINE__);
}

}  // namespace

// ---------------------------------------------------------------- profile list
void CProfManProfilesArray::Load() {
  const char* method = "ProfMan::CProfManProfilesArray::Load";
  clear();
  CComPtr<IProfAdmin> admin;
  CComPtr<IMAPITable> table;
  OpenProfileTable(admin, table, method);
  VmSRowSet rows;
  QueryProfileRows(table, rows, method);
  if (!rows.IsValid()) return;
  for (ULONG i = 0; i < rows->cRows; ++i) {
    const SRow& row = rows->aRow[i];
    // A property MAPI cannot supply comes back with its tag type changed to PT_ERROR, so comparing
    // the whole tag also drops rows without a name.
    if (row.cValues < 2 || row.lpProps[0].ulPropTag != PR_DISPLAY_NAME_A || !row.lpProps[0].Value.lpszA) continue;
    // Only the type is tested: an error value in this column reads as not default and the profile
    // is still listed.
    bool isDefault = PROP_TYPE(row.lpProps[1].ulPropTag) == PT_BOOLEAN && row.lpProps[1].Value.b != 0;
    std::string name = row.lpProps[0].Value.lpszA;
    try {
      CRefCountPtr<CProfManProfile> profile(new CProfManProfile(name, isDefault, admin));
      (*this)[name] = profile;
    } catch (...) {
      // A profile whose services cannot be read is left out.
    }
  }
}

// Works on the flags noted when the entries were built and does not ask MAPI again. The result is
// a null pointer when no entry is marked as default.
CRefCountPtr<CProfManProfile> CProfManProfilesArray::GetDefaultProfile() const {
  for (const auto& entry : *this)
    if (entry.second && entry.second->IsDefault()) return entry.second;
  return CRefCountPtr<CProfManProfile>();
}

CRefCountPtr<CProfManProfile> CProfManProfilesArray::FindProfile(const std::string& name) const {
  for (const auto& entry : *this)
    if (entry.first == name) return entry.second;
  return CRefCountPtr<CProfManProfile>();
}

// Removes the profile from MAPI only; the list in memory keeps its entry until Load rebuilds it.
void CProfManProfilesArray::DeleteExistingProfile(const std::string& name) {
  CComPtr<IProfAdmin> admin;
  HRESULT hr = VmMAPIModule::Instance().MAPIAdminProfiles(0, &admin);
  if (FAILED(hr) || !admin) VM_THROW_LIST(FAILED(hr) ? hr : E_FAIL, "MAPIAdminProfiles failed.", "DeleteExistingProfile");
  hr = admin->DeleteProfile(T(name.c_str()), 0);
  // A profile that does not exist is already in the wanted state, so MAPI_E_NOT_FOUND passes as
  // success.
  if (FAILED(hr) && hr != MAPI_E_NOT_FOUND) {
    // "The profile cannot be deleted", in Polish (UTF-8 here).
    VM_THROW_LIST(hr, "Nie można usunąć profilu \"" + name + "\".", "DeleteExistingProfile");
  }
}

// Checks the name against the profile table, creates the profile, puts the former default back and
// then adds the new profile to the list. The table is read afresh, so profiles added since the
// last Load are seen as well.
CRefCountPtr<CProfManProfile> CProfManProfilesArray::CreateNewProfile(const std::string& name) {
  const char* method = "ProfMan::CProfManProfilesArray::CreateNewProfile";
  CComPtr<IProfAdmin> admin;
  CComPtr<IMAPITable> table;
  OpenProfileTable(admin, table, method);
  VmSRowSet rows;
  QueryProfileRows(table, rows, method);
  std::string currentDefault;
  for (ULONG i = 0; rows.IsValid() && i < rows->cRows; ++i) {
    const SRow& row = rows->aRow[i];
    if (row.cValues < 1 || row.lpProps[0].ulPropTag != PR_DISPLAY_NAME_A || !row.lpProps[0].Value.lpszA) continue;
    const char* existing = row.lpProps[0].Value.lpszA;
    // Letter case is ignored, so asking for 'WORK' is refused when 'Work' exists.
    if (strcasecmp(existing, name.c_str()) == 0)
      throw Error::VmExceptionText(std::string("Profile '") + existing +
                                       "' already exists, please provide another profile name.",
                                   "ProfManProfilesArray", __LINE__);
    if (row.cValues >= 2 && row.lpProps[1].ulPropTag == PR_DEFAULT_PROFILE && row.lpProps[1].Value.b != 0)
      currentDefault = existing;
  }
  HRESULT hr = admin->CreateProfile(T(name.c_str()), T(""), 0, 0);
  if (FAILED(hr)) {
    // The clean-up result is ignored so that the exception carries the code of the failed
    // creation.
    admin->DeleteProfile(T(name.c_str()), 0);
    VM_THROW_LIST(hr, "Error creating profile.", "CreateNewProfile");
  }
  // The default noted before the creation is set again, so that adding a profile does not change
  // it. With no former default there is nothing to restore.
  if (!currentDefault.empty()) admin->SetDefaultProfile(T(currentDefault.c_str()), 0);
  CRefCountPtr<CProfManProfile> profile(new CProfManProfile(name, false, admin));
  (*this)[name] = profile;
  return profile;
}

// ---------------------------------------------------------------- profile
CProfManProfile::CProfManProfile(const std::string& name, bool isDefault, IProfAdmin* profileAdmin)
    : m_name(name), m_default(isDefault ? TRUE : FALSE), m_profileAdmin(profileAdmin) {
  Initialize(name, profileAdmin);
}

void CProfManProfile::Initialize(const std::string& name, IProfAdmin* profileAdmin) {
  m_name = name;
  m_profileAdmin = profileAdmin;
  m_serviceAdmin.m_admin.Release();
  if (!profileAdmin) VM_THROW_PROFILE(E_FAIL, "AdminServices failed. Couldn't get profile.", "Initialize");
  HRESULT hr = profileAdmin->AdminServices(T(name.c_str()), T(""), 0, 0, &m_serviceAdmin.m_admin);
  if (FAILED(hr) || !m_serviceAdmin.m_admin)
    VM_THROW_PROFILE(FAILED(hr) ? hr : E_FAIL, "AdminServices failed. Couldn't get profile.", "Initialize");
  CComPtr<IMAPITable> table;
  hr = m_serviceAdmin.m_admin->GetMsgServiceTable(0, &table);
  if (FAILED(hr) || !table) VM_THROW_PROFILE(FAILED(hr) ? hr : E_FAIL, "Failed to get services table.", "Initialize");
  SizedSPropTagArray(2, columns) = {2, {PR_DISPLAY_NAME_A, PR_SERVICE_NAME_A}};
  VmSRowSet rows;
  hr = VmMAPIModule::Instance().HrQueryAllRows(table, reinterpret_cast<LPSPropTagArray>(&columns), nullptr, nullptr,
                                               0, &rows);
  if (FAILED(hr) || !rows.IsValid()) VM_THROW_PROFILE(FAILED(hr) ? hr : E_FAIL, "HrQueryAllRows failed", "Initialize");
  for (ULONG i = 0; i < rows->cRows; ++i) {
    const SRow& row = rows->aRow[i];
    if (row.cValues < 2) continue;
    // Either property may come back as an error value, and then its Value holds no string pointer
    // to compare.
    if (PROP_TYPE(row.lpProps[0].ulPropTag) == PT_ERROR || PROP_TYPE(row.lpProps[1].ulPropTag) == PT_ERROR) continue;
    if (!row.lpProps[1].Value.lpszA || std::strcmp(row.lpProps[1].Value.lpszA, kExchangeService) != 0) continue;
    // Should the table hold several such services, each match replaces the one before, so the last
    // row counts.
    m_exchange = new CProfManServiceExchangeServer();
    m_exchange->SetAdmins(m_profileAdmin, m_serviceAdmin.m_admin);
  }
  m_pst = new CProfManServicesPST(m_serviceAdmin.m_admin);
}

// Adds the Exchange service and configures it in up to three attempts: the mailbox as given, the
// mailbox with a leading '=', then the dialog if allowed. Returns true once configured and false
// when the user cancels; other failures throw.
bool CProfManProfile::CreateExchangeServerService(const std::string& server, const std::string& mailbox,
                                                  bool allowDialog) {
  if (!m_exchange.IsNull())
    // "An Exchange service is already defined in this profile", in Polish.
    throw Error::VmExceptionText("Serwis Exchange jest już zdefiniowany w tym profilu.", "ProfManProfile", __LINE__);
  IMsgServiceAdmin* admin = m_serviceAdmin.m_admin;
  if (!admin) VM_THROW_PROFILE(E_FAIL, "Failed to get services table.", "CreateExchangeServerService");
  // A cancelled earlier call returns without removing the service it created, so the service can
  // exist while m_exchange is still null. Testing the table keeps a second one from being added.
  if (!m_serviceAdmin.HasService(kExchangeService)) {
    HRESULT hr = admin->CreateMsgService(T(kExchangeService), T(kExchangeDisplay), 0, 0);
    if (FAILED(hr))
      VM_THROW_PROFILE(hr, "Error creating Microsoft Exchange service provider.", "CreateExchangeServerService");
  }
  CComPtr<IMAPITable> table;
  HRESULT hr = admin->GetMsgServiceTable(0, &table);
  if (FAILED(hr) || !table)
    VM_THROW_PROFILE(FAILED(hr) ? hr : E_FAIL, "Failed to get services table.", "CreateExchangeServerService");
  SizedSPropTagArray(2, columns) = {2, {PR_SERVICE_NAME_A, PR_SERVICE_UID}};
  SPropValue match;
  std::memset(&match, 0, sizeof(match));
  match.ulPropTag = PR_SERVICE_NAME_A;
  match.Value.lpszA = T(kExchangeService);
  SRestriction restriction;
  std::memset(&restriction, 0, sizeof(restriction));
  // Lets the table return only rows whose service name is the whole text, not a part of it. The
  // restriction merely points at match, so match has to live until the query is done.
  restriction.rt = RES_CONTENT;
  restriction.res.resContent.ulFuzzyLevel = FL_FULLSTRING;
  restriction.res.resContent.ulPropTag = PR_SERVICE_NAME_A;
  restriction.res.resContent.lpProp = &match;
  VmSRowSet rows;
  hr = VmMAPIModule::Instance().HrQueryAllRows(table, reinterpret_cast<LPSPropTagArray>(&columns), &restriction,
                                               nullptr, 0, &rows);
  // The columns were requested as name, then UID, so lpProps[1] must carry the UID tag and at
  // least the 16 bytes of a MAPIUID before it is used as one.
  if (FAILED(hr) || !rows.IsValid() || rows->cRows == 0 || rows->aRow[0].cValues < 2 ||
      rows->aRow[0].lpProps[1].ulPropTag != PR_SERVICE_UID || rows->aRow[0].lpProps[1].Value.bin.cb < sizeof(MAPIUID))
    VM_THROW_PROFILE(FAILED(hr) ? hr : E_FAIL,
                     "Error creating Microsoft Exchange service provider. Failed to find the service.",
                     "CreateExchangeServerService");
  // This points into the memory of rows, so rows must outlive every ConfigureMsgService call
  // below.
  LPMAPIUID uid = reinterpret_cast<LPMAPIUID>(rows->aRow[0].lpProps[1].Value.bin.lpb);

  // The two values only borrow their text from mailboxText and server, so they are built afresh
  // for each attempt.
  auto configure = [&](const std::string& mailboxText) {
    SPropValue values[2];
    std::memset(values, 0, sizeof(values));
    values[0].ulPropTag = PR_PROFILE_UNRESOLVED_NAME;
    values[0].Value.lpszA = T(mailboxText.c_str());
    values[1].ulPropTag = PR_PROFILE_UNRESOLVED_SERVER;
    values[1].Value.lpszA = T(server.c_str());
    return admin->ConfigureMsgService(uid, 0, 0, 2, values);
  };
  hr = configure(mailbox);
  if (hr == MAPI_E_USER_CANCEL) return false;
  // Either code says that the service still needs settings. For mailbox 'sales' the second attempt
  // sends '=sales'; other errors skip it.
  if (hr == kUnconfigured || hr == MAPI_E_UNCONFIGURED) {
    hr = configure("=" + mailbox);
    if (hr == MAPI_E_USER_CANCEL) return false;
  }
  // Reached with whatever error the earlier attempts left. No properties are passed, so the
  // settings come from the user, and MAPI_E_USER_CANCEL is tested before FAILED because it is a
  // failure code itself.
  if (FAILED(hr) && allowDialog) {
    hr = admin->ConfigureMsgService(uid, 0, SERVICE_UI_ALWAYS, 0, nullptr);
    if (hr == MAPI_E_USER_CANCEL) return false;
  }
  if (FAILED(hr))
    VM_THROW_PROFILE(hr, "Error configuring Microsoft Exchage service in the profile.", "CreateExchangeServerService");
  m_exchange = new CProfManServiceExchangeServer();
  return true;
}

// ---------------------------------------------------------------- services
bool CProfManMsgServiceAdmin::HasService(const std::string& serviceName) {
  if (!m_admin) return false;
  VmSRowSet rows;
  QueryServices(m_admin, {PR_SERVICE_NAME_A}, rows, "Failed to get services table.", "ProfManMsgServiceAdmin",
                "ProfMan::CProfManMsgServiceAdmin::HasService");
  for (ULONG i = 0; i < rows->cRows; ++i) {
    const SRow& row = rows->aRow[i];
    if (row.cValues >= 1 && row.lpProps[0].ulPropTag == PR_SERVICE_NAME_A && row.lpProps[0].Value.lpszA &&
        serviceName == row.lpProps[0].Value.lpszA)
      return true;
  }
  return false;
}

// Copies the UID of the first service with exactly this name. When it returns false, out has not
// been written.
bool CProfManMsgServiceAdmin::GetServiceGUID(const std::string& serviceName, MAPIUID& out) {
  if (!m_admin) return false;
  VmSRowSet rows;
  QueryServices(m_admin, {PR_SERVICE_NAME_A, PR_SERVICE_UID}, rows, "Failed to get services table.",
                "ProfManMsgServiceAdmin", "ProfMan::CProfManMsgServiceAdmin::GetServiceGUID");
  for (ULONG i = 0; i < rows->cRows; ++i) {
    const SRow& row = rows->aRow[i];
    if (row.cValues < 2 || row.lpProps[0].ulPropTag != PR_SERVICE_NAME_A ||
        row.lpProps[1].ulPropTag != PR_SERVICE_UID || !row.lpProps[0].Value.lpszA ||
        serviceName != row.lpProps[0].Value.lpszA)
      continue;
    const SBinary& uid = row.lpProps[1].Value.bin;
    if (uid.lpb) std::memcpy(out.ab, uid.lpb, uid.cb < 16 ? uid.cb : 16);
    return true;
  }
  return false;
}

namespace {

// Collects the UIDs so that AddService can compare the table before and after a creation. Rows
// whose UID is missing or not 16 bytes long are passed over.
std::set<std::string> ServiceUids(IMsgServiceAdmin* admin) {
  VmSRowSet rows;
  QueryServices(admin, {PR_SERVICE_UID, PR_SERVICE_NAME_A, PR_DISPLAY_NAME_A}, rows, "GetMsgServiceTable failed.",
                "ProfManServicesPST", "ProfMan::CProfManServicesPST::AddService");
  std::set<std::string> uids;
  for (ULONG i = 0; i < rows->cRows; ++i) {
    const SRow& row = rows->aRow[i];
    if (row.cValues >= 1 && row.lpProps[0].ulPropTag == PR_SERVICE_UID && row.lpProps[0].Value.bin.cb == 16 &&
        row.lpProps[0].Value.bin.lpb)
      uids.insert(std::string(reinterpret_cast<const char*>(row.lpProps[0].Value.bin.lpb), 16));
  }
  return uids;
}

}  // namespace

CRefCountPtr<CProfManServicePST> CProfManServicesPST::AddService(const char* path, const std::string& displayName,
                                                                 bool unicode) {
  const char* method = "ProfMan::CProfManServicesPST::AddService";
  if (!path) return CRefCountPtr<CProfManServicePST>();
  if (!m_admin) throw Error::VmExceptionMAPI(E_FAIL, "GetMsgServiceTable failed.", "ProfManServicesPST", method, __LINE__);
  // CreateMsgService does not report the UID of the service it makes, so the UID is found by
  // difference: with A and B before and A, B and C after, C is the new one.
  std::set<std::string> before = ServiceUids(m_admin);
  HRESULT hr = m_admin->CreateMsgService(T(unicode ? "MSUPST MS" : "MSPST MS"), nullptr, 0, 0);
  if (FAILED(hr))
    throw Error::VmExceptionMAPI(hr, "CreateMsgService failed. Failed to create a new PST service.",
                                 "ProfManServicesPST", method, __LINE__);
  std::set<std::string> after = ServiceUids(m_admin);
  std::string added;
  for (const auto& uid : after)
    if (!before.count(uid)) {
      added = uid;
      break;
    }
  if (added.empty()) throw Error::VmExceptionText("Failed to find newly added service.", "ProfManServicesPST", method, __LINE__);
  MAPIUID uid;
  std::memcpy(uid.ab, added.data(), 16);

  LPSPropValue values = nullptr;
  hr = VmMAPIModule::Instance().MAPIAllocateBuffer(2 * sizeof(SPropValue), reinterpret_cast<LPVOID*>(&values));
  if (FAILED(hr) || !values)
    throw Error::VmExceptionMAPI(FAILED(hr) ? hr : E_OUTOFMEMORY,
                                 "Failed to configure PST service. ConfigureMsgService failed.", "ProfManServicesPST",
                                 method, __LINE__);
  std::memset(values, 0, 2 * sizeof(SPropValue));
  // This has to be a named variable: values[1] points into it until ConfigureMsgService returns.
  std::string display = displayName.empty() ? std::string("Personal Folders") : displayName;
  values[0].ulPropTag = PR_PST_PATH_A;
  values[0].Value.lpszA = T(path);
  values[1].ulPropTag = PR_DISPLAY_NAME_A;
  values[1].Value.lpszA = T(display.c_str());
  hr = m_admin->ConfigureMsgService(&uid, 0, 0, 2, values);
  // Freed before the result is tested, so the throw below cannot leak the block.
  VmMAPIModule::Instance().MAPIFreeBuffer(values);
  if (FAILED(hr))
    throw Error::VmExceptionMAPI(hr, "Failed to configure PST service. ConfigureMsgService failed.",
                                 "ProfManServicesPST", method, __LINE__);
  return CRefCountPtr<CProfManServicePST>(new CProfManServicePST(uid));
}

void CProfManServicesPST::DeleteService(CRefCountPtr<CProfManServicePST> service) {
  if (service.IsNull() || !m_admin) return;
  MAPIUID uid = service->GetUID();
  HRESULT hr = m_admin->DeleteMsgService(&uid);
  if (FAILED(hr))
    throw Error::VmExceptionMAPI(hr, "Failed to remove a PST service. DeleteService failed", "ProfManServicesPST",
                                 "ProfMan::CProfManServicesPST::DeleteService", __LINE__);
}

}  // namespace ProfMan
