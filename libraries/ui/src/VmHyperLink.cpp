/*
 * A widget that shows text as a web link and opens its address on a click. SubclassWindow settles
 * text, URL, fonts and size from what was set before it; until then the setters mostly just store
 * values. Mouse moves start the hover state, and a timer or the leave event ends it through
 * OnHoverTimer. A click goes through GotoURL, whose result follows the ShellExecute convention
 * that values above 32 mean success. The free functions in UI hold the text, position and
 * command-line rules without needing a widget.
 */
#include "VmHyperLink.h"

#include <QApplication>
#include <QFontMetricsF>
#include <cmath>
#include <QGuiApplication>
#include <QMouseEvent>
#include <QPainter>
#include <QProcess>

#include "VmHelpers.h"
#include "VmTransparentStatic.h"
#include "winsys.h"

namespace UI {

HyperlinkTexts ApplyHyperlinkTextRules(const std::string& windowText, const std::string& url) {
  HyperlinkTexts t{windowText, windowText, url};
  if (windowText.empty())
    t.windowText = url;  // the stored text stays empty
  else if (windowText.find("://") == std::string::npos)
    t.url = "http://" + windowText;
  else if (url.empty())
    t.url = windowText;  // a full address as the text, and no URL set: the text is the target
  return t;
}

std::string HyperlinkErrorText(int code) {
  switch (code) {
    case 0: return "The operating system is out\nof memory or resources.";
    case 2: return "The specified file was not found.";
    case 3: return "The specified path was not found.";
    case 5: return "The operating system denied\naccess to the specified file.";
    case 8: return "There was not enough memory to complete the operation.";
    case 11: return "The .EXE file is invalid\n(non-Win32 .EXE or error in .EXE image).";
    case 26: return "A sharing violation occurred. ";
    case 27: return "The filename association is\nincomplete or invalid.";
    case 28: return "The DDE transaction could not\nbe completed because the request timed out.";
    case 29: return "The DDE transaction failed.";
    case 30:
      return "The DDE transaction could not\nbe completed because other DDE transactions\nwere being processed.";
    case 31: return "There is no application associated\nwith the given filename extension.";
    case 32: return "The specified dynamic-link library was not found.";
    default: return FormatStr("Unknown Error (%d) occurred.", code);
  }
}

std::string HyperlinkErrorMessage(int code, const std::string& url) {
  std::string message = "Unable to open hyperlink:\n\n" + HyperlinkErrorText(code);
  // Nothing opened it (no browser on this desktop): the user can still
  // take the address to one.
  if (!url.empty()) message += "\n\nOpen this address in a web browser:\n" + url;
  return message;
}

// Shrinks or grows the window to fit the text while keeping its border, which is the difference
// between window and client sizes. The style decides which edge or centre stays in place; without
// style bits it is the top left corner.
WRect ComputeHyperlinkPosition(const WRect& window, const WRect& client, QSize textExtent, DWORD style) {
  int width = textExtent.width() + (window.Width() - client.Width());
  int height = textExtent.height() + (window.Height() - client.Height());
  WRect r = window;
  if (style & SS_CENTERIMAGE) {
    // A window from 20 to 60 with text 16 high gives dy = (40 - 16) / 2 = 12, so the result runs
    // from 32 to 48.
    int dy = (window.Height() - height) / 2;
    r.top = window.top + dy;
    r.bottom = r.top + height;
  } else {
    r.bottom = r.top + height;
  }
  if (style & SS_CENTER) {
    // A window from 10 to 210 with text 80 wide gives dx = 60, so the result runs from 70 to 150.
    int dx = (window.Width() - width) / 2;
    r.left = window.left + dx;
    r.right = r.left + width;
  } else if (style & SS_RIGHT) {
    r.left = r.right - width;
  } else {
    r.right = r.left + width;
  }
  return r;
}

// Splits by the Windows quoting rules: blanks separate arguments outside quotes, and backslashes
// are special only in front of a quote. The flag have records that an argument has begun, so a
// pair of quotes with nothing between them still yields an empty argument. An unclosed quote runs
// to the end of the line.
std::vector<std::string> SplitCommandLine(const std::string& line) {
  std::vector<std::string> args;
  std::string cur;
  bool inQuotes = false, have = false;
  size_t i = 0;
  while (i < line.size()) {
    char c = line[i];
    if (c == '\\') {
      size_t n = 0;
      while (i < line.size() && line[i] == '\\') ++n, ++i;
      if (i < line.size() && line[i] == '"') {
        // Each pair of backslashes gives one. An odd one left over makes the quote literal: three
        // and a quote give one backslash and a quote character. After an even number the quote is
        // left in place, and the next pass toggles the quoting.
        cur.append(n / 2, '\\');
        if (n % 2) {
          cur += '"';
          ++i;
        }
      } else {
        cur.append(n, '\\');
      }
      have = true;
      // The run of backslashes has already moved i forward; falling through to the increment would
      // skip a character.
      continue;
    }
    if (c == '"') {
      inQuotes = !inQuotes;
      have = true;
    } else if ((c == ' ' || c == '\t') && !inQuotes) {
      if (have) args.push_back(cur);
      cur.clear();
      have = false;
    } else {
      cur += c;
      have = true;
    }
    ++i;
  }
  if (have) args.push_back(cur);
  return args;
}

std::vector<std::string> BuildOpenCommand(const std::string& commandTemplate, const std::string& url) {
  std::string cut = commandTemplate;
  // The quoted form is looked for first so that its opening quote is cut as well. A quote left
  // behind would add an empty argument before the URL.
  size_t pos = cut.find("\"%1\"");
  if (pos == std::string::npos) pos = cut.find("%1");
  // Everything from the placeholder on is dropped, including options that follow it.
  if (pos != std::string::npos) cut.erase(pos);
  std::vector<std::string> args = SplitCommandLine(cut);
  // Without a program the list stays empty; otherwise the URL would take the first place and be
  // started as the program.
  if (args.empty()) return args;
  // The URL is one argument of its own: it never passes through a shell.
  args.push_back(url);
  return args;
}

}  // namespace UI

