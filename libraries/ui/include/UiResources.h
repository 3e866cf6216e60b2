// The pictures compiled into the program: PNG pictures, bitmaps and icons by
// resource id. The folder-kind bitmaps live in the resource modules instead
// (VmResourceModule).
#pragma once

#include <QByteArray>
#include <QIcon>
#include <QImage>

#include "wintypes.h"

namespace UI {

// The raw bytes of a resource of the program ("PNG", "BITMAP", "ICON"); empty
// when the program has no such resource.
QByteArray FindProgramResource(const char* type, UINT id);
// A bitmap of the program (null image when missing).
QImage LoadProgramBitmap(UINT id);
// An icon of the program (null icon when missing).
QIcon LoadProgramIcon(UINT id);

}  // namespace UI
