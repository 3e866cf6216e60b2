// VARIANT lifetimes and conversion.
#include "oleauto.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

namespace {

// The value of a variant after following one reference, without owning it.
bool Deref(const VARIANTARG* src, VARIANT& out) {
  out = *src;
  if (!(src->vt & VT_BYREF)) return true;
  VARTYPE base = src->vt & ~VT_BYREF;
  if (!src->byref) return false;
  if (base == VT_VARIANT) {
    const VARIANT* inner = src->pvarVal;
    if (inner->vt & VT_BYREF) return false;  // one level only, as the original
    out = *inner;
    return true;
  }
  out.vt = base;
  if (base & VT_ARRAY) {
    out.parray = *src->pparray;
    return true;
  }
  switch (base) {
    case VT_I1: case VT_UI1: out.bVal = *src->pbVal; break;
    case VT_I2: case VT_UI2: case VT_BOOL: out.iVal = *src->piVal; break;
    case VT_I4: case VT_UI4: case VT_INT: case VT_UINT: case VT_ERROR: case VT_R4: out.lVal = *src->plVal; break;
    case VT_I8: case VT_UI8: case VT_R8: case VT_DATE: case VT_CY: out.llVal = *src->pllVal; break;
    case VT_BSTR: out.bstrVal = *src->pbstrVal; break;
    case VT_UNKNOWN: case VT_DISPATCH: out.punkVal = *src->ppunkVal; break;
    default: return false;
  }
  return true;
}

std::u16string Widen(const std::string& s) { return std::u16string(s.begin(), s.end()); }

// An ASCII-only narrow copy of a BSTR, trimmed of blanks; false for others.
bool Narrow(BSTR b, std::string& out) {
  out.clear();
  UINT n = SysStringLen(b);
  for (UINT i = 0; i < n; ++i) {
    if (b[i] == 0 || b[i] > 0x7F) return false;
    out += static_cast<char>(b[i]);
  }
  size_t first = out.find_first_not_of(" \t");
  size_t last = out.find_last_not_of(" \t");
  out = first == std::string::npos ? std::string() : out.substr(first, last - first + 1);
  return true;
}

bool IEquals(const std::string& a, const char* b) {
  size_t n = std::strlen(b);
  if (a.size() != n) return false;
  for (size_t i = 0; i < n; ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != b[i]) return false;
  return true;
}

// -------------------------------------------------------------- dates
long long DaysFromCivil(long long y, unsigned m, unsigned d) {
  y -= m <= 2;
  long long era = (y >= 0 ? y : y - 399) / 400;
  unsigned yoe = static_cast<unsigned>(y - era * 400);
  unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<long long>(doe) - 719468;
}

void CivilFromDays(long long z, int& y, unsigned& m, unsigned& d) {
  z += 719468;
  long long era = (z >= 0 ? z : z - 146096) / 146097;
  unsigned doe = static_cast<unsigned>(z - era * 146097);
  unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  long long yy = static_cast<long long>(yoe) + era * 400;
  unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y = static_cast<int>(yy + (m <= 2));
}

const long long kEpochDays = DaysFromCivil(1899, 12, 30);
constexpr double kMinDate = -657434.0;          // 0100-01-01
constexpr double kMaxDate = 2958465.99999999;   // 9999-12-31 23:59:59

struct Parts {
  int year;
  unsigned month, day, hour, minute, second, dayOfWeek;
};

bool DateToParts(DATE date, Parts& p) {
  if (!(date >= kMinDate && date < kMaxDate + 1e-6)) return false;
  double whole = std::trunc(date);
  long long days = static_cast<long long>(whole);
  long long secs = std::llround(std::fabs(date - whole) * 86400.0);
  if (secs >= 86400) {
    days += 1;
    secs -= 86400;
  }
  CivilFromDays(days + kEpochDays, p.year, p.month, p.day);
  p.hour = static_cast<unsigned>(secs / 3600);
  p.minute = static_cast<unsigned>(secs / 60 % 60);
  p.second = static_cast<unsigned>(secs % 60);
  long long dow = (days + kEpochDays + 4) % 7;  // 1970-01-01 was a Thursday
  p.dayOfWeek = static_cast<unsigned>(dow < 0 ? dow + 7 : dow);
  return true;
}

bool PartsToDate(int y, unsigned mo, unsigned d, unsigned h, unsigned mi, unsigned s, DATE& out) {
  if (y < 100 || y > 9999 || mo < 1 || mo > 12 || d < 1 || h > 23 || mi > 59 || s > 59) return false;
  static const unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  if (d > kDays[mo - 1] + (mo == 2 && leap ? 1 : 0)) return false;
  long long days = DaysFromCivil(y, mo, d) - kEpochDays;
  double frac = (h * 3600.0 + mi * 60.0 + s) / 86400.0;
  // Before the epoch the fraction still counts forward within the day.
  out = days >= 0 ? days + frac : days - frac;
  return true;
}

std::string TwoDigits(unsigned v) {
  std::string s = std::to_string(v);
  return v < 10 ? "0" + s : s;
}

std::string FormatDate(DATE date, bool& ok) {
  Parts p{};
  ok = DateToParts(date, p);
  if (!ok) return {};
  bool hasDate = std::trunc(date) != 0;
  bool hasTime = p.hour || p.minute || p.second;
  std::string out;
  if (hasDate || !hasTime)
    out = std::to_string(p.month) + "/" + std::to_string(p.day) + "/" + std::to_string(p.year);
  if (hasTime) {
    unsigned h12 = p.hour % 12 == 0 ? 12 : p.hour % 12;
    if (!out.empty()) out += " ";
    out += std::to_string(h12) + ":" + TwoDigits(p.minute) + ":" + TwoDigits(p.second) +
           (p.hour < 12 ? " AM" : " PM");
  }
  return out;
}

// Reads unsigned digits at pos; false when there are none or too many.
bool Digits(const std::string& s, size_t& pos, unsigned& value, size_t maxDigits) {
  size_t start = pos;
  value = 0;
  while (pos < s.size() && std::isdigit(static_cast<unsigned char>(s[pos])) && pos - start < maxDigits)
    value = value * 10 + unsigned(s[pos++] - '0');
  return pos > start && (pos == s.size() || !std::isdigit(static_cast<unsigned char>(s[pos])));
}

bool ParseTime(const std::string& s, size_t& pos, unsigned& h, unsigned& mi, unsigned& sec) {
  sec = 0;
  if (!Digits(s, pos, h, 2) || pos >= s.size() || s[pos] != ':') return false;
  ++pos;
  if (!Digits(s, pos, mi, 2)) return false;
  if (pos < s.size() && s[pos] == ':') {
    ++pos;
    if (!Digits(s, pos, sec, 2)) return false;
  }
  while (pos < s.size() && s[pos] == ' ') ++pos;
  if (pos + 2 <= s.size()) {
    std::string suffix = s.substr(pos, 2);
    bool am = IEquals(suffix, "am"), pm = IEquals(suffix, "pm");
    if (am || pm) {
      if (h < 1 || h > 12) return false;
      h = (h % 12) + (pm ? 12 : 0);
      pos += 2;
    }
  }
  return true;
}

// M/D/YYYY, YYYY-MM-DD, either with a time after a blank (or T), or a time alone.
bool ParseDate(const std::string& s, DATE& out) {
  size_t pos = 0;
  unsigned a = 0, b = 0, c = 0, h = 0, mi = 0, sec = 0;
  int year = 1899;
  unsigned month = 12, day = 30;
  bool haveDate = false;
  size_t probe = 0;
  unsigned first = 0;
  if (Digits(s, probe, first, 4) && probe < s.size() && (s[probe] == '/' || s[probe] == '-')) {
    char sep = s[probe];
    pos = probe + 1;
    if (!Digits(s, pos, b, 2) || pos >= s.size() || s[pos] != sep) return false;
    ++pos;
    if (!Digits(s, pos, c, 4)) return false;
    a = first;
    if (sep == '/') {
      month = a, day = b, year = int(c);
    } else {
      year = int(a), month = b, day = c;
    }
    haveDate = true;
    if (pos < s.size() && (s[pos] == ' ' || s[pos] == 'T')) {
      while (pos < s.size() && (s[pos] == ' ' || s[pos] == 'T')) ++pos;
      if (pos < s.size() && !ParseTime(s, pos, h, mi, sec)) return false;
    }
  } else if (!ParseTime(s, pos, h, mi, sec)) {
    return false;
  }
  if (pos != s.size()) return false;
  if (!haveDate) {
    out = (h * 3600.0 + mi * 60.0 + sec) / 86400.0;
    return h < 24 && mi < 60 && sec < 60;
  }
  return PartsToDate(year, month, day, h, mi, sec, out);
}

// -------------------------------------------------------------- numbers
std::string FormatReal(double v, int digits) {
  if (v == 0) return "0";
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::general, digits);
  std::string s(buf, r.ptr);
  for (char& ch : s)
    if (ch == 'e') ch = 'E';
  // The original writes E+20, not E+020, and no leading zero padding either.
  return s;
}

