// storeeditor: stands in for a person using the mail client. It creates and
// lists profiles and stores, manages folders and items, and dumps an item's
// properties, all through the MAPI layer, so its changes reach the
// notifications of a program running on the same stores.
#include "mapicode.h"
#include "mapitags.h"
#include "mapiutil.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

const char* kUsage =
    "usage: storeeditor COMMAND ARGS [--store NAME]\n"
    "  create-profile NAME              list-profiles\n"
    "  create-store PROFILE DISPLAY [FILE]    list-stores PROFILE\n"
    "  list-folders PROFILE             create-folder PROFILE PATH [CLASS]\n"
    "  rename-folder PROFILE PATH NAME  delete-folder PROFILE PATH\n"
    "  add-item PROFILE PATH [--subject S] [--body B] [--class C] [--start T] [--end T]\n"
    "           [--to ADDR]... [--cc ADDR]... [--attach FILE]...   (prints the entry id)\n"
    "  set-item PROFILE ENTRYID [same options]   list-items PROFILE PATH\n"
    "  mark-read PROFILE ENTRYID        mark-unread PROFILE ENTRYID\n"
    "  delete-item PROFILE ENTRYID      dump PROFILE ENTRYID\n"
    "  random-edits PROFILE PATH --count N [--rate OPS_PER_S] [--seed S] [--tag T]\n"
    "           a person at work: adds (subject T-<seed>-<n>), changes and deletes\n"
    "           items at random; prints \"added|changed|deleted SUBJECT\" per edit\n"
    "PATH is a folder path below the top of the store, e.g. Inbox/Projects.\n"
    "Times are UTC, YYYY-MM-DDTHH:MM:SSZ; an appointment gets them as the mail client keeps them.\n";

int Fail(const char* what, HRESULT hr) {
  std::fprintf(stderr, "storeeditor: %s failed (0x%08X)\n", what, (unsigned)hr);
  return 2;
}

struct Options {
  std::vector<std::string> args;
  std::multimap<std::string, std::string> opts;
  std::string Get(const std::string& k) const {
    auto it = opts.find(k);
    return it == opts.end() ? std::string() : it->second;
  }
};

template <class T>
struct Ptr {
  T* p = nullptr;
  ~Ptr() { if (p) p->Release(); }
  T** operator&() { return &p; }
  T* operator->() { return p; }
};

std::string Hex(const SBinary& b) {
  static const char* d = "0123456789ABCDEF";
  std::string s;
  for (ULONG k = 0; k < b.cb; ++k) { s.push_back(d[b.lpb[k] >> 4]); s.push_back(d[b.lpb[k] & 15]); }
  return s;
}
bool Unhex(const std::string& s, std::string& out) {
  if (s.size() % 2 || s.size() > 4096) return false;
  out.clear();
  for (size_t k = 0; k < s.size(); k += 2) {
    unsigned v;
    if (std::sscanf(s.substr(k, 2).c_str(), "%2x", &v) != 1) return false;
    out.push_back((char)v);
  }
  return true;
}
bool ParseTime(const std::string& s, FILETIME& ft) {
  struct tm tm{};
  if (std::sscanf(s.c_str(), "%d-%d-%dT%d:%d:%d", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour, &tm.tm_min,
                  &tm.tm_sec) != 6)
    return false;
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  int64_t t = (int64_t)timegm(&tm);
  uint64_t v = (uint64_t)(t * 10000000LL + 116444736000000000LL);
  ft.dwLowDateTime = (DWORD)v;
  ft.dwHighDateTime = (DWORD)(v >> 32);
  return true;
}

class Editor {
 public:
  explicit Editor(Options o) : o_(std::move(o)) {}
  int Run();

