// The kit's link-style push button without a focus rectangle: black text
// that turns dark grey under the pointer, underlined, with a hand cursor.
#pragma once

#include <QPushButton>
#include <string>

class CBCGPURLLinkButtonNoFocus : public QPushButton {
  Q_OBJECT
 public:
  explicit CBCGPURLLinkButtonNoFocus(const QString& text = QString(), QWidget* parent = nullptr);

  void SetURL(const std::string& url) { m_url = url; }
  const std::string& GetURL() const { return m_url; }
  // On: a click only reaches the owner (clicked()); off: it also opens the URL.
  void EnableDefaultClickProcessing(bool on) { m_defaultClick = on; }
  bool IsHover() const { return m_hover; }

  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;

 private:
  void OnClicked();

  std::string m_url;
  bool m_defaultClick = false;
  bool m_hover = false;
};