bool ParseReal(const std::string& s, double& out) {
  if (s.empty()) return false;
  const char* begin = s.data();
  const char* end = s.data() + s.size();
  if (*begin == '+') ++begin;
  auto r = std::from_chars(begin, end, out);
  return r.ec == std::errc() && r.ptr == end && std::isfinite(out);
}

double RoundHalfEven(double v) { return std::nearbyint(v); }  // default rounding mode: to even

enum class Kind { Empty, Null, Signed, Unsigned, Real, Bool, Date, Text, Object, Currency, Bad };

struct Value {
  Kind kind = Kind::Bad;
  long long i = 0;
  unsigned long long u = 0;
  double r = 0;
  BSTR text = nullptr;
  IUnknown* object = nullptr;
  bool isDispatch = false;
};

Value Classify(const VARIANT& v) {
  Value out;
  switch (v.vt) {
    case VT_EMPTY: out.kind = Kind::Empty; break;
    case VT_NULL: out.kind = Kind::Null; break;
    case VT_I1: out.kind = Kind::Signed, out.i = v.cVal; break;
    case VT_I2: out.kind = Kind::Signed, out.i = v.iVal; break;
    case VT_I4: out.kind = Kind::Signed, out.i = v.lVal; break;
    case VT_INT: out.kind = Kind::Signed, out.i = v.intVal; break;
    case VT_I8: out.kind = Kind::Signed, out.i = v.llVal; break;
    case VT_UI1: out.kind = Kind::Unsigned, out.u = v.bVal; break;
    case VT_UI2: out.kind = Kind::Unsigned, out.u = v.uiVal; break;
    case VT_UI4: out.kind = Kind::Unsigned, out.u = v.ulVal; break;
    case VT_UINT: out.kind = Kind::Unsigned, out.u = v.uintVal; break;
    case VT_UI8: out.kind = Kind::Unsigned, out.u = v.ullVal; break;
    case VT_R4: out.kind = Kind::Real, out.r = v.fltVal; break;
    case VT_R8: out.kind = Kind::Real, out.r = v.dblVal; break;
    case VT_CY: out.kind = Kind::Currency, out.r = double(v.cyVal.int64) / 10000.0; break;
    case VT_BOOL: out.kind = Kind::Bool, out.i = v.boolVal ? -1 : 0; break;
    case VT_DATE: out.kind = Kind::Date, out.r = v.date; break;
    case VT_BSTR: out.kind = Kind::Text, out.text = v.bstrVal; break;
    case VT_DISPATCH: out.kind = Kind::Object, out.object = v.pdispVal, out.isDispatch = true; break;
    case VT_UNKNOWN: out.kind = Kind::Object, out.object = v.punkVal; break;
    default: break;
  }
  return out;
}

