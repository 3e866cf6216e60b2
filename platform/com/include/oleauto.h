// Automation functions: BSTR allocation, VARIANT lifetimes and conversion,
// one-dimensional SAFEARRAYs.
#pragma once

#include "oaidl.h"

// ---------------------------------------------------------------- BSTR
// SysAllocString(nullptr) gives nullptr; a null BSTR counts as empty.
BSTR SysAllocString(const OLECHAR* text);
BSTR SysAllocStringLen(const OLECHAR* text, UINT length);
// length bytes; the text may be odd in length (a zero byte pair follows).
BSTR SysAllocStringByteLen(const char* bytes, UINT length);
INT SysReAllocString(BSTR* bstr, const OLECHAR* text);
INT SysReAllocStringLen(BSTR* bstr, const OLECHAR* text, UINT length);
void SysFreeString(BSTR bstr);
UINT SysStringLen(BSTR bstr);
UINT SysStringByteLen(BSTR bstr);

// ---------------------------------------------------------------- VARIANT
// VariantChangeType flags.
#define VARIANT_NOVALUEPROP 0x01
#define VARIANT_ALPHABOOL 0x02
#define VARIANT_NOUSEROVERRIDE 0x04
#define VARIANT_LOCALBOOL 0x10

void VariantInit(VARIANTARG* v);
// Frees what the variant owns (BSTR, interface reference, array) and leaves
// VT_EMPTY. A by-reference variant owns nothing.
HRESULT VariantClear(VARIANTARG* v);
// dest is cleared first; strings and arrays are duplicated, interfaces AddRef'd.
HRESULT VariantCopy(VARIANTARG* dest, const VARIANTARG* src);
// As VariantCopy, but a by-reference source is copied as the value it points at.
HRESULT VariantCopyInd(VARIANT* dest, const VARIANTARG* src);
// Converts src to type vt into dest (dest may be src). Texts use one fixed
// form: numbers with up to 15 significant digits and "." as decimal point,
// dates as M/D/YYYY h:mm:ss AM|PM (the time left out at midnight), booleans
// as -1 and 0 (True and False with VARIANT_ALPHABOOL). An object converts
// through its default value (DISPID_VALUE) unless VARIANT_NOVALUEPROP is set.
// Failures: DISP_E_TYPEMISMATCH, DISP_E_OVERFLOW, DISP_E_BADVARTYPE.
HRESULT VariantChangeType(VARIANTARG* dest, const VARIANTARG* src, USHORT flags, VARTYPE vt);
HRESULT VariantChangeTypeEx(VARIANTARG* dest, const VARIANTARG* src, LCID lcid, USHORT flags, VARTYPE vt);

// Calendar parts <-> DATE (days since 1899-12-30).
INT SystemTimeToVariantTime(LPSYSTEMTIME st, DOUBLE* date);
INT VariantTimeToSystemTime(DOUBLE date, LPSYSTEMTIME st);

// ---------------------------------------------------------------- SAFEARRAY
// One-dimensional arrays of a plain type, BSTR, VARIANT or interface.
SAFEARRAY* SafeArrayCreateVector(VARTYPE vt, LONG lowerBound, ULONG elements);
HRESULT SafeArrayDestroy(SAFEARRAY* array);
HRESULT SafeArrayCopy(SAFEARRAY* array, SAFEARRAY** out);
HRESULT SafeArrayGetVartype(SAFEARRAY* array, VARTYPE* vt);
HRESULT SafeArrayGetLBound(SAFEARRAY* array, UINT dim, LONG* bound);
HRESULT SafeArrayGetUBound(SAFEARRAY* array, UINT dim, LONG* bound);
UINT SafeArrayGetDim(SAFEARRAY* array);
// Copies in and out: BSTRs are duplicated, VARIANTs copied, interfaces AddRef'd.
HRESULT SafeArrayPutElement(SAFEARRAY* array, LONG* indices, void* value);
HRESULT SafeArrayGetElement(SAFEARRAY* array, LONG* indices, void* value);
HRESULT SafeArrayAccessData(SAFEARRAY* array, void** data);
HRESULT SafeArrayUnaccessData(SAFEARRAY* array);
