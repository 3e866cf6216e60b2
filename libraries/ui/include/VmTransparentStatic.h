// A static text without a background of its own (the parent's background
// shows through), in an optional colour.
#pragma once

#include <QWidget>
#include <memory>

#include "UiTypes.h"

// Text drawing flags the static styles select.
#define DT_CENTER 0x00000001
#define DT_RIGHT 0x00000002
#define DT_VCENTER 0x00000004
#define DT_WORDBREAK 0x00000010
#define DT_SINGLELINE 0x00000020
#define DT_EXPANDTABS 0x00000040
#define DT_NOPREFIX 0x00000800
#define DT_PATH_ELLIPSIS 0x00004000
#define DT_END_ELLIPSIS 0x00008000
#define DT_WORD_ELLIPSIS 0x00040000

namespace UI {
// The drawing flags for a static style word.
UINT TransparentStaticDrawFlags(DWORD style);
// Draws text in a rectangle with drawing flags (alignment, wrapping,
// ellipsis, prefix handling).
void DrawTextWithFlags(QPainter& p, const QRect& r, const QString& text, UINT flags);
}  // namespace UI

class VmTransparentStatic : public QWidget {
  Q_OBJECT
 public:
  explicit VmTransparentStatic(const QString& text = QString(), QWidget* parent = nullptr);

  void SetTextColor(COLORREF colour);
  bool HasTextColor() const { return m_textColor != nullptr; }
  COLORREF GetTextColor() const { return m_textColor ? *m_textColor : 0; }
  void SetWindowText(const QString& text) {
    m_text = text;
    update();
  }
  const QString& GetWindowText() const { return m_text; }
  UINT DrawFlags() const { return UI::TransparentStaticDrawFlags(UI::GetControlStyle(this)); }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  std::unique_ptr<COLORREF> m_textColor;
  QString m_text;
};

// The same control under its own name, for the dialogs that size it themselves.
class VmTransparentStaticAdjustable : public VmTransparentStatic {
  Q_OBJECT
 public:
  using VmTransparentStatic::VmTransparentStatic;
};