HRESULT Convert(VARIANT& dest, const VARIANT& src, USHORT flags, VARTYPE vt, int depth);

// The number a value stands for: signed, unsigned or real.
HRESULT ToNumber(const Value& v, Kind& kind, long long& i, unsigned long long& u, double& r) {
  switch (v.kind) {
    case Kind::Empty: kind = Kind::Signed, i = 0; return S_OK;
    case Kind::Signed: case Kind::Bool: kind = Kind::Signed, i = v.i; return S_OK;
    case Kind::Unsigned: kind = Kind::Unsigned, u = v.u; return S_OK;
    case Kind::Real: case Kind::Date: case Kind::Currency: kind = Kind::Real, r = v.r; return S_OK;
    case Kind::Text: {
      std::string s;
      if (!Narrow(v.text, s)) return DISP_E_TYPEMISMATCH;
      long long whole = 0;
      auto res = std::from_chars(s.data() + (!s.empty() && s[0] == '+'), s.data() + s.size(), whole);
      if (!s.empty() && res.ec == std::errc() && res.ptr == s.data() + s.size()) {
        kind = Kind::Signed, i = whole;
        return S_OK;
      }
      if (res.ec == std::errc::result_out_of_range && res.ptr == s.data() + s.size()) return DISP_E_OVERFLOW;
      if (!ParseReal(s, r)) return DISP_E_TYPEMISMATCH;
      kind = Kind::Real;
      return S_OK;
    }
    default: return DISP_E_TYPEMISMATCH;
  }
}