 private:
  HRESULT Logon(const std::string& profile) {
    return MAPILogonEx(0, (LPTSTR)profile.c_str(), nullptr, MAPI_EXTENDED | MAPI_NEW_SESSION, &session_);
  }
  HRESULT OpenStore() {
    Ptr<IMAPITable> t;
    HRESULT hr = session_->GetMsgStoresTable(0, &t);
    if (FAILED(hr)) return hr;
    SizedSPropTagArray(3, cols) = {3, {PR_ENTRYID, PR_DISPLAY_NAME_A, PR_DEFAULT_STORE}};
    LPSRowSet rows = nullptr;
    hr = HrQueryAllRows(t.p, (LPSPropTagArray)&cols, nullptr, nullptr, 0, &rows);
    if (FAILED(hr)) return hr;
    std::string want = o_.Get("--store");
    int pick = -1;
    for (ULONG r = 0; r < rows->cRows; ++r) {
      auto* v = rows->aRow[r].lpProps;
      bool match = want.empty() ? (v[2].ulPropTag == PR_DEFAULT_STORE && v[2].Value.b)
                                : (v[1].ulPropTag == PR_DISPLAY_NAME_A && want == v[1].Value.lpszA);
      if (match && pick < 0) pick = (int)r;
    }
    if (pick < 0) { FreeProws(rows); return MAPI_E_NOT_FOUND; }
    auto& eid = rows->aRow[pick].lpProps[0].Value.bin;
    hr = session_->OpenMsgStore(0, eid.cb, (LPENTRYID)eid.lpb, nullptr, MAPI_BEST_ACCESS, &store_);
    FreeProws(rows);
    return hr;
  }
  HRESULT OpenFolder(const std::string& path, LPMAPIFOLDER* out) {
    LPSPropValue root = nullptr;
    HRESULT hr = HrGetOneProp(store_.p, PR_IPM_SUBTREE_ENTRYID, &root);
    if (FAILED(hr)) return hr;
    ULONG type = 0;
    LPUNKNOWN unk = nullptr;
    hr = store_->OpenEntry(root->Value.bin.cb, (LPENTRYID)root->Value.bin.lpb, nullptr, MAPI_BEST_ACCESS, &type, &unk);
    MAPIFreeBuffer(root);
    if (FAILED(hr)) return hr;
    LPMAPIFOLDER cur = (LPMAPIFOLDER)unk;
    std::stringstream ss(path);
    std::string part;
    while (std::getline(ss, part, '/')) {
      if (part.empty()) continue;
      LPMAPIFOLDER next = nullptr;
      hr = Child(cur, part, &next);
      cur->Release();
      if (FAILED(hr)) return hr;
      cur = next;
    }
    *out = cur;
    return S_OK;
  }
  HRESULT Child(LPMAPIFOLDER parent, const std::string& name, LPMAPIFOLDER* out) {
    Ptr<IMAPITable> t;
    HRESULT hr = parent->GetHierarchyTable(0, &t);
    if (FAILED(hr)) return hr;
    SPropValue v;
    v.ulPropTag = PR_DISPLAY_NAME_A;
    v.Value.lpszA = (LPSTR)name.c_str();
    SRestriction r;
    r.rt = RES_CONTENT;
    r.res.resContent.ulFuzzyLevel = FL_FULLSTRING | FL_IGNORECASE;
    r.res.resContent.ulPropTag = PR_DISPLAY_NAME_A;
    r.res.resContent.lpProp = &v;
    SizedSPropTagArray(1, cols) = {1, {PR_ENTRYID}};
    LPSRowSet rows = nullptr;
    hr = HrQueryAllRows(t.p, (LPSPropTagArray)&cols, &r, nullptr, 0, &rows);
    if (FAILED(hr)) return hr;
    if (rows->cRows == 0) { FreeProws(rows); return MAPI_E_NOT_FOUND; }
    ULONG type;
    auto& eid = rows->aRow[0].lpProps[0].Value.bin;
    hr = parent->OpenEntry(eid.cb, (LPENTRYID)eid.lpb, nullptr, MAPI_BEST_ACCESS, &type, (LPUNKNOWN*)out);
    FreeProws(rows);
    return hr;
  }
  HRESULT OpenItem(const std::string& hex, LPMESSAGE* out) {
    std::string eid;
    if (!Unhex(hex, eid)) return MAPI_E_INVALID_ENTRYID;
    ULONG type = 0;
    HRESULT hr = store_->OpenEntry((ULONG)eid.size(), (LPENTRYID)eid.data(), nullptr, MAPI_BEST_ACCESS, &type,
                                   (LPUNKNOWN*)out);
    if (SUCCEEDED(hr) && type != MAPI_MESSAGE) { (*out)->Release(); *out = nullptr; return MAPI_E_NOT_FOUND; }
    return hr;
  }
  // An appointment keeps its times where the mail client reads them: its own
  // start and end, the common start and end, and the duration in minutes,
  // beside the plain start and end dates.
  HRESULT SetAppointmentTimes(LPMESSAGE m) {
    if (!o_.opts.count("--start") && !o_.opts.count("--end")) return S_OK;
    LPSPropValue cls = nullptr;
    bool appointment = SUCCEEDED(HrGetOneProp(m, PR_MESSAGE_CLASS_A, &cls)) &&
                       std::strncmp(cls->Value.lpszA, "IPM.Appointment", 15) == 0;
    MAPIFreeBuffer(cls);
    if (!appointment) return S_OK;
    static const GUID kAppointmentSet = {0x00062002, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
    static const GUID kCommonSet = {0x00062008, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
    auto named = [&](const GUID& set, LONG id, ULONG type) -> ULONG {
      GUID g = set;
      MAPINAMEID name{};
      name.lpguid = &g;
      name.ulKind = MNID_ID;
      name.Kind.lID = id;
      LPMAPINAMEID names[1] = {&name};
      LPSPropTagArray tags = nullptr;
      if (FAILED(m->GetIDsFromNames(1, names, MAPI_CREATE, &tags)) || !tags) return 0;
      ULONG tag = CHANGE_PROP_TYPE(tags->aulPropTag[0], type);
      MAPIFreeBuffer(tags);
      return tag;
    };
    std::vector<SPropValue> vals;
    auto time = [&](ULONG tag, const FILETIME& ft) {
      SPropValue p{};
      p.ulPropTag = tag;
      p.Value.ft = ft;
      if (tag) vals.push_back(p);
    };
    FILETIME start{}, end{};
    bool hasStart = ParseTime(o_.Get("--start"), start), hasEnd = ParseTime(o_.Get("--end"), end);
    if (hasStart) {
      time(named(kAppointmentSet, 0x820D, PT_SYSTIME), start);
      time(named(kCommonSet, 0x8516, PT_SYSTIME), start);
    }
    if (hasEnd) {
      time(named(kAppointmentSet, 0x820E, PT_SYSTIME), end);
      time(named(kCommonSet, 0x8517, PT_SYSTIME), end);
    }
    if (hasStart && hasEnd) {
      auto ticks = [](const FILETIME& ft) { return (int64_t(ft.dwHighDateTime) << 32) | ft.dwLowDateTime; };
      SPropValue p{};
      p.ulPropTag = named(kAppointmentSet, 0x8213, PT_LONG);
      p.Value.l = LONG((ticks(end) - ticks(start)) / 600000000LL);
      if (p.ulPropTag) vals.push_back(p);
    }
    if (vals.size() != size_t(hasStart) * 2 + size_t(hasEnd) * 2 + size_t(hasStart && hasEnd))
      return MAPI_E_CALL_FAILED;
    return m->SetProps((ULONG)vals.size(), vals.data(), nullptr);
  }
  HRESULT ApplyItemOptions(LPMESSAGE m) {
    std::vector<SPropValue> vals;
    std::vector<std::string> keep;
    auto str = [&](ULONG tag, const std::string& v) {
      keep.push_back(v);
      SPropValue p{};
      p.ulPropTag = tag;
      vals.push_back(p);
    };
    if (o_.opts.count("--subject")) str(PR_SUBJECT_A, o_.Get("--subject"));
    if (o_.opts.count("--body")) str(PR_BODY_A, o_.Get("--body"));
    if (o_.opts.count("--class")) str(PR_MESSAGE_CLASS_A, o_.Get("--class"));
    for (size_t k = 0; k < vals.size(); ++k) vals[k].Value.lpszA = (LPSTR)keep[k].c_str();
    for (auto [opt, tag] : {std::pair<const char*, ULONG>{"--start", PR_START_DATE}, {"--end", PR_END_DATE}}) {
      if (!o_.opts.count(opt)) continue;
      SPropValue p{};
      p.ulPropTag = tag;
      if (!ParseTime(o_.Get(opt), p.Value.ft)) return MAPI_E_INVALID_PARAMETER;
      vals.push_back(p);
    }
    HRESULT hr = vals.empty() ? S_OK : m->SetProps((ULONG)vals.size(), vals.data(), nullptr);
    if (FAILED(hr)) return hr;
    if (FAILED(hr = SetAppointmentTimes(m))) return hr;
    std::vector<std::pair<std::string, ULONG>> recips;
    for (auto it = o_.opts.lower_bound("--to"); it != o_.opts.upper_bound("--to"); ++it) recips.push_back({it->second, MAPI_TO});
    for (auto it = o_.opts.lower_bound("--cc"); it != o_.opts.upper_bound("--cc"); ++it) recips.push_back({it->second, MAPI_CC});
    if (!recips.empty()) {
      LPADRLIST list = nullptr;
      if (MAPIAllocateBuffer((ULONG)CbNewADRLIST(recips.size()), (void**)&list) != S_OK) return MAPI_E_NOT_ENOUGH_MEMORY;
      list->cEntries = 0;
      for (auto& [addr, type] : recips) {
        LPSPropValue pv = nullptr;
        MAPIAllocateBuffer(4 * sizeof(SPropValue), (void**)&pv);
        const char* texts[3] = {addr.c_str(), "SMTP", addr.c_str()};
        ULONG tags[3] = {PR_DISPLAY_NAME_A, PR_ADDRTYPE_A, PR_EMAIL_ADDRESS_A};
        for (int k = 0; k < 3; ++k) {
          pv[k].ulPropTag = tags[k];
          MAPIAllocateMore((ULONG)std::strlen(texts[k]) + 1, pv, (void**)&pv[k].Value.lpszA);
          std::strcpy(pv[k].Value.lpszA, texts[k]);
        }
        pv[3].ulPropTag = PR_RECIPIENT_TYPE;
        pv[3].Value.l = (LONG)type;
        list->aEntries[list->cEntries].ulReserved1 = 0;
        list->aEntries[list->cEntries].cValues = 4;
        list->aEntries[list->cEntries].rgPropVals = pv;
        ++list->cEntries;
      }
      hr = m->ModifyRecipients(MODRECIP_ADD, list);
      FreePadrlist(list);
      if (FAILED(hr)) return hr;
    }
    for (auto it = o_.opts.lower_bound("--attach"); it != o_.opts.upper_bound("--attach"); ++it) {
      std::ifstream f(it->second, std::ios::binary);
      if (!f) return MAPI_E_NOT_FOUND;
      std::string data((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
      std::string name = it->second.substr(it->second.rfind('/') + 1);
      Ptr<IAttach> a;
      ULONG num = 0;
      hr = m->CreateAttach(nullptr, 0, &num, &a);
      if (FAILED(hr)) return hr;
      SPropValue p[3]{};
      p[0].ulPropTag = PR_ATTACH_METHOD;
      p[0].Value.l = ATTACH_BY_VALUE;
      p[1].ulPropTag = PR_ATTACH_LONG_FILENAME_A;
      p[1].Value.lpszA = (LPSTR)name.c_str();
      p[2].ulPropTag = PR_ATTACH_DATA_BIN;
      p[2].Value.bin.cb = (ULONG)data.size();
      p[2].Value.bin.lpb = (LPBYTE)data.data();
      if (FAILED(hr = a->SetProps(3, p, nullptr)) || FAILED(hr = a->SaveChanges(0))) return hr;
    }
    return S_OK;
  }
  int ListFolders() {
    Ptr<IMAPIFolder> f;
    HRESULT hr;
    if (FAILED(hr = OpenFolder("", &f))) return Fail("opening the folder", hr);
    Ptr<IMAPITable> t;
    hr = f->GetHierarchyTable(CONVENIENT_DEPTH, &t);
    if (FAILED(hr)) return Fail("GetHierarchyTable", hr);
    SizedSPropTagArray(3, cols) = {3, {PR_DEPTH, PR_DISPLAY_NAME_A, PR_CONTAINER_CLASS_A}};
    LPSRowSet rows = nullptr;
    hr = HrQueryAllRows(t.p, (LPSPropTagArray)&cols, nullptr, nullptr, 0, &rows);
    if (FAILED(hr)) return Fail("HrQueryAllRows", hr);
    for (ULONG r = 0; r < rows->cRows; ++r) {
      auto* v = rows->aRow[r].lpProps;
      std::printf("%*s%s%s%s\n", (int)(v[0].Value.l - 1) * 2, "", v[1].Value.lpszA,
                  v[2].ulPropTag == PR_CONTAINER_CLASS_A ? "  " : "",
                  v[2].ulPropTag == PR_CONTAINER_CLASS_A ? v[2].Value.lpszA : "");
    }
    FreeProws(rows);
    return 0;
  }

  // Items of the folder: entry id and subject.
  HRESULT ListItems(LPMAPIFOLDER f, std::vector<std::pair<std::string, std::string>>& items) {
    items.clear();
    Ptr<IMAPITable> t;
    HRESULT hr = f->GetContentsTable(0, &t);
    if (FAILED(hr)) return hr;
    SizedSPropTagArray(2, cols) = {2, {PR_ENTRYID, PR_SUBJECT_A}};
    LPSRowSet rows = nullptr;
    if (FAILED(hr = HrQueryAllRows(t.p, (LPSPropTagArray)&cols, nullptr, nullptr, 0, &rows))) return hr;
    for (ULONG r = 0; r < rows->cRows; ++r) {
      auto* v = rows->aRow[r].lpProps;
      items.emplace_back(Hex(v[0].Value.bin), v[1].ulPropTag == PR_SUBJECT_A ? v[1].Value.lpszA : "");
    }
    FreeProws(rows);
    return S_OK;
  }

  int RandomEdits() {
    LPMAPIFOLDER f = folder_.p;
    const long count = std::strtol(o_.Get("--count").c_str(), nullptr, 10);
    const double rate = o_.opts.count("--rate") ? std::strtod(o_.Get("--rate").c_str(), nullptr) : 0;
    const unsigned seed = o_.opts.count("--seed") ? (unsigned)std::strtoul(o_.Get("--seed").c_str(), nullptr, 10)
                                                   : (unsigned)std::random_device()();
    const std::string tag = o_.opts.count("--tag") ? o_.Get("--tag") : "item";
    std::mt19937 random(seed);
    std::vector<std::pair<std::string, std::string>> items;
    HRESULT hr = ListItems(f, items);
    if (FAILED(hr)) return Fail("listing the items", hr);
    auto start = std::chrono::steady_clock::now();
    for (long n = 0; n < count; ++n) {
      if (rate > 0)
        std::this_thread::sleep_until(start + std::chrono::microseconds((long long)(n * 1e6 / rate)));
      unsigned pick = random() % 100;
      // Other writers (the program) change the folder too: what is not
      // there any more is passed over.
      if (pick < 55 || items.empty()) {
        std::string subject = tag + "-" + std::to_string(seed) + "-" + std::to_string(n);
        Ptr<IMessage> m;
        if (FAILED(hr = f->CreateMessage(nullptr, 0, &m))) return Fail("CreateMessage", hr);
        SPropValue p[2]{};
        std::string body = "Body of " + subject;
        p[0].ulPropTag = PR_SUBJECT_A;
        p[0].Value.lpszA = (LPSTR)subject.c_str();
        p[1].ulPropTag = PR_BODY_A;
        p[1].Value.lpszA = (LPSTR)body.c_str();
        if (FAILED(hr = m->SetProps(2, p, nullptr))) return Fail("setting the item", hr);
        if (FAILED(hr = m->SaveChanges(KEEP_OPEN_READWRITE))) return Fail("SaveChanges", hr);
        LPSPropValue eid = nullptr;
        if (FAILED(hr = HrGetOneProp(m.p, PR_ENTRYID, &eid))) return Fail("reading the entry id", hr);
        items.emplace_back(Hex(eid->Value.bin), subject);
        MAPIFreeBuffer(eid);
        std::printf("added %s\n", subject.c_str());
      } else {
        size_t k = random() % items.size();
        auto item = items[k];
        std::string raw;
        Unhex(item.first, raw);
        if (pick < 85) {
          Ptr<IMessage> m;
          ULONG type = 0;
          if (FAILED(store_->OpenEntry((ULONG)raw.size(), (LPENTRYID)raw.data(), nullptr, MAPI_BEST_ACCESS, &type,
                                       (LPUNKNOWN*)&m))) {
            items.erase(items.begin() + (long)k);
            continue;
          }
          std::string body = "Changed " + std::to_string(n) + " of " + item.second;
          SPropValue p{};
          p.ulPropTag = PR_BODY_A;
          p.Value.lpszA = (LPSTR)body.c_str();
          if (SUCCEEDED(m->SetProps(1, &p, nullptr)) && SUCCEEDED(m->SaveChanges(0)))
            std::printf("changed %s\n", item.second.c_str());
        } else {
          SBinary b{(ULONG)raw.size(), (LPBYTE)raw.data()};
          ENTRYLIST list{1, &b};
          items.erase(items.begin() + (long)k);
          if (SUCCEEDED(f->DeleteMessages(&list, 0, nullptr, 0))) std::printf("deleted %s\n", item.second.c_str());
        }
      }
      std::fflush(stdout);
      // Now and then the folder as it is, with what the program brought.
      if (n % 50 == 49 && FAILED(ListItems(f, items))) return Fail("listing the items", hr);
    }
    return 0;
  }

  // The commands. Each runs with what its row in kCommands opens for it.
  int CreateProfile() {
    HRESULT hr = admin_->CreateProfile((LPTSTR)o_.args[1].c_str(), nullptr, 0, 0);
    return FAILED(hr) ? Fail("CreateProfile", hr) : 0;
  }
  int ListProfiles() {
    Ptr<IMAPITable> t;
    HRESULT hr;
    if (FAILED(hr = admin_->GetProfileTable(0, &t))) return Fail("GetProfileTable", hr);
    return PrintNames(t.p, PR_DEFAULT_PROFILE);
  }
  int CreateStore() {
    const auto& a = o_.args;
    HRESULT hr;
    Ptr<IMsgServiceAdmin> svc;
    if (FAILED(hr = admin_->AdminServices((LPTSTR)a[1].c_str(), nullptr, 0, 0, &svc))) return Fail("AdminServices", hr);
    if (FAILED(hr = svc->CreateMsgService((LPTSTR)"MSUPST MS", (LPTSTR)a[2].c_str(), 0, 0)))
      return Fail("CreateMsgService", hr);
    Ptr<IMAPITable> t;
    if (FAILED(hr = svc->GetMsgServiceTable(0, &t))) return Fail("GetMsgServiceTable", hr);
    SizedSPropTagArray(1, cols) = {1, {PR_SERVICE_UID}};
    LPSRowSet rows = nullptr;
    if (FAILED(hr = HrQueryAllRows(t.p, (LPSPropTagArray)&cols, nullptr, nullptr, 0, &rows))) return Fail("HrQueryAllRows", hr);
    if (rows->cRows == 0) {
      FreeProws(rows);
      return Fail("HrQueryAllRows", hr);
    }
    MAPIUID uid;
    std::memcpy(uid.ab, rows->aRow[rows->cRows - 1].lpProps[0].Value.bin.lpb, 16);
    FreeProws(rows);
    SPropValue p[2]{};
    p[0].ulPropTag = PR_DISPLAY_NAME_A;
    p[0].Value.lpszA = (LPSTR)a[2].c_str();
    p[1].ulPropTag = PR_PST_PATH_A;
    p[1].Value.lpszA = (LPSTR)(a.size() > 3 ? a[3].c_str() : "");
    if (FAILED(hr = svc->ConfigureMsgService(&uid, 0, 0, a.size() > 3 ? 2 : 1, p))) return Fail("ConfigureMsgService", hr);
    return 0;
  }
  int ListStores() {
    Ptr<IMAPITable> t;
    HRESULT hr;
    if (FAILED(hr = session_->GetMsgStoresTable(0, &t))) return Fail("GetMsgStoresTable", hr);
    return PrintNames(t.p, PR_DEFAULT_STORE);
  }
  // Profiles and stores: the display name, marked when it is the default.
  int PrintNames(LPMAPITABLE t, ULONG defaultTag) {
    SizedSPropTagArray(2, cols) = {2, {PR_DISPLAY_NAME_A, defaultTag}};
    LPSRowSet rows = nullptr;
    HRESULT hr;
    if (FAILED(hr = HrQueryAllRows(t, (LPSPropTagArray)&cols, nullptr, nullptr, 0, &rows))) return Fail("HrQueryAllRows", hr);
    for (ULONG r = 0; r < rows->cRows; ++r)
      std::printf("%s%s\n", rows->aRow[r].lpProps[0].Value.lpszA, rows->aRow[r].lpProps[1].Value.b ? " (default)" : "");
    FreeProws(rows);
    return 0;
  }
  // PATH's parent folder, opened, and the last name in PATH.
  HRESULT OpenParent(LPMAPIFOLDER* parent, std::string& name) {
    const std::string& path = o_.args[2];
    size_t slash = path.rfind('/');
    name = slash == std::string::npos ? path : path.substr(slash + 1);
    return OpenFolder(slash == std::string::npos ? "" : path.substr(0, slash), parent);
  }
  int CreateFolder() {
    Ptr<IMAPIFolder> parent;
    std::string name;
    HRESULT hr;
    if (FAILED(hr = OpenParent(&parent, name))) return Fail("opening the parent folder", hr);
    Ptr<IMAPIFolder> f;
    if (FAILED(hr = parent->CreateFolder(FOLDER_GENERIC, (LPTSTR)name.c_str(), nullptr, nullptr, 0, &f)))
      return Fail("CreateFolder", hr);
    if (o_.args.size() > 3) {
      SPropValue p{};
      p.ulPropTag = PR_CONTAINER_CLASS_A;
      p.Value.lpszA = (LPSTR)o_.args[3].c_str();
      if (FAILED(hr = HrSetOneProp(f.p, &p))) return Fail("setting the class", hr);
    }
    return 0;
  }
  // rename-folder and delete-folder.
  int ChangeFolder() {
    const std::string& cmd = o_.args[0];
    Ptr<IMAPIFolder> parent;
    std::string name;
    HRESULT hr;
    if (FAILED(hr = OpenParent(&parent, name))) return Fail("opening the parent folder", hr);
    Ptr<IMAPIFolder> f;
    if (FAILED(hr = Child(parent.p, name, &f))) return Fail("opening the folder", hr);
    LPSPropValue eid = nullptr;
    if (FAILED(hr = HrGetOneProp(f.p, PR_ENTRYID, &eid))) return Fail("reading the entry id", hr);
    if (cmd == "rename-folder") {
      SPropValue p{};
      p.ulPropTag = PR_DISPLAY_NAME_A;
      p.Value.lpszA = (LPSTR)o_.args[3].c_str();
      hr = HrSetOneProp(f.p, &p);
    } else {
      hr = parent->DeleteFolder(eid->Value.bin.cb, (LPENTRYID)eid->Value.bin.lpb, 0, nullptr, DEL_FOLDERS | DEL_MESSAGES);
    }
    MAPIFreeBuffer(eid);
    return FAILED(hr) ? Fail(cmd.c_str(), hr) : 0;
  }
  int AddItem() {
    Ptr<IMessage> m;
    HRESULT hr;
    if (FAILED(hr = folder_->CreateMessage(nullptr, 0, &m))) return Fail("CreateMessage", hr);
    if (FAILED(hr = ApplyItemOptions(m.p))) return Fail("setting the item", hr);
    if (FAILED(hr = m->SaveChanges(KEEP_OPEN_READWRITE))) return Fail("SaveChanges", hr);
    LPSPropValue eid = nullptr;
    if (FAILED(hr = HrGetOneProp(m.p, PR_ENTRYID, &eid))) return Fail("reading the entry id", hr);
    std::printf("%s\n", Hex(eid->Value.bin).c_str());
    MAPIFreeBuffer(eid);
    return 0;
  }
  int PrintItems() {
    Ptr<IMAPITable> t;
    HRESULT hr;
    if (FAILED(hr = folder_->GetContentsTable(0, &t))) return Fail("GetContentsTable", hr);
    SizedSPropTagArray(3, cols) = {3, {PR_ENTRYID, PR_MESSAGE_FLAGS, PR_SUBJECT_A}};
    LPSRowSet rows = nullptr;
    if (FAILED(hr = HrQueryAllRows(t.p, (LPSPropTagArray)&cols, nullptr, nullptr, 0, &rows))) return Fail("HrQueryAllRows", hr);
    for (ULONG r = 0; r < rows->cRows; ++r) {
      auto* v = rows->aRow[r].lpProps;
      std::printf("%s %s %s\n", Hex(v[0].Value.bin).c_str(), (v[1].Value.l & MSGFLAG_READ) ? "read  " : "unread",
                  v[2].ulPropTag == PR_SUBJECT_A ? v[2].Value.lpszA : "");
    }
    FreeProws(rows);
    return 0;
  }
  int SetItem() {
    HRESULT hr;
    if (FAILED(hr = ApplyItemOptions(item_.p))) return Fail("setting the item", hr);
    return FAILED(hr = item_->SaveChanges(0)) ? Fail("SaveChanges", hr) : 0;
  }
  // mark-read and mark-unread.
  int MarkRead() {
    HRESULT hr = item_->SetReadFlag(o_.args[0] == "mark-read" ? 0 : CLEAR_READ_FLAG);
    return FAILED(hr) ? Fail("SetReadFlag", hr) : 0;
  }
  int DeleteItem() {
    LPSPropValue parent = nullptr;
    HRESULT hr;
    if (FAILED(hr = HrGetOneProp(item_.p, PR_PARENT_ENTRYID, &parent))) return Fail("reading the folder", hr);
    Ptr<IMAPIFolder> f;
    ULONG type;
    hr = store_->OpenEntry(parent->Value.bin.cb, (LPENTRYID)parent->Value.bin.lpb, nullptr, MAPI_BEST_ACCESS, &type,
                           (LPUNKNOWN*)&f);
    MAPIFreeBuffer(parent);
    if (FAILED(hr)) return Fail("opening the folder", hr);
    std::string eid;
    Unhex(o_.args[2], eid);
    SBinary b{(ULONG)eid.size(), (LPBYTE)eid.data()};
    ENTRYLIST list{1, &b};
    return FAILED(hr = f->DeleteMessages(&list, 0, nullptr, 0)) ? Fail("DeleteMessages", hr) : 0;
  }
  int Dump() {
    ULONG n = 0;
    LPSPropValue vals = nullptr;
    HRESULT hr;
    if (FAILED(hr = item_->GetProps(nullptr, 0, &n, &vals))) return Fail("GetProps", hr);
    for (ULONG k = 0; k < n; ++k) {
      const SPropValue& v = vals[k];
      std::printf("0x%08X ", (unsigned)v.ulPropTag);
      switch (PROP_TYPE(v.ulPropTag)) {
        case PT_STRING8: std::printf("%s\n", v.Value.lpszA); break;
        case PT_LONG: std::printf("%ld\n", (long)v.Value.l); break;
        case PT_BOOLEAN: std::printf("%s\n", v.Value.b ? "true" : "false"); break;
        case PT_BINARY: std::printf("%s\n", Hex(v.Value.bin).c_str()); break;
        case PT_SYSTIME: {
          uint64_t ft = ((uint64_t)v.Value.ft.dwHighDateTime << 32) | v.Value.ft.dwLowDateTime;
          time_t t = (time_t)((ft - 116444736000000000ULL) / 10000000ULL);
          char buf[32];
          std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", std::gmtime(&t));
          std::printf("%s\n", buf);
          break;
        }
        default: std::printf("(type 0x%X)\n", (unsigned)PROP_TYPE(v.ulPropTag));
      }
    }
    MAPIFreeBuffer(vals);
    return 0;
  }

  // What a command opens before it runs, each level with the ones before:
  // the profile administration, or a session on PROFILE (the first
  // argument), its store, and the folder PATH or the item ENTRYID (the second).
  enum class Opens { Admin, Session, Store, Folder, Item };
  struct Command {
    const char* name;
    size_t args;  // at least, after the command's name
    Opens opens;
    int (Editor::*run)();
  };
  static const Command kCommands[];

  Options o_;
  // Released in the reverse order: the item and folder before the store and session.
  Ptr<IMAPISession> session_;
  Ptr<IMsgStore> store_;
  Ptr<IProfAdmin> admin_;
  Ptr<IMAPIFolder> folder_;
  Ptr<IMessage> item_;
};

const Editor::Command Editor::kCommands[] = {
    {"create-profile", 1, Opens::Admin, &Editor::CreateProfile},
    {"list-profiles", 0, Opens::Admin, &Editor::ListProfiles},
    {"create-store", 2, Opens::Admin, &Editor::CreateStore},
    {"list-stores", 1, Opens::Session, &Editor::ListStores},
    {"list-folders", 1, Opens::Store, &Editor::ListFolders},
    {"create-folder", 2, Opens::Store, &Editor::CreateFolder},
    {"rename-folder", 3, Opens::Store, &Editor::ChangeFolder},
    {"delete-folder", 2, Opens::Store, &Editor::ChangeFolder},
    {"random-edits", 2, Opens::Folder, &Editor::RandomEdits},
    {"add-item", 2, Opens::Folder, &Editor::AddItem},
    {"list-items", 2, Opens::Folder, &Editor::PrintItems},
    {"set-item", 2, Opens::Item, &Editor::SetItem},
    {"mark-read", 2, Opens::Item, &Editor::MarkRead},
    {"mark-unread", 2, Opens::Item, &Editor::MarkRead},
    {"delete-item", 2, Opens::Item, &Editor::DeleteItem},
    {"dump", 2, Opens::Item, &Editor::Dump},
};

int Editor::Run() {
  const auto& a = o_.args;
  const Command* cmd = nullptr;
  for (const Command& c : kCommands)
    if (!a.empty() && a[0] == c.name) cmd = &c;
  if (!cmd || a.size() < cmd->args + 1) {
    std::fputs(kUsage, stderr);
    return 1;
  }
  HRESULT hr;
  if (cmd->opens == Opens::Admin) {
    if (FAILED(hr = MAPIAdminProfiles(0, &admin_))) return Fail("MAPIAdminProfiles", hr);
  } else {
    if (FAILED(hr = Logon(a[1]))) return Fail("MAPILogonEx", hr);
    if (cmd->opens >= Opens::Store && FAILED(hr = OpenStore())) return Fail("opening the store", hr);
    if (cmd->opens == Opens::Folder && FAILED(hr = OpenFolder(a[2], &folder_))) return Fail("opening the folder", hr);
    if (cmd->opens == Opens::Item && FAILED(hr = OpenItem(a[2], &item_))) return Fail("opening the item", hr);
  }
  return (this->*cmd->run)();
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int k = 1; k < argc; ++k) {
    std::string s = argv[k];
    if (s.rfind("--", 0) == 0 && k + 1 < argc) o.opts.emplace(s, argv[++k]);
    else o.args.push_back(s);
  }
  HRESULT hr = MAPIInitialize(nullptr);
  if (FAILED(hr)) return Fail("MAPIInitialize", hr);
  int rc;
  {
    Editor e(o);
    rc = e.Run();
  }
  MAPIUninitialize();
  return rc;
}