VmHyperLink::VmHyperLink(QWidget* parent) : QWidget(parent) { setAttribute(Qt::WA_NoSystemBackground); }

VmHyperLink::VmHyperLink(const QString& windowText, QWidget* parent) : VmHyperLink(parent) {
  m_windowText = windowText;
}

VmHyperLink::~VmHyperLink() { m_timer.stop(); }

void VmHyperLink::SubclassWindow() {
  // Taken before PositionWindow shrinks the control, so the text keeps the original area to draw
  // in.
  m_textRect = UI::WRect::From(rect());
  UI::SetControlStyle(this, UI::GetControlStyle(this) | SS_NOTIFY);
  UI::HyperlinkTexts t = UI::ApplyHyperlinkTextRules(m_windowText.toStdString(), m_url);
  m_text = t.text;
  m_windowText = QString::fromStdString(t.windowText);
  m_url = t.url;
  m_normalFont = font();
  m_underlinedFont = font();
  m_underlinedFont.setUnderline(true);
  // Must be set before the calls below: PositionWindow returns at once without it, and
  // SetUnderline would only store the mode.
  m_subclassed = true;
  PositionWindow();
  // A cursor chosen before subclassing is kept.
  if (!m_linkCursor) SetLinkCursor(nullptr);
  // This replaces an underline mode set earlier, so another mode has to be chosen after
  // SubclassWindow.
  SetUnderline(1);
}

// After subclassing the URL is taken as it is, which lets a descriptive text point anywhere.
// Before it, SubclassWindow may still replace the URL by one made from the text. An empty tooltip
// shows the URL itself.
void VmHyperLink::SetURL(const std::string& url, const std::string& toolTip) {
  m_url = url;
  m_toolTipCreated = true;  // one tooltip per link; later calls only change its text
  setToolTip(QString::fromStdString(toolTip.empty() ? url : toolTip));
  if (m_subclassed) PositionWindow();
}

