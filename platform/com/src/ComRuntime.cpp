// The COM run time: thread initialisation, class objects of this process,
// the global interface table, GUID and ProgID texts, task memory.
#include "objbase.h"
#include "winsys.h"

#include <cstdlib>
#include <map>
#include <mutex>
#include <string>

namespace {

// ---------------------------------------------------------------- threads
struct ThreadState {
  int count = 0;
  DWORD model = 0;
};
thread_local ThreadState tThread;

bool ThreadInitialised() { return tThread.count > 0; }

// ---------------------------------------------------------------- class objects
struct ClassEntry {
  CLSID clsid;
  IUnknown* object;
};
std::mutex gClassLock;
std::map<DWORD, ClassEntry> gClasses;
DWORD gNextClassCookie = 1;
std::map<std::u16string, CLSID> gProgIds;

// ---------------------------------------------------------------- global interface table
// Objects of this layer are free-threaded, so the table keeps the pointer it
// was given (AddRef'd) and hands out QueryInterface results of it.
class GlobalInterfaceTable : public IGlobalInterfaceTable {
 public:
  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_IGlobalInterfaceTable) {
      *ppv = static_cast<IGlobalInterfaceTable*>(this);
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  // One table per process that lives as long as the process.
  STDMETHODIMP_(ULONG) AddRef() override { return 2; }
  STDMETHODIMP_(ULONG) Release() override { return 1; }

  STDMETHODIMP RegisterInterfaceInGlobal(IUnknown* unk, REFIID riid, DWORD* cookie) override {
    if (!unk || !cookie) return E_INVALIDARG;
    *cookie = 0;
    IUnknown* held = nullptr;
    // The pointer must really offer the interface it is registered under.
    HRESULT hr = unk->QueryInterface(riid, reinterpret_cast<void**>(&held));
    if (FAILED(hr)) return hr;
    std::lock_guard<std::mutex> lock(lock_);
    DWORD c = next_++;
    if (next_ == 0) next_ = 1;
    entries_[c] = Entry{held, riid};
    *cookie = c;
    return S_OK;
  }

  STDMETHODIMP RevokeInterfaceFromGlobal(DWORD cookie) override {
    IUnknown* victim = nullptr;
    {
      std::lock_guard<std::mutex> lock(lock_);
      auto it = entries_.find(cookie);
      if (it == entries_.end()) return E_INVALIDARG;
      victim = it->second.object;
      entries_.erase(it);
    }
    victim->Release();  // outside the lock: a final release may run any code
    return S_OK;
  }

  STDMETHODIMP GetInterfaceFromGlobal(DWORD cookie, REFIID riid, void** ppv) override {
    if (!ppv) return E_INVALIDARG;
    *ppv = nullptr;
    if (!ThreadInitialised()) return CO_E_NOTINITIALIZED;
    IUnknown* object = nullptr;
    {
      std::lock_guard<std::mutex> lock(lock_);
      auto it = entries_.find(cookie);
      if (it == entries_.end()) return E_INVALIDARG;
      object = it->second.object;
      object->AddRef();
    }
    HRESULT hr = object->QueryInterface(riid, ppv);
    object->Release();
    return hr;
  }

 private:
  struct Entry {
    IUnknown* object;
    IID iid;
  };
  std::mutex lock_;
  std::map<DWORD, Entry> entries_;
  DWORD next_ = 0x100;
};

GlobalInterfaceTable& TheTable() {
  static GlobalInterfaceTable* table = new GlobalInterfaceTable();  // never destroyed: used at exit too
  return *table;
}

// ---------------------------------------------------------------- GUID text
int HexValue(char16_t c) {
  if (c >= u'0' && c <= u'9') return c - u'0';
  if (c >= u'a' && c <= u'f') return c - u'a' + 10;
  if (c >= u'A' && c <= u'F') return c - u'A' + 10;
  return -1;
}

bool ParseGuid(LPCOLESTR text, GUID& out) {
  // {8-4-4-4-12}
  static const char kPattern[] = "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}";
  uint8_t bytes[16];
  int nibbles = 0;
  for (int i = 0; kPattern[i]; ++i) {
    char16_t c = text[i];
    if (c == 0) return false;
    if (kPattern[i] == 'X') {
      int v = HexValue(c);
      if (v < 0) return false;
      if (nibbles % 2 == 0) bytes[nibbles / 2] = static_cast<uint8_t>(v << 4);
      else bytes[nibbles / 2] |= static_cast<uint8_t>(v);
      ++nibbles;
    } else if (c != static_cast<char16_t>(kPattern[i])) {
      return false;
    }
  }
  if (text[sizeof kPattern - 1] != 0) return false;
  out.Data1 = (uint32_t(bytes[0]) << 24) | (uint32_t(bytes[1]) << 16) | (uint32_t(bytes[2]) << 8) | bytes[3];
  out.Data2 = static_cast<uint16_t>((bytes[4] << 8) | bytes[5]);
  out.Data3 = static_cast<uint16_t>((bytes[6] << 8) | bytes[7]);
  for (int i = 0; i < 8; ++i) out.Data4[i] = bytes[8 + i];
  return true;
}

std::string ToNarrow(LPCOLESTR text) {
  // ProgIDs are ASCII; anything else cannot name a class here.
  std::string out;
  for (; *text; ++text) {
    if (*text > 0x7F) return {};
    out += static_cast<char>(*text);
  }
  return out;
}

}  // namespace

