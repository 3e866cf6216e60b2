/*
 * Finds the pictures compiled into the program by type and number, decodes them into images, icons
 * or animation frames, and keeps a control id and style bits on widgets as dynamic properties. The
 * picture loaders go through FindProgramResource, which registers the resources on first use. A
 * missing or undecodable picture gives a null or empty result, not an exception.
 */
#include "UiResources.h"

#include <QBitmap>
#include <QFile>
#include <QResource>
#include <mutex>

#include "UiTypes.h"

// The compiled-in pictures live in a static library; registering them from
// here keeps the linker from dropping them.
static void InitProgramResources() {
  // Q_INIT_RESOURCE cannot be used inside a namespace, so this helper stands outside UI.
  static std::once_flag once;
  std::call_once(once, [] { Q_INIT_RESOURCE(vmui_res); });
}

namespace UI {

QByteArray FindProgramResource(const char* type, UINT id) {
  InitProgramResources();
  // Type BITMAP and id 104 give the path :/res/BITMAP/104.
  QResource res(QStringLiteral(":/res/%1/%2").arg(QString::fromLatin1(type ? type : "")).arg(id));
  if (!res.isValid()) return QByteArray();
  QByteArray data = res.uncompressedData();
  if (data.isNull()) data = QByteArray("");  // present but empty: not the same as missing
  return data;
}

QImage LoadProgramBitmap(UINT id) {
  QImage image;
  QByteArray data = FindProgramResource("BITMAP", id);
  if (!data.isEmpty()) image.loadFromData(data);
  return image;
}

QIcon LoadProgramIcon(UINT id) {
  QByteArray data = FindProgramResource("ICON", id);
  QImage image;
  if (data.isEmpty() || !image.loadFromData(data)) return QIcon();
  return QIcon(QPixmap::fromImage(image));
}

std::vector<QPixmap> LoadProgramAnimation(UINT id, int frameWidth) {
  std::vector<QPixmap> frames;
  QImage strip = LoadProgramBitmap(id);
  if (strip.isNull() || frameWidth <= 0) return frames;
  QPixmap all = QPixmap::fromImage(strip);
  all.setMask(QBitmap::fromImage(strip.createMaskFromColor(qRgb(255, 0, 255), Qt::MaskInColor)));
  // Only whole frames are cut: a strip 100 wide with frames of 32 gives three, and the last 4
  // columns are dropped.
  for (int x = 0; x + frameWidth <= strip.width(); x += frameWidth)
    frames.push_back(all.copy(x, 0, frameWidth, strip.height()));
  return frames;
}

static const char kCtrlIdProperty[] = "vmDlgCtrlId";
static const char kStyleProperty[] = "vmControlStyle";

void SetDlgCtrlID(QWidget* w, int id) {
  if (w) w->setProperty(kCtrlIdProperty, id);
}

// A widget that was never given an id answers 0, the same as a null widget.
int GetDlgCtrlID(const QWidget* w) { return w ? w->property(kCtrlIdProperty).toInt() : 0; }

void SetControlStyle(QWidget* w, DWORD style) {
  if (w) w->setProperty(kStyleProperty, static_cast<uint>(style));
}

DWORD GetControlStyle(const QWidget* w) { return w ? w->property(kStyleProperty).toUInt() : 0; }

}  // namespace UI