void VmHyperLink::SetColours(COLORREF link, COLORREF visited, COLORREF hover) {
  m_linkColour = link;
  m_visitedColour = visited;
  // A hover colour of -1 stands for the palette's highlight colour, read once here and not
  // followed when the palette changes.
  if (hover == (COLORREF)-1) {
    QColor h = QApplication::palette().color(QPalette::Highlight);
    m_hoverColour = RGB(h.red(), h.green(), h.blue());
  } else {
    m_hoverColour = hover;
  }
  update();
}

void VmHyperLink::SetVisited(bool visited) {
  m_visited = visited;
  update();
}

void VmHyperLink::SetLinkCursor(const QCursor* cursor) {
  m_linkCursor = std::make_unique<QCursor>(cursor ? *cursor : QCursor(Qt::PointingHandCursor));
  setCursor(*m_linkCursor);
}

// Mode 1 gives the widget the underlined font throughout, -1 only between OnMouseMove and the end
// of the hover, and other values leave it the normal font. The fonts are built in SubclassWindow,
// so before that only the mode is stored.
void VmHyperLink::SetUnderline(int mode) {
  if (m_subclassed) {
    setFont(mode == 1 ? m_underlinedFont : m_normalFont);
    update();
  }
  m_underline = mode;
}

void VmHyperLink::SetAutoSize(bool autoSize) {
  m_adjustToFit = autoSize;
  if (m_subclassed) PositionWindow();
}

// Changes only the drawn text. The size still follows m_windowText, so nothing is repositioned.
void VmHyperLink::SetLinkText(const std::string& text) {
  m_text = text;
  update();
}

QSize VmHyperLink::TextExtent() const {
  // The text is drawn with word wrapping: a width rounded down by the
  // fraction of a pixel would put its last word on a second line, out of
  // sight (the exact advance is fractional, so it is rounded up).
  QFontMetricsF fm(m_underlinedFont);
  return QSize(static_cast<int>(std::ceil(fm.horizontalAdvance(m_windowText))) + 1,
               static_cast<int>(std::ceil(fm.height())));
}

void VmHyperLink::PositionWindow() {
  if (!m_subclassed || !m_adjustToFit) return;
  UI::WRect window = UI::WRect::From(geometry());
  UI::WRect client = window;  // the control has no border
  UI::WRect r = UI::ComputeHyperlinkPosition(window, client, TextExtent(), UI::GetControlStyle(this));
  setGeometry(r.ToQRect());
}

void VmHyperLink::resizeEvent(QResizeEvent* event) {
  // The text keeps the area it had at subclassing, and never less than the control.
  m_textRect.right = std::max(m_textRect.right, width());
  m_textRect.bottom = std::max(m_textRect.bottom, height());
  QWidget::resizeEvent(event);
}

COLORREF VmHyperLink::CurrentTextColour() const {
  if (m_overControl) return m_hoverColour;
  return m_visited ? m_visitedColour : m_linkColour;
}

// Only the first move over the control starts the hover; further moves return early, so they
// neither restart the timer nor repaint.
void VmHyperLink::OnMouseMove() {
  if (m_overControl) return;
  m_overControl = true;
  if (m_underline == -1) setFont(m_underlinedFont);
  update();
  m_timer.start(100, this);
}

// Ends the hover once the position lies outside the control. The timer passes the real cursor
// position, while leaveEvent passes -1,-1, which lies outside the control.
void VmHyperLink::OnHoverTimer(const QPoint& clientPos) {
  if (rect().contains(clientPos)) return;
  m_overControl = false;
  m_timer.stop();
  if (m_underline != 1) setFont(m_normalFont);
  update();
}

void VmHyperLink::OnClicked() {
  m_overControl = false;
  int result = GotoURL(m_url, SW_SHOW);
  if (result > 32) {
    SetVisited(true);
  } else {
    QApplication::beep();
    ReportError(result);
  }
}