// ---------------------------------------------------------------- initialisation
HRESULT CoInitializeEx(LPVOID, DWORD coInit) {
  DWORD model = coInit & COINIT_APARTMENTTHREADED;
  if (tThread.count > 0) {
    if (tThread.model != model) return RPC_E_CHANGED_MODE;
    ++tThread.count;
    return S_FALSE;
  }
  tThread.count = 1;
  tThread.model = model;
  return S_OK;
}

HRESULT CoInitialize(LPVOID reserved) { return CoInitializeEx(reserved, COINIT_APARTMENTTHREADED); }

void CoUninitialize() {
  if (tThread.count > 0) --tThread.count;
}

// ---------------------------------------------------------------- class objects
HRESULT CoRegisterClassObject(REFCLSID clsid, IUnknown* object, DWORD, DWORD, LPDWORD cookie) {
  if (!object || !cookie) return E_INVALIDARG;
  object->AddRef();
  std::lock_guard<std::mutex> lock(gClassLock);
  DWORD c = gNextClassCookie++;
  gClasses[c] = ClassEntry{clsid, object};
  *cookie = c;
  return S_OK;
}

HRESULT CoRevokeClassObject(DWORD cookie) {
  IUnknown* victim = nullptr;
  {
    std::lock_guard<std::mutex> lock(gClassLock);
    auto it = gClasses.find(cookie);
    if (it == gClasses.end()) return E_INVALIDARG;
    victim = it->second.object;
    gClasses.erase(it);
  }
  victim->Release();
  return S_OK;
}

HRESULT CoGetClassObject(REFCLSID clsid, DWORD, LPVOID, REFIID riid, LPVOID* ppv) {
  if (!ppv) return E_INVALIDARG;
  *ppv = nullptr;
  if (!ThreadInitialised()) return CO_E_NOTINITIALIZED;
  IUnknown* object = nullptr;
  {
    std::lock_guard<std::mutex> lock(gClassLock);
    for (auto& [cookie, entry] : gClasses) {
      if (entry.clsid == clsid) {
        object = entry.object;
        object->AddRef();
        break;
      }
    }
  }
  if (!object) return REGDB_E_CLASSNOTREG;
  HRESULT hr = object->QueryInterface(riid, ppv);
  object->Release();
  return hr;
}

HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD context, REFIID riid, LPVOID* ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  if (!ThreadInitialised()) return CO_E_NOTINITIALIZED;
  if (clsid == CLSID_StdGlobalInterfaceTable) {
    if (outer) return CLASS_E_NOAGGREGATION;
    return TheTable().QueryInterface(riid, ppv);
  }
  IClassFactory* factory = nullptr;
  HRESULT hr = CoGetClassObject(clsid, context, nullptr, IID_IClassFactory, reinterpret_cast<void**>(&factory));
  if (FAILED(hr)) return hr;
  hr = factory->CreateInstance(outer, riid, ppv);
  factory->Release();
  return hr;
}

