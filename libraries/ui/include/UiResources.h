// The pictures compiled into the program: PNG pictures, bitmaps and icons by
// resource id. The folder-kind bitmaps live in the resource modules instead
// (VmResourceModule).
#pragma once

#include <QByteArray>
#include <QIcon>
#include <QImage>
#include <QPixmap>
#include <vector>

#include "wintypes.h"

namespace UI {

// The raw bytes of a resource of the program ("PNG", "BITMAP", "ICON"); empty
// when the program has no such resource.
QByteArray FindProgramResource(const char* type, UINT id);
// A bitmap of the program (null image when missing).
QImage LoadProgramBitmap(UINT id);
// An icon of the program (null icon when missing).
QIcon LoadProgramIcon(UINT id);
// The frames of an animation strip: the bitmap cut into pictures of the
// given width, magenta (255, 0, 255) transparent; none when it is missing.
std::vector<QPixmap> LoadProgramAnimation(UINT id, int frameWidth);

}  // namespace UI
