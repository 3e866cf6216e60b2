// An image list of 16x16 pictures taken from the resource module by bitmap
// id, green (RGB 0,255,0) being transparent; it remembers which image index
// each bitmap id got.
#pragma once

#include <QIcon>
#include <QPixmap>
#include <map>
#include <vector>

#include "CRefCountPtr.h"
#include "CStringTokenizer.h"
#include "UiTypes.h"
#include "VmResourceModule.h"

// Which bitmap a folder of the given kind flags shows.
int FolderKindBitmapId(DWORD kindFlags);

class VmImageList {
 public:
  // Loads the resource module; its failure propagates (the message names the
  // candidates).
  explicit VmImageList(const CStringTokenizer& candidates);
  // As above, but a module that cannot be loaded leaves the list failed: it
  // then loads nothing and reports -1 for every id.
  struct NoThrow {};
  VmImageList(const CStringTokenizer& candidates, NoThrow);
  // With a given module (may be null: then bitmaps come from the program).
  explicit VmImageList(CRefCountPtr<VmResourceModule> module);
  virtual ~VmImageList() = default;

  bool LoadImage(UINT bitmapId);
  int GetImageIndex(UINT bitmapId) const;
  // Flag 1: the folder-kind set; flag 2: the pair set. True when every
  // bitmap asked for was added.
  bool LoadFolderImages(DWORD flags);

  bool IsFailed() const { return m_failed; }
  int GetImageCount() const { return static_cast<int>(m_images.size()); }
  QPixmap GetImage(int index) const;
  QIcon GetIcon(int index) const;
  // The image index of the picture for a folder kind; -1 when not loaded.
  int GetFolderImageIndex(DWORD kindFlags) const { return GetImageIndex(FolderKindBitmapId(kindFlags)); }
  const CRefCountPtr<VmResourceModule>& GetModule() const { return m_module; }

  static const int kImageSize = 16;
  static const QRgb kMaskColour = 0xFF00FF00;

 private:
  int Add(const QImage& bitmap);

  std::map<int, int> m_indexes;
  CRefCountPtr<VmResourceModule> m_module;
  bool m_failed = false;
  std::vector<QPixmap> m_images;
};
