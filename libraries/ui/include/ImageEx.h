// A picture from the program's resources, shared between copies and drawn in
// its own size. A failed load leaves the picture empty; the window that uses
// it simply draws without it.
#pragma once

#include <QByteArray>
#include <QImage>
#include <QPainter>
#include <memory>

#include "wintypes.h"

class CImageEx {
 public:
  CImageEx() = default;
  CImageEx(const CImageEx&) = default;
  CImageEx& operator=(const CImageEx&) = default;
  virtual ~CImageEx() = default;

  // Id 0 does nothing. Never throws: a missing or broken picture is dropped.
  void LoadFromResource(UINT id, const char* type = "PNG");
  // Copies a resource's bytes; throws Error::VmExceptionText when the
  // resource is missing or empty.
  static QByteArray LoadResourceStream(UINT id, const char* type);

  // Draws at (x, y) in the picture's own size; an empty picture draws nothing.
  void Draw(QPainter& graphics, int x, int y) const;

  int GetWidth() const { return m_width; }
  int GetHeight() const { return m_height; }
  bool IsEmpty() const { return !m_image; }
  const QImage* GetImage() const { return m_image.get(); }
  void Reset();

 private:
  std::shared_ptr<QImage> m_image;
  int m_width = 0;
  int m_height = 0;
};