// ---------------------------------------------------------------- GUID and ProgID texts
HRESULT CLSIDFromString(LPCOLESTR text, LPCLSID clsid) {
  if (!clsid) return E_INVALIDARG;
  if (!text || !*text) {
    *clsid = GUID_NULL;
    return S_OK;
  }
  if (text[0] == u'{') {
    if (ParseGuid(text, *clsid)) return S_OK;
    *clsid = GUID_NULL;
    return CO_E_CLASSSTRING;
  }
  HRESULT hr = CLSIDFromProgID(text, clsid);
  return SUCCEEDED(hr) ? hr : CO_E_CLASSSTRING;
}

HRESULT IIDFromString(LPCOLESTR text, LPIID iid) {
  if (!iid) return E_INVALIDARG;
  if (!text) {
    *iid = GUID_NULL;
    return S_OK;
  }
  return ParseGuid(text, *iid) ? S_OK : E_INVALIDARG;
}

int StringFromGUID2(REFGUID g, LPOLESTR buffer, int size) {
  if (!buffer || size < 39) return 0;
  static const char kHex[] = "0123456789ABCDEF";
  uint8_t bytes[16] = {
      uint8_t(g.Data1 >> 24), uint8_t(g.Data1 >> 16), uint8_t(g.Data1 >> 8), uint8_t(g.Data1),
      uint8_t(g.Data2 >> 8),  uint8_t(g.Data2),       uint8_t(g.Data3 >> 8), uint8_t(g.Data3)};
  for (int i = 0; i < 8; ++i) bytes[8 + i] = g.Data4[i];
  int pos = 0;
  buffer[pos++] = u'{';
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) buffer[pos++] = u'-';
    buffer[pos++] = static_cast<char16_t>(kHex[bytes[i] >> 4]);
    buffer[pos++] = static_cast<char16_t>(kHex[bytes[i] & 15]);
  }
  buffer[pos++] = u'}';
  buffer[pos++] = 0;
  return pos;
}

HRESULT CLSIDFromProgID(LPCOLESTR progId, LPCLSID clsid) {
  if (!progId || !clsid) return E_INVALIDARG;
  {
    std::lock_guard<std::mutex> lock(gClassLock);
    auto it = gProgIds.find(progId);
    if (it != gProgIds.end()) {
      *clsid = it->second;
      return S_OK;
    }
  }
  std::string name = ToNarrow(progId);
  if (name.empty()) return CO_E_CLASSSTRING;
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_CLASSES_ROOT, (name + "\\CLSID").c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
    return CO_E_CLASSSTRING;
  char value[64] = {};
  DWORD size = sizeof value - 1;
  DWORD type = 0;
  LONG rc = RegQueryValueExA(key, nullptr, nullptr, &type, reinterpret_cast<LPBYTE>(value), &size);
  RegCloseKey(key);
  if (rc != ERROR_SUCCESS || type != REG_SZ) return CO_E_CLASSSTRING;
  std::u16string wide(value, value + std::strlen(value));
  return ParseGuid(wide.c_str(), *clsid) ? S_OK : CO_E_CLASSSTRING;
}

namespace Platform::Com {
void RegisterProgID(const std::u16string& progId, REFCLSID clsid) {
  std::lock_guard<std::mutex> lock(gClassLock);
  gProgIds[progId] = clsid;
}
void UnregisterProgID(const std::u16string& progId) {
  std::lock_guard<std::mutex> lock(gClassLock);
  gProgIds.erase(progId);
}
}  // namespace Platform::Com

// ---------------------------------------------------------------- task memory
LPVOID CoTaskMemAlloc(SIZE_T size) { return std::malloc(size ? size : 1); }
LPVOID CoTaskMemRealloc(LPVOID p, SIZE_T size) { return std::realloc(p, size ? size : 1); }
void CoTaskMemFree(LPVOID p) { std::free(p); }