template <class T>
HRESULT FitInteger(Kind kind, long long i, unsigned long long u, double r, T& out) {
  using L = std::numeric_limits<T>;
  if (kind == Kind::Real) {
    double rounded = RoundHalfEven(r);
    if (!(rounded >= double(L::min()) && rounded <= double(L::max()))) return DISP_E_OVERFLOW;
    // double(max) of 64-bit types rounds up; the comparison above lets it through.
    if (rounded >= 9.2233720368547758e18 && L::max() == std::numeric_limits<long long>::max()) return DISP_E_OVERFLOW;
    if (rounded >= 1.8446744073709552e19) return DISP_E_OVERFLOW;
    out = static_cast<T>(rounded);
    return S_OK;
  }
  if (kind == Kind::Unsigned) {
    if (u > static_cast<unsigned long long>(L::max())) return DISP_E_OVERFLOW;
    out = static_cast<T>(u);
    return S_OK;
  }
  if (L::is_signed) {
    if (i < static_cast<long long>(L::min()) || i > static_cast<long long>(L::max())) return DISP_E_OVERFLOW;
  } else if (i < 0 || static_cast<unsigned long long>(i) > static_cast<unsigned long long>(L::max())) {
    return DISP_E_OVERFLOW;
  }
  out = static_cast<T>(i);
  return S_OK;
}

double AsReal(Kind kind, long long i, unsigned long long u, double r) {
  return kind == Kind::Real ? r : kind == Kind::Unsigned ? double(u) : double(i);
}

HRESULT ToText(const Value& v, USHORT flags, std::string& out) {
  switch (v.kind) {
    case Kind::Empty: out.clear(); return S_OK;
    case Kind::Signed: out = std::to_string(v.i); return S_OK;
    case Kind::Unsigned: out = std::to_string(v.u); return S_OK;
    case Kind::Real: out = FormatReal(v.r, 15); return S_OK;
    case Kind::Currency: out = FormatReal(v.r, 19); return S_OK;
    case Kind::Bool:
      if (flags & (VARIANT_ALPHABOOL | VARIANT_LOCALBOOL)) out = v.i ? "True" : "False";
      else out = v.i ? "-1" : "0";
      return S_OK;
    case Kind::Date: {
      bool ok = false;
      out = FormatDate(v.r, ok);
      return ok ? S_OK : DISP_E_OVERFLOW;
    }
    default: return DISP_E_TYPEMISMATCH;
  }
}

