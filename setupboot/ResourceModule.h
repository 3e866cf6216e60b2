// The setup program's own resources: its installer packages (type "MSI")
// and its string table, built into the program at build time and found by
// id and type as on the original platform.
#pragma once

#include <cstddef>
#include <string>

#include "winsys.h"

#ifndef MAKEINTRESOURCEA
#define MAKEINTRESOURCEA(i) (reinterpret_cast<LPCSTR>(static_cast<ULONG_PTR>(static_cast<WORD>(i))))
#endif
#ifndef IS_INTRESOURCE
#define IS_INTRESOURCE(r) ((reinterpret_cast<ULONG_PTR>(r) >> 16) == 0)
#endif

namespace Setup {

typedef struct HRSRC__* HRSRC;
typedef void* HGLOBAL;

// One resource of the program: its type (a name, or an id for the
// predefined types), its id and its bytes.
struct ResourceEntry {
  const char* typeName;  // null for a predefined type
  WORD typeId;
  WORD id;
  const unsigned char* begin;
  const unsigned char* end;
};

// The module's table, generated at build time.
extern const ResourceEntry kResources[];
extern const std::size_t kResourceCount;

// Predefined type of the string table, as the platform numbers it.
#define RT_STRING_ID 6

// Null module: the running program. Names and types are ids
// (MAKEINTRESOURCEA) or texts; text names compare without case.
HRSRC FindResourceA(HMODULE module, LPCSTR name, LPCSTR type);
HGLOBAL LoadResource(HMODULE module, HRSRC resource);
DWORD SizeofResource(HMODULE module, HRSRC resource);
LPVOID LockResource(HGLOBAL data);

// A string of the module's own table; returns its length, 0 (buffer empty)
// when the id is unknown.
int LoadStringA(HINSTANCE instance, UINT id, LPSTR buffer, int bufferMax);
std::string LoadResString(UINT id);

}  // namespace Setup