// Tries the shell first, then the program registered for .htm files. If no such program is
// registered, the shell's own code is returned for the error message. A started program gives 33,
// the lowest success value, and a command that is empty or does not start gives
// ERROR_FILE_NOT_FOUND.
int VmHyperLink::GotoURL(const std::string& url, int showCommand) {
  int result = static_cast<int>(reinterpret_cast<intptr_t>(
      ShellExecuteA(nullptr, "open", url.c_str(), nullptr, nullptr, showCommand)));
  if (result > 32) return result;

  // The desktop could not open it: try the program registered for web pages,
  // started with an argument vector (the URL is never parsed by a shell).
  auto readDefault = [](HKEY root, const std::string& sub, std::string& out) {
    HKEY key = nullptr;
    if (RegOpenKeyExA(root, sub.c_str(), 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) return false;
    char buffer[260] = {};
    // One byte is held back, so the zeroed buffer stays terminated. A value longer than 259 bytes
    // makes the query fail.
    DWORD size = sizeof(buffer) - 1, type = 0;
    LONG rc = RegQueryValueExA(key, nullptr, nullptr, &type, reinterpret_cast<LPBYTE>(buffer), &size);
    RegCloseKey(key);
    if (rc != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ)) return false;
    // Registry text need not end in a zero, so the length is bounded by both the returned size and
    // the buffer.
    out.assign(buffer, strnlen(buffer, std::min<size_t>(size, sizeof(buffer) - 1)));
    return true;
  };
  std::string fileType, command;
  if (!readDefault(HKEY_CLASSES_ROOT, ".htm", fileType) || fileType.empty()) return result;
  // The default value of .htm names a file type, and that type's key holds the command:
  // "pwtest.html" leads to "pwtest.html\shell\open\command".
  if (!readDefault(HKEY_CLASSES_ROOT, fileType + "\\shell\\open\\command", command)) return result;
  std::vector<std::string> args = UI::BuildOpenCommand(command, url);
  if (args.empty()) return ERROR_FILE_NOT_FOUND;
  QStringList rest;
  for (size_t i = 1; i < args.size(); ++i) rest << QString::fromStdString(args[i]);
  return QProcess::startDetached(QString::fromStdString(args[0]), rest) ? 33 : ERROR_FILE_NOT_FOUND;
}

void VmHyperLink::ReportError(int code) {
  std::string caption = QGuiApplication::applicationDisplayName().toStdString();
  MessageBoxA(nullptr, UI::HyperlinkErrorMessage(code, m_url).c_str(), caption.c_str(), MB_ICONEXCLAMATION | MB_OK);
}

void VmHyperLink::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setPen(UI::ToQColor(CurrentTextColour()));
  p.setFont(m_subclassed ? m_underlinedFont : font());
  UI::DrawTextWithFlags(p, m_textRect.ToQRect(), QString::fromStdString(m_text), DT_EXPANDTABS | DT_WORDBREAK);
}

void VmHyperLink::mouseMoveEvent(QMouseEvent* event) {
  OnMouseMove();
  QWidget::mouseMoveEvent(event);
}

void VmHyperLink::leaveEvent(QEvent* event) {
  // The pointer has left: end the hover without waiting for the next tick.
  OnHoverTimer(QPoint(-1, -1));
  QWidget::leaveEvent(event);
}

void VmHyperLink::timerEvent(QTimerEvent* event) {
  // A timer event carries no pointer position, so the cursor is asked and mapped to the widget's
  // coordinates.
  if (event->timerId() == m_timer.timerId())
    OnHoverTimer(mapFromGlobal(QCursor::pos()));
  else
    QWidget::timerEvent(event);
}

void VmHyperLink::mouseReleaseEvent(QMouseEvent* event) {
  // Releasing the button outside the control cancels the click.
  if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) OnClicked();
  QWidget::mouseReleaseEvent(event);
}