HRESULT DefaultValue(IUnknown* object, VARIANT& out) {
  VariantInit(&out);
  if (!object) return DISP_E_TYPEMISMATCH;
  IDispatch* disp = nullptr;
  if (FAILED(object->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&disp))) || !disp)
    return DISP_E_TYPEMISMATCH;
  DISPPARAMS none{nullptr, nullptr, 0, 0};
  HRESULT hr = disp->Invoke(DISPID_VALUE, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_PROPERTYGET, &none, &out,
                            nullptr, nullptr);
  disp->Release();
  if (FAILED(hr)) {
    VariantClear(&out);
    return DISP_E_TYPEMISMATCH;
  }
  return S_OK;
}

HRESULT Convert(VARIANT& dest, const VARIANT& src, USHORT flags, VARTYPE vt, int depth) {
  Value v = Classify(src);
  if (v.kind == Kind::Bad) return DISP_E_BADVARTYPE;
  VariantInit(&dest);

  if (v.kind == Kind::Object && vt != VT_DISPATCH && vt != VT_UNKNOWN) {
    if ((flags & VARIANT_NOVALUEPROP) || depth > 4) return DISP_E_TYPEMISMATCH;
    VARIANT value;
    HRESULT hr = DefaultValue(v.object, value);
    if (FAILED(hr)) return hr;
    hr = Convert(dest, value, flags, vt, depth + 1);
    VariantClear(&value);
    return hr;
  }

  switch (vt) {
    case VT_EMPTY:
      if (v.kind != Kind::Empty) return DISP_E_TYPEMISMATCH;
      return S_OK;
    case VT_NULL:
      if (v.kind != Kind::Null) return DISP_E_TYPEMISMATCH;
      dest.vt = VT_NULL;
      return S_OK;
    case VT_BSTR: {
      if (v.kind == Kind::Text) {
        dest.bstrVal = v.text ? SysAllocStringLen(v.text, SysStringLen(v.text)) : nullptr;
        if (v.text && !dest.bstrVal) return E_OUTOFMEMORY;
        dest.vt = VT_BSTR;
        return S_OK;
      }
      std::string text;
      HRESULT hr = ToText(v, flags, text);
      if (FAILED(hr)) return hr;
      std::u16string wide = Widen(text);
      dest.bstrVal = SysAllocStringLen(wide.data(), static_cast<UINT>(wide.size()));
      if (!dest.bstrVal) return E_OUTOFMEMORY;
      dest.vt = VT_BSTR;
      return S_OK;
    }
    case VT_DISPATCH:
    case VT_UNKNOWN: {
      if (v.kind == Kind::Empty) {
        dest.vt = vt;
        dest.punkVal = nullptr;
        return S_OK;
      }
      if (v.kind != Kind::Object) return DISP_E_TYPEMISMATCH;
      if (!v.object) {
        dest.vt = vt;
        return S_OK;
      }
      void* p = nullptr;
      if (FAILED(v.object->QueryInterface(vt == VT_DISPATCH ? IID_IDispatch : IID_IUnknown, &p)))
        return DISP_E_TYPEMISMATCH;
      dest.vt = vt;
      dest.punkVal = static_cast<IUnknown*>(p);
      return S_OK;
    }
    case VT_BOOL: {
      if (v.kind == Kind::Text) {
        std::string s;
        if (Narrow(v.text, s)) {
          if (IEquals(s, "true")) return dest.vt = VT_BOOL, dest.boolVal = VARIANT_TRUE, S_OK;
          if (IEquals(s, "false")) return dest.vt = VT_BOOL, dest.boolVal = VARIANT_FALSE, S_OK;
        }
      }
      Kind k;
      long long i = 0;
      unsigned long long u = 0;
      double r = 0;
      HRESULT hr = ToNumber(v, k, i, u, r);
      if (FAILED(hr)) return hr;
      dest.vt = VT_BOOL;
      dest.boolVal = AsReal(k, i, u, r) != 0 ? VARIANT_TRUE : VARIANT_FALSE;
      return S_OK;
    }
    case VT_DATE: {
      double d = 0;
      if (v.kind == Kind::Text) {
        std::string s;
        if (!Narrow(v.text, s)) return DISP_E_TYPEMISMATCH;
        if (!ParseDate(s, d)) {
          double number = 0;
          if (!ParseReal(s, number)) return DISP_E_TYPEMISMATCH;
          d = number;
        }
      } else {
        Kind k;
        long long i = 0;
        unsigned long long u = 0;
        double r = 0;
        HRESULT hr = ToNumber(v, k, i, u, r);
        if (FAILED(hr)) return hr;
        d = AsReal(k, i, u, r);
      }
      if (!(d >= kMinDate && d <= kMaxDate)) return DISP_E_OVERFLOW;
      dest.vt = VT_DATE;
      dest.date = d;
      return S_OK;
    }
    default: break;
  }

  Kind k;
  long long i = 0;
  unsigned long long u = 0;
  double r = 0;
  HRESULT hr = ToNumber(v, k, i, u, r);
  if (FAILED(hr)) return hr;
  switch (vt) {
    case VT_I1: hr = FitInteger<CHAR>(k, i, u, r, dest.cVal); break;
    case VT_I2: hr = FitInteger<SHORT>(k, i, u, r, dest.iVal); break;
    case VT_I4: hr = FitInteger<LONG>(k, i, u, r, dest.lVal); break;
    case VT_INT: hr = FitInteger<INT>(k, i, u, r, dest.intVal); break;
    case VT_I8: hr = FitInteger<LONGLONG>(k, i, u, r, dest.llVal); break;
    case VT_UI1: hr = FitInteger<BYTE>(k, i, u, r, dest.bVal); break;
    case VT_UI2: hr = FitInteger<USHORT>(k, i, u, r, dest.uiVal); break;
    case VT_UI4: hr = FitInteger<ULONG>(k, i, u, r, dest.ulVal); break;
    case VT_UINT: hr = FitInteger<UINT>(k, i, u, r, dest.uintVal); break;
    case VT_UI8: hr = FitInteger<ULONGLONG>(k, i, u, r, dest.ullVal); break;
    case VT_R8: dest.dblVal = AsReal(k, i, u, r); break;
    case VT_R4: {
      double d = AsReal(k, i, u, r);
      if (std::fabs(d) > std::numeric_limits<float>::max()) return DISP_E_OVERFLOW;
      dest.fltVal = static_cast<float>(d);
      break;
    }
    case VT_CY: {
      double d = AsReal(k, i, u, r) * 10000.0;
      if (!(std::fabs(d) < 9.2e18)) return DISP_E_OVERFLOW;
      dest.cyVal.int64 = static_cast<LONGLONG>(RoundHalfEven(d));
      break;
    }
    default: return DISP_E_BADVARTYPE;
  }
  if (FAILED(hr)) return hr;
  dest.vt = vt;
  return S_OK;
}

