/*
 * Holds one picture decoded from a program resource, together with its size. LoadFromResource gets
 * the bytes from LoadResourceStream, decodes and checks them, and swallows every failure, so
 * callers learn the outcome from the held picture and not from an exception.
 */
#include "ImageEx.h"

#include "UiResources.h"
#include "VmExceptionText.h"
#include "VmHelpers.h"

void CImageEx::Reset() {
  // Gives up only this object's share of the picture; a copy that shares it keeps it.
  m_image.reset();
  m_width = m_height = 0;
}

void CImageEx::LoadFromResource(UINT id, const char* type) {
  // Id 0 stands for no picture: nothing is loaded and whatever was held stays.
  if (id == 0) return;
  try {
    QByteArray stream = LoadResourceStream(id, type);
    if (stream.isEmpty())
      throw Error::VmExceptionText(FormatStr("Loaded stream is invalid. id: %d", static_cast<int>(id)), "ImageEx",
                                   "CImageEx::LoadFromResource", 30);
    auto image = std::make_shared<QImage>();
    if (!image->loadFromData(stream))
      throw Error::VmExceptionText(FormatStr("Failed to load image form resource stream. id: %d", static_cast<int>(id)), "ImageEx",
                                   "CImageEx::LoadFromResource", 33);
    if (image->isNull() || image->width() <= 0 || image->height() <= 0)
      throw Error::VmExceptionText(FormatStr("Loaded image is invalid. id: %d", static_cast<int>(id)), "ImageEx",
                                   "CImageEx::LoadFromResource", 36);
    // The members change only after every check has passed, so a failed load leaves the earlier
    // picture and its size in place.
    m_image = std::move(image);
    m_width = m_image->width();
    m_height = m_image->height();
  } catch (...) {
    // A window without one of its pictures still works; nothing to report.
  }
}

QByteArray CImageEx::LoadResourceStream(UINT id, const char* type) {
  QByteArray data = UI::FindProgramResource(type, id);
  // Null means the resource was not found, empty that it has no bytes. A null array is also empty,
  // so this test has to come first.
  if (data.isNull())
    throw Error::VmExceptionText(FormatStr("Failed to load resource. id: %d", static_cast<int>(id)), "ImageEx",
                                 "CImageEx::LoadResourceStream", 57);
  if (data.isEmpty())
    throw Error::VmExceptionText(FormatStr("Invalid resource size. id: %d", static_cast<int>(id)), "ImageEx",
                                 "CImageEx::LoadResourceStream", 60);
  return data;
}

void CImageEx::Draw(QPainter& graphics, int x, int y) const {
  if (m_image) graphics.drawImage(QRect(x, y, m_width, m_height), *m_image);
}
