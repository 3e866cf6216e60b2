// Directory queries: the attributes of found directory objects as typed
// value lists, with a text form and an archive form.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "CRefCountPtr.h"
#include "CRefCountedT.h"
#include "IVmLogFile.h"
#include "VmHelpers.h"
#include "VmMemoryArchive.h"
#include "VmSimpleArrayT.h"
#include "adshlp.h"

namespace STLPred {
// Orders narrow names without regard to ASCII letter case.
struct BinStrNoCaseLess {
  bool operator()(const std::string& a, const std::string& b) const;
};
}  // namespace STLPred

namespace AD {

class VmADValue : public CRefCountedT<FreeThreadedModel> {
 public:
  enum Type { TypeString = 1, TypeInteger = 2, TypeTime = 3, TypeBinary = 4 };

  ~VmADValue() override = default;
  virtual int32_t GetType() const = 0;
  // The value body: version, element count, elements.
  virtual void Save(VmMemoryArchive& ar) const = 0;
  // Clears the list and reads a value body. False when the body is damaged
  // (a count or length larger than the bytes present, a missing element);
  // the elements read before the damage are kept.
  virtual bool Load(VmMemoryArchive& ar) = 0;
  // The elements joined by " ;".
  virtual std::string ToString() const = 0;

  // An empty value of the type; null for an unknown type id.
  static CRefCountPtr<VmADValue> Create(int32_t type);
};

class VmADValueString : public VmADValue {
 public:
  int32_t GetType() const override { return TypeString; }
  void Save(VmMemoryArchive& ar) const override;
  bool Load(VmMemoryArchive& ar) override;
  std::string ToString() const override;
  std::vector<std::u16string> m_values;
};

class VmADValueInteger : public VmADValue {
 public:
  int32_t GetType() const override { return TypeInteger; }
  void Save(VmMemoryArchive& ar) const override;
  bool Load(VmMemoryArchive& ar) override;
  std::string ToString() const override;
  std::vector<int32_t> m_values;
};

class VmADValueTime : public VmADValue {
 public:
  int32_t GetType() const override { return TypeTime; }
  // Times travel as 32-bit seconds; later times are cut to their low bits.
  void Save(VmMemoryArchive& ar) const override;
  bool Load(VmMemoryArchive& ar) override;
  // "%Y.%m.%d %H:%M" in local time.
  std::string ToString() const override;
  std::vector<int64_t> m_values;  // seconds since 1970-01-01 UTC
};

class VmADValueBinary : public VmADValue {
 public:
  int32_t GetType() const override { return TypeBinary; }
  void Save(VmMemoryArchive& ar) const override;
  bool Load(VmMemoryArchive& ar) override;
  // Upper-case hex digits of each array.
  std::string ToString() const override;
  std::vector<CRefCountPtr<VmByteArray>> m_values;  // never a null pointer
};

// Writes the type id, then the value body.
void SaveValue(VmMemoryArchive& ar, const VmADValue& value);
// Reads a type id and a value body; null for an unknown type or a damaged body.
CRefCountPtr<VmADValue> LoadValue(VmMemoryArchive& ar);

class VmADQueryResultset : public CRefCountedT<FreeThreadedModel> {
 public:
  typedef std::map<std::string, CRefCountPtr<VmADValue>, STLPred::BinStrNoCaseLess> Map;

  VmADQueryResultset();
  ~VmADQueryResultset() override;
  VmADQueryResultset(const VmADQueryResultset&) = delete;
  VmADQueryResultset& operator=(const VmADQueryResultset&) = delete;

  bool IsEmpty();
  CRefCountPtr<VmADValue> Get(const std::string& name);
  // Empty when the name is missing or holds another kind of value.
  CRefCountPtr<VmADValueString> GetString(const std::string& name);
  void Set(const std::string& name, const CRefCountPtr<VmADValue>& value);
  // The names in map order (a copy, for callers that list the set).
  std::vector<std::string> GetNames();

  void Save(VmMemoryArchive& ar);
  // Replaces the entries with those of the archive. A damaged archive (a
  // count larger than the bytes present, an unknown type id, a damaged
  // value) ends the read there: the entries read before it are kept and the
  // answer is false.
  bool Load(VmMemoryArchive& ar);

 private:
  Map m_map;
  CRITICAL_SECTION m_cs;
};

typedef CRefCountPtr<VmADQueryResultset> VmADQueryResultsetPtr;

class VmADQuery {
 public:
  VmADQuery() = default;
  virtual ~VmADQuery() = default;

  // The first object of the Global Catalog (or, failing that, of the LDAP
  // server) searched with the filter.
  CRefCountPtr<VmADQueryResultset> SearchAll(LPWSTR* names, DWORD count, LPCWSTR filter, ADS_SCOPEENUM scope,
                                             bool useGlobalCatalog, Error::IVmLogFile* log);
  CRefCountPtr<VmADQueryResultset> SearchFirstRow(LPWSTR* names, DWORD count, LPCWSTR filter,
                                                  IDirectorySearch* search, ADS_SCOPEENUM scope,
                                                  Error::IVmLogFile* log);
  std::vector<CRefCountPtr<VmADQueryResultset>> Search(LPWSTR* names, DWORD count, LPCWSTR filter,
                                                       IDirectorySearch* search, ADS_SCOPEENUM scope,
                                                       Error::IVmLogFile* log);
  CRefCountPtr<VmADQueryResultset> SearchDistingushedName(std::u16string dn, LPWSTR* names, DWORD count,
                                                          bool useGlobalCatalog, Error::IVmLogFile* log);

  bool UsedGlobalCatalog() const { return m_globalCatalog; }

  // The name as it is bound behind "GC://" or "LDAP://": without those
  // prefixes, and with every '/' written "\/" unless it already holds "\/".
  static std::u16string NormaliseDN(std::u16string dn);
  // Escapes outside text for use as a value in a search filter: '*', '(',
  // ')', '\' and NUL become "\2a", "\28", "\29", "\5c" and "\00".
  static std::u16string EscapeFilterValue(const std::u16string& value);
  // Adds a found attribute to the result set under its name.
  static void AddAttribute(VmADQueryResultset& set, LPCWSTR name, ADSTYPE type, const ADSVALUE* values,
                           DWORD count);

 private:
  bool m_globalCatalog = false;
};

}  // namespace AD