// A deep copy of value in dest; what dest held is cleared only once the copy
// stands, so dest may be the variant value was read through.
HRESULT ReplaceWithCopy(VARIANT* dest, const VARIANT& value) {
  VARIANT copy;
  VariantInit(&copy);
  HRESULT hr = VariantCopy(&copy, &value);
  if (FAILED(hr)) return hr;
  VariantClear(dest);
  *dest = copy;
  return S_OK;
}

}  // namespace

void VariantInit(VARIANTARG* v) {
  if (!v) return;
  std::memset(v, 0, sizeof *v);
  v->vt = VT_EMPTY;
}

HRESULT VariantClear(VARIANTARG* v) {
  if (!v) return E_INVALIDARG;
  if (!(v->vt & VT_BYREF)) {
    if (v->vt & VT_ARRAY) {
      HRESULT hr = SafeArrayDestroy(v->parray);
      if (FAILED(hr)) return hr;
    } else {
      switch (v->vt) {
        case VT_BSTR: SysFreeString(v->bstrVal); break;
        case VT_DISPATCH:
        case VT_UNKNOWN:
          if (v->punkVal) v->punkVal->Release();
          break;
        default: break;
      }
    }
  }
  VariantInit(v);
  return S_OK;
}

HRESULT VariantCopy(VARIANTARG* dest, const VARIANTARG* src) {
  if (!dest || !src) return E_INVALIDARG;
  if (dest == src) return S_OK;
  VARIANT copy = *src;
  if (!(src->vt & VT_BYREF)) {
    if (src->vt & VT_ARRAY) {
      HRESULT hr = SafeArrayCopy(src->parray, &copy.parray);
      if (FAILED(hr)) return hr;
    } else if (src->vt == VT_BSTR && src->bstrVal) {
      copy.bstrVal = SysAllocStringByteLen(reinterpret_cast<const char*>(src->bstrVal), SysStringByteLen(src->bstrVal));
      if (!copy.bstrVal) return E_OUTOFMEMORY;
    } else if ((src->vt == VT_DISPATCH || src->vt == VT_UNKNOWN) && src->punkVal) {
      src->punkVal->AddRef();
    }
  }
  HRESULT hr = VariantClear(dest);
  if (FAILED(hr)) {
    VariantClear(&copy);
    return hr;
  }
  *dest = copy;
  return S_OK;
}

