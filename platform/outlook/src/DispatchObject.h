// The base of every object-model object: reference counting, member lookup
// by name (any letter case) and Invoke with the automation argument shapes.
#pragma once

#include "oleauto.h"

#include <atomic>
#include <string>
#include <vector>

namespace Platform::Outlook {

enum MemberKind : unsigned { kGet = 1, kPut = 2, kMethod = 4 };

struct Member {
  const char16_t* name;
  unsigned kinds;
};

// The arguments of one call, in parameter order, as values (by-reference
// arguments are dereferenced). A missing optional argument is VT_ERROR
// DISP_E_PARAMNOTFOUND or VT_EMPTY.
class Args {
 public:
  Args() = default;
  ~Args();
  Args(const Args&) = delete;
  Args& operator=(const Args&) = delete;
  HRESULT Load(const DISPPARAMS* params, bool put);

  size_t size() const { return values_.size(); }
  bool Missing(size_t i) const;
  const VARIANT* At(size_t i) const { return i < values_.size() ? &values_[i] : nullptr; }
  // Coercions; false when the argument is missing or does not convert.
  bool Long(size_t i, LONG& out) const;
  bool Bool(size_t i, bool& out) const;
  bool Text(size_t i, std::u16string& out) const;
  bool Date(size_t i, DATE& out) const;
  // The value of a property put.
  const VARIANT& PutValue() const { return put_; }
  bool PutLong(LONG& out) const;
  bool PutBool(bool& out) const;
  bool PutText(std::u16string& out) const;
  bool PutDate(DATE& out) const;

 private:
  std::vector<VARIANT> values_;
  VARIANT put_{};
};

class DispatchObject : public IDispatch {
 public:
  DispatchObject() = default;
  virtual ~DispatchObject() = default;
  DispatchObject(const DispatchObject&) = delete;
  DispatchObject& operator=(const DispatchObject&) = delete;

  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override;
  STDMETHODIMP_(ULONG) AddRef() override { return ++refs_; }
  STDMETHODIMP_(ULONG) Release() override {
    ULONG n = --refs_;
    if (n == 0) delete this;
    return n;
  }
  STDMETHODIMP GetTypeInfoCount(UINT* count) override;
  STDMETHODIMP GetTypeInfo(UINT, LCID, ITypeInfo** info) override;
  STDMETHODIMP GetIDsOfNames(REFIID riid, LPOLESTR* names, UINT count, LCID, DISPID* ids) override;
  STDMETHODIMP Invoke(DISPID id, REFIID riid, LCID, WORD flags, DISPPARAMS* params, VARIANT* result,
                      EXCEPINFO* excep, UINT* argErr) override;

 protected:
  virtual const std::vector<Member>& Members() const = 0;
  // One call; name is the member's canonical name from Members(), kind the
  // one of kGet, kPut, kMethod that applies. result may be null.
  virtual HRESULT Call(const std::u16string& name, unsigned kind, const Args& args, VARIANT* result) = 0;
  // Raises an object-model error: Invoke answers DISP_E_EXCEPTION with this
  // description and code.
  HRESULT Raise(HRESULT scode, const std::u16string& description);

 private:
  std::atomic<ULONG> refs_{1};
  std::u16string errorText_;
  HRESULT errorCode_ = S_OK;
};

// Results.
void SetText(VARIANT* v, const std::u16string& text);
void SetLong(VARIANT* v, LONG value);
void SetBool(VARIANT* v, bool value);
void SetDate(VARIANT* v, DATE value);
// Takes over the reference (a null object gives a VT_DISPATCH null).
void SetObject(VARIANT* v, IDispatch* object);
void SetUnknown(VARIANT* v, IUnknown* object);

// Lower-case ASCII letters for name comparison.
std::u16string FoldCase(const std::u16string& text);

}  // namespace Platform::Outlook
