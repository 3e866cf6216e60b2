// The program's push button and check box: the kit's look with a quieter
// focus rectangle (dotted, grey) placed around the caption.
#pragma once

#include <QPushButton>
#include <string>

#include "UiTypes.h"

namespace UI {

// The caption as shown: every ampersand removed.
std::string StripAmpersands(const std::string& text);

// Where the focus rectangle goes. rect is the area the caption is laid out in
// (for a check box or option button: right of its picture), client the
// button's client area, text the caption's extent (measured with wrapping for
// multi-line buttons).
WRect ComputeButtonFocusRect(bool checkOrRadio, DWORD style, const WRect& rect, const WRect& client, QSize text);

class CBCGPButtonEx : public QPushButton {
  Q_OBJECT
 public:
  enum Kind { PushButton, CheckBox, RadioButton };

  explicit CBCGPButtonEx(QWidget* parent = nullptr, Kind kind = PushButton);
  explicit CBCGPButtonEx(const QString& text, QWidget* parent = nullptr, Kind kind = PushButton);

  Kind GetKind() const { return m_kind; }
  void SetKind(Kind kind);
  // Check state as the owner reads it: 0 unchecked, 1 checked.
  int GetCheck() const { return isChecked() ? 1 : 0; }
  void SetCheck(int check) { setChecked(check != 0); }

  // The focus rectangle for the current caption, font and size.
  WRect FocusRect() const;

  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  // The caption's area for check boxes and option buttons.
  virtual WRect CaptionRect() const;
  void DrawFocusRect(QPainter& p) const;

 private:
  Kind m_kind;
};

}  // namespace UI
