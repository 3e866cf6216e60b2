// Small value types shared by the window controls: colours in the COLORREF
// form, rectangles with exclusive right and bottom edges (the form the
// layout rules are written in), control identifiers and static styles.
#pragma once

#include <QColor>
#include <QRect>
#include <QWidget>

#include "wintypes.h"

#ifndef RGB
typedef DWORD COLORREF;
#define RGB(r, g, b) ((COLORREF)(((BYTE)(r) | ((WORD)((BYTE)(g)) << 8)) | (((DWORD)(BYTE)(b)) << 16)))
#define GetRValue(c) ((BYTE)(c))
#define GetGValue(c) ((BYTE)(((WORD)(c)) >> 8))
#define GetBValue(c) ((BYTE)((c) >> 16))
#endif

// Static control styles the controls read.
#define SS_CENTER 0x00000001L
#define SS_RIGHT 0x00000002L
#define SS_NOTIFY 0x00000100L
#define SS_NOPREFIX 0x00000080L
#define SS_CENTERIMAGE 0x00000200L
#define SS_ENDELLIPSIS 0x00004000L
#define SS_PATHELLIPSIS 0x00008000L
#define SS_WORDELLIPSIS 0x0000C000L

// Button styles the focus rectangle reads.
#define BS_TOP 0x00000400L
#define BS_BOTTOM 0x00000800L
#define BS_VCENTER 0x00000C00L
#define BS_PUSHLIKE 0x00001000L
#define BS_MULTILINE 0x00002000L

namespace UI {

struct WRect {
  int left = 0, top = 0, right = 0, bottom = 0;
  int Width() const { return right - left; }
  int Height() const { return bottom - top; }
  bool operator==(const WRect&) const = default;
  QRect ToQRect() const { return QRect(left, top, right - left, bottom - top); }
  static WRect From(const QRect& r) { return {r.left(), r.top(), r.left() + r.width(), r.top() + r.height()}; }
};

inline QColor ToQColor(COLORREF c) { return QColor(GetRValue(c), GetGValue(c), GetBValue(c)); }

// The dialog identifier of a control (what GetDlgCtrlID answers); 0 when none.
void SetDlgCtrlID(QWidget* w, int id);
int GetDlgCtrlID(const QWidget* w);

// The static or button style word of a control (0 when none was set).
void SetControlStyle(QWidget* w, DWORD style);
DWORD GetControlStyle(const QWidget* w);

}  // namespace UI