HRESULT VariantCopyInd(VARIANT* dest, const VARIANTARG* src) {
  if (!dest || !src) return E_INVALIDARG;
  if (!(src->vt & VT_BYREF)) return VariantCopy(dest, src);
  VARIANT value;
  if (!Deref(src, value)) return E_INVALIDARG;
  return ReplaceWithCopy(dest, value);
}

HRESULT VariantChangeType(VARIANTARG* dest, const VARIANTARG* src, USHORT flags, VARTYPE vt) {
  return VariantChangeTypeEx(dest, src, LOCALE_USER_DEFAULT, flags, vt);
}

HRESULT VariantChangeTypeEx(VARIANTARG* dest, const VARIANTARG* src, LCID, USHORT flags, VARTYPE vt) {
  if (!dest || !src) return E_INVALIDARG;
  VARIANT value;
  if (!Deref(src, value)) return DISP_E_BADVARTYPE;
  if ((value.vt & VT_ARRAY) || (vt & (VT_ARRAY | VT_BYREF))) {
    if (value.vt != vt) return DISP_E_TYPEMISMATCH;
    return ReplaceWithCopy(dest, value);
  }
  VARIANT result;
  HRESULT hr = Convert(result, value, flags, vt, 0);
  if (FAILED(hr)) {
    VariantClear(&result);
    return hr;
  }
  // dest may be src: clear only once the result stands.
  VariantClear(dest);
  *dest = result;
  return S_OK;
}

INT SystemTimeToVariantTime(LPSYSTEMTIME st, DOUBLE* date) {
  if (!st || !date) return FALSE;
  return PartsToDate(st->wYear, st->wMonth, st->wDay, st->wHour, st->wMinute, st->wSecond, *date) ? TRUE : FALSE;
}

INT VariantTimeToSystemTime(DOUBLE date, LPSYSTEMTIME st) {
  if (!st) return FALSE;
  Parts p{};
  if (!DateToParts(date, p)) return FALSE;
  st->wYear = static_cast<WORD>(p.year);
  st->wMonth = static_cast<WORD>(p.month);
  st->wDay = static_cast<WORD>(p.day);
  st->wDayOfWeek = static_cast<WORD>(p.dayOfWeek);
  st->wHour = static_cast<WORD>(p.hour);
  st->wMinute = static_cast<WORD>(p.minute);
  st->wSecond = static_cast<WORD>(p.second);
  st->wMilliseconds = 0;
  return TRUE;
}
