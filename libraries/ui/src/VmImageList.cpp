/*
 * Keeps square pictures of kImageSize, cut from bitmaps, and remembers at which index each bitmap
 * id begins. LoadImage fetches a bitmap from the module, or from the program's own resources when
 * there is no module, and Add cuts it up. If the NoThrow constructor cannot open its module, the
 * list stays usable but LoadImage and LoadFolderImages report failure.
 */
#include "VmImageList.h"

#include "UiResources.h"

int FolderKindBitmapId(DWORD kind) {
  // Special mail folders come before the plain mail bit.
  static const struct {
    DWORD flag;
    int bitmap;
  } table[] = {{0x4000, 101}, {0x2000, 102}, {0x800, 106}, {0x400, 113}, {0x1000, 107}, {0x100, 108}, {0x200, 112},
               {0x1, 114},    {0x2, 115},    {0x4, 109},   {0x8, 105},   {0x10, 104},   {0x20, 111}};
  // The first matching row wins: 0x4001 gives 101, not the 114 of its lowest bit. A kind with no
  // known bit gets 114 too.
  for (const auto& row : table)
    if (kind & row.flag) return row.bitmap;
  return 114;
}

VmImageList::VmImageList(const CStringTokenizer& candidates) : m_module(new VmResourceModule(candidates)) {}

VmImageList::VmImageList(const CStringTokenizer& candidates, NoThrow) {
  try {
    m_module = new VmResourceModule(candidates);
  } catch (...) {
    m_failed = true;
  }
}

VmImageList::VmImageList(CRefCountPtr<VmResourceModule> module) : m_module(module) {}

// Returns the index of the first picture added, or -1 for a bitmap of the wrong height or narrower
// than one picture. Columns beyond the last whole picture are dropped.
int VmImageList::Add(const QImage& bitmap) {
  if (bitmap.isNull() || bitmap.height() != kImageSize || bitmap.width() < kImageSize) return -1;
  // The loop below reads each pixel as a QRgb, which needs this 32-bit format.
  QImage image = bitmap.convertToFormat(QImage::Format_ARGB32);
  for (int y = 0; y < image.height(); ++y) {
    QRgb* line = reinterpret_cast<QRgb*>(image.scanLine(y));
    for (int x = 0; x < image.width(); ++x)
      if ((line[x] | 0xFF000000) == kMaskColour) line[x] = 0;
  }
  // A wider bitmap is a strip of pictures, as the image list takes it.
  int first = static_cast<int>(m_images.size());
  for (int x = 0; x + kImageSize <= image.width(); x += kImageSize)
    m_images.push_back(QPixmap::fromImage(image.copy(x, 0, kImageSize, kImageSize)));
  return first;
}

bool VmImageList::LoadImage(UINT id) {
  if (m_failed) return false;
  // A repeated id adds nothing. Failures are not remembered, so they are tried again.
  if (m_indexes.count(static_cast<int>(id))) return true;
  QImage bitmap = m_module ? m_module->LoadBitmap(id) : UI::LoadProgramBitmap(id);
  if (bitmap.isNull()) return false;
  int index = Add(bitmap);
  if (index < 0) return false;
  m_indexes[static_cast<int>(id)] = index;
  return true;
}

int VmImageList::GetImageIndex(UINT id) const {
  auto it = m_indexes.find(static_cast<int>(id));
  return it == m_indexes.end() ? -1 : it->second;
}

bool VmImageList::LoadFolderImages(DWORD flags) {
  if (m_failed || !m_module) return false;
  static const UINT kinds[] = {114, 104, 105, 106, 107, 108, 109, 110, 111, 112, 116, 113, 115, 102, 101};
  static const UINT pairs[] = {104, 105, 109, 111, 115, 125, 119, 120, 122, 121, 117, 118, 128, 126};
  // LoadImage stands before "&& all" in the loops so that one failure does not stop the remaining
  // pictures from loading. Ids found in both lists are loaded once.
  bool all = true;
  if (flags & 1)
    for (UINT id : kinds) all = LoadImage(id) && all;
  if (flags & 2)
    for (UINT id : pairs) all = LoadImage(id) && all;
  return all;
}

QPixmap VmImageList::GetImage(int index) const {
  // An index of -1 from GetImageIndex can be passed straight in and gives a null pixmap.
  if (index < 0 || index >= static_cast<int>(m_images.size())) return QPixmap();
  return m_images[index];
}

QIcon VmImageList::GetIcon(int index) const {
  QPixmap p = GetImage(index);
  return p.isNull() ? QIcon() : QIcon(p);
}
