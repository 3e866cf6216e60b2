// File mappings backed by the paging file: named blocks of memory that the
// processes of one user share (POSIX shared memory), as two programs use them
// to pass texts. Files on disk are not mapped through this layer.
#pragma once

#include "winsys.h"

#define PAGE_READONLY 0x02
#define PAGE_READWRITE 0x04
#define SEC_COMMIT 0x08000000
#define FILE_MAP_COPY 0x0001
#define FILE_MAP_WRITE 0x0002
#define FILE_MAP_READ 0x0004
#define FILE_MAP_ALL_ACCESS 0x000F001F

// file must be INVALID_HANDLE_VALUE (the paging file). A new block is zeroed;
// an existing one of the name is opened with its own size, and GetLastError
// then gives ERROR_ALREADY_EXISTS. The block lives while a handle or a view
// of it is open in any process; a name whose holders all died starts afresh.
HANDLE CreateFileMappingA(HANDLE file, LPSECURITY_ATTRIBUTES sa, DWORD protect, DWORD maximumSizeHigh,
                          DWORD maximumSizeLow, LPCSTR name);
HANDLE CreateFileMappingW(HANDLE file, LPSECURITY_ATTRIBUTES sa, DWORD protect, DWORD maximumSizeHigh,
                          DWORD maximumSizeLow, LPCWSTR name);
// ERROR_FILE_NOT_FOUND when no block of that name exists.
HANDLE OpenFileMappingA(DWORD access, BOOL inherit, LPCSTR name);
HANDLE OpenFileMappingW(DWORD access, BOOL inherit, LPCWSTR name);
// bytes 0 maps to the end of the block. The offset must be a multiple of
// 65536. A view outside the block, or a write view of a read-only mapping,
// gives ERROR_ACCESS_DENIED.
LPVOID MapViewOfFile(HANDLE mapping, DWORD access, DWORD offsetHigh, DWORD offsetLow, SIZE_T bytes);
BOOL UnmapViewOfFile(LPCVOID base);
