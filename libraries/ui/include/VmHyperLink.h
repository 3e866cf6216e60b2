// A static text that behaves like a web link: coloured and underlined, a hand
// cursor, a tooltip with the target, a hover colour, and a click that opens
// the target in the user's browser, with a readable message when that fails.
#pragma once

#include <QBasicTimer>
#include <QCursor>
#include <QFont>
#include <QWidget>
#include <memory>
#include <string>
#include <vector>

#include "UiTypes.h"

namespace UI {

// What subclassing makes of the window text and the URL.
struct HyperlinkTexts {
  std::string text;        // the stored text the paint draws
  std::string windowText;  // the window text afterwards
  std::string url;         // the URL afterwards
};
HyperlinkTexts ApplyHyperlinkTextRules(const std::string& windowText, const std::string& url);

// The reason text for an open failure code, and the whole message shown:
// the reason, then the address to open by hand (when there is one).
std::string HyperlinkErrorText(int code);
std::string HyperlinkErrorMessage(int code, const std::string& url = std::string());

// The window's new rectangle (parent coordinates) for a text extent: window
// and client are the current rectangles in parent coordinates.
WRect ComputeHyperlinkPosition(const WRect& window, const WRect& client, QSize textExtent, DWORD style);

// The program and arguments of a command-line template, cut where its "%1"
// placeholder stands, with the URL as one more argument. Empty when the
// template names no program.
std::vector<std::string> BuildOpenCommand(const std::string& commandTemplate, const std::string& url);
// Splits a command line into arguments the way the system's command-line
// parser does (double quotes group, backslashes before quotes escape).
std::vector<std::string> SplitCommandLine(const std::string& commandLine);

}  // namespace UI

class VmHyperLink : public QWidget {
  Q_OBJECT
 public:
  explicit VmHyperLink(QWidget* parent = nullptr);
  VmHyperLink(const QString& windowText, QWidget* parent);
  ~VmHyperLink() override;

  // What subclassing the dialog item does: takes over the window text, fixes
  // the URL, creates the fonts, fits the window and sets the hand cursor.
  void SubclassWindow();
  bool IsSubclassed() const { return m_subclassed; }

  void SetURL(const std::string& url, const std::string& toolTip = std::string());
  const std::string& GetURL() const { return m_url; }
  void SetColours(COLORREF link, COLORREF visited, COLORREF hover = (COLORREF)-1);
  COLORREF GetLinkColour() const { return m_linkColour; }
  COLORREF GetVisitedColour() const { return m_visitedColour; }
  COLORREF GetHoverColour() const { return m_hoverColour; }
  void SetVisited(bool visited = true);
  bool GetVisited() const { return m_visited; }
  void SetLinkCursor(const QCursor* cursor);
  QCursor GetLinkCursor() const { return m_linkCursor ? *m_linkCursor : QCursor(); }
  void SetUnderline(int mode);
  int GetUnderline() const { return m_underline; }
  void SetAutoSize(bool autoSize = true);
  bool GetAutoSize() const { return m_adjustToFit; }
  void SetLinkText(const std::string& text);
  const std::string& GetLinkText() const { return m_text; }
  void UseBalloonTooltip() { m_tooltipStyle |= 0x40; }

  // Opens the URL; above 32 means success.
  virtual int GotoURL(const std::string& url, int showCommand);
  void ReportError(int code);
  void PositionWindow();

  // The window text (what the dialog resource gave the control).
  void SetWindowText(const QString& text) { m_windowText = text; }
  const QString& GetWindowText() const { return m_windowText; }
  bool IsOverLink() const { return m_overControl; }
  bool HasToolTip() const { return m_toolTipCreated; }
  // The colour the paint uses now.
  COLORREF CurrentTextColour() const;

  // Hover and click handling, also reachable from tests.
  void OnMouseMove();
  void OnHoverTimer(const QPoint& clientPos);
  void OnClicked();

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void leaveEvent(QEvent* event) override;
  void timerEvent(QTimerEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  QSize TextExtent() const;

  COLORREF m_linkColour = RGB(0, 66, 255);
  COLORREF m_visitedColour = RGB(0, 66, 255);
  COLORREF m_hoverColour = RGB(178, 32, 38);
  bool m_overControl = false;
  bool m_visited = false;
  int m_underline = 1;
  bool m_adjustToFit = true;
  std::string m_url;
  QFont m_underlinedFont;
  QFont m_normalFont;
  std::unique_ptr<QCursor> m_linkCursor;
  bool m_toolTipCreated = false;
  int m_timerId = 100;
  DWORD m_tooltipStyle = 0;
  UI::WRect m_textRect;
  std::string m_text;

  QString m_windowText;
  bool m_subclassed = false;
  QBasicTimer m_timer;
};
