/*
 * Draws the main window's button bar and passes on its commands. CMainToolbar::Create loads the
 * pictures, builds the four buttons and their two menus, and connects clicks and menu choices to
 * Route, which emits a signal and then calls the command target. The buttons share one
 * reference-counted renderer for backgrounds and labels, while each keeps its own images cut from
 * a strip. The Sync menu is filled from the recent partners each time it opens. Create has to come
 * before SetRecentPartners and SetButtonText, which do nothing while there are no buttons.
 */
#include "MainToolbar.h"

#include <QMenu>
#include <algorithm>
#include <QMouseEvent>
#include <QPainter>

#include "CLogFile.h"
#include "DialogCmdFrame.h"
#include "UiResources.h"
#include "UiTypes.h"
#include "VmHelpers.h"
#include "winsys.h"

namespace UI {

// The order matters: within each group of three the position is the state, so the drawing methods
// find a picture by adding the state to 0, 3 or 6.
const UINT CPairwellToolbarRenderer::kBitmapIds[9] = {144, 152, 155, 146, 153, 156, 145, 154, 157};

// A missing bitmap does not end the loop, so the others can still be drawn; the drawing methods
// skip empty images.
bool CPairwellToolbarRenderer::Load() {
  bool all = true;
  for (int i = 0; i < 9; ++i) {
    m_images[i] = LoadProgramBitmap(kBitmapIds[i]);
    all = all && !m_images[i].isNull();
  }
  m_font = QFont();
  m_font.setPixelSize(11);
  m_font.setWeight(QFont::Normal);
  m_font.setHintingPreference(QFont::PreferFullHinting);
  m_loaded = all;
  return all;
}

void CPairwellToolbarRenderer::DrawBackground(QPainter& p, const QRect& rect, int state, int style) const {
  // The check keeps the index inside the nine images. A narrow hot button uses 3 + 2 = 5, which is
  // bitmap 156.
  if (state < 0 || state > 2) return;
  const QImage& img = m_images[(style == 1 ? 3 : 0) + state];
  if (!img.isNull()) p.drawImage(rect, img);
}

void CPairwellToolbarRenderer::DrawDropDownPart(QPainter& p, const QRect& rect, int state) const {
  if (state < 0 || state > 2) return;
  // The drop-down pictures fill places 6 to 8, so pressed is 6 + 1 = 7, bitmap 154.
  const QImage& img = m_images[6 + state];
  if (!img.isNull()) p.drawImage(rect, img);
}

void CPairwellToolbarRenderer::DrawLabel(QPainter& p, const QRect& rect, const QString& text) const {
  p.save();
  p.setFont(m_font);
  p.setPen(QColor(128, 128, 128));
  p.drawText(rect, Qt::AlignHCenter | Qt::AlignTop | Qt::TextSingleLine, text);
  p.restore();
}

void CPairwellToolbarRenderer::DrawBand(QPainter& p, const QRect& rect) const {
  const QImage& img = m_images[0];
  if (img.isNull() || rect.isEmpty()) return;
  // The picture's last columns are the separator drawn after each button.
  p.drawImage(rect, img, QRect(0, 0, std::max(1, img.width() - 2), img.height()));
}

// Highlighting is tested first, so a button pressed under the mouse gives 2 and not 1.
int ToolbarButtonState(bool highlighted, bool pressed, bool checked) {
  if (highlighted) return 2;
  if (pressed || checked) return 1;
  return 0;
}

// The fractions are cut off, not rounded, and the four widths take about 83% of the space. For 650
// pixels they are 159, 159, 110 and 110, together 538; the remaining 112 are left to the band.
std::vector<int> ComputeToolbarButtonWidths(int width) {
  const float wide = 0.245f, narrow = 0.17f;
  int w1 = static_cast<int>(static_cast<float>(width) * wide);
  int w2 = static_cast<int>(static_cast<float>(width) * narrow);
  return {w1, w1, w2, w2};
}

// Two partners give the commands 2000, 2001, 0 and 32789, with the first as default. With no
// partners only the last item remains, without a separator, and is the default itself.
std::vector<ToolbarMenuItem> BuildSyncMenuItems(const std::vector<CSynchroGroupPtr>& recent) {
  std::vector<ToolbarMenuItem> items;
  std::string format = Platform::LoadResString(104);
  UINT i = 0;
  for (const CSynchroGroupPtr& group : recent) {
    if (!group) continue;
    // The partner's name goes in as text, never as a format.
    std::string text = format;
    // Only the first placeholder is replaced; a format without one is shown as it stands.
    size_t at = text.find("%s");
    if (at != std::string::npos) text.replace(at, 2, group->GetName());
    items.push_back({ID_SYNC_RECENT_FIRST + i, text, i == 0});
    ++i;
  }
  if (i > 0) items.push_back({0, std::string(), false});
  items.push_back({ID_SYNC_WITH_OTHER, "Sync with other machine", i == 0});
  return items;
}

// The picture setting belongs to each action, so this must run after the menu has been filled;
// actions added later would miss it.
void ApplyToolbarMenuMetrics(QMenu& menu) {
  // Menus without pictures: no action carries one, and every item is as
  // tall as a 32-pixel picture would make it.
  for (QAction* a : menu.actions()) a->setIconVisibleInMenu(false);
  menu.setStyleSheet(QStringLiteral("QMenu::item { min-height: 32px; padding: 0px 24px 0px 12px; }"
                                    "QMenu::separator { height: 7px; }"));
}

// ---------------------------------------------------------------- buttons

CMainToolbarButton::CMainToolbarButton(UINT command, const QString& label, int image, int style, QSize size,
                                       QWidget* parent)
    : QAbstractButton(parent), m_command(command), m_imageIndex(image), m_style(style), m_size(size) {
  setText(label);
  setFixedSize(size);
  setAttribute(Qt::WA_Hover);
  setCursor(Qt::ArrowCursor);
}

// Serves the plain buttons; the split button works out its state in its own paintEvent.
int CMainToolbarButton::CurrentState() const { return ToolbarButtonState(m_hover, isDown(), isChecked()); }

// The hover flag picks both the background state and the hot image, so each change needs a
// repaint.
void CMainToolbarButton::enterEvent(QEnterEvent* event) {
  m_hover = true;
  update();
  QAbstractButton::enterEvent(event);
}

void CMainToolbarButton::leaveEvent(QEvent* event) {
  m_hover = false;
  update();
  QAbstractButton::leaveEvent(event);
}

// The bottom 15 pixels are kept for the label and the image is centred in the rest. In a part 159
// wide and 75 high, a 70 x 60 image lands at x = 44, y = 0 and the label starts at y = 60. Without
// a hot image the normal one is used while hovering too.
void CMainToolbarButton::DrawFace(QPainter& p, const QRect& part) {
  if (m_renderer) {
    int textHeight = QFontMetrics(m_renderer->GetFont()).height();
    QRect label(part.left(), part.height() - 15, part.width(), textHeight);
    m_renderer->DrawLabel(p, label, text());
  }
  const QImage& img = (m_hover && !m_hotImage.isNull()) ? m_hotImage : m_image;
  if (!img.isNull()) {
    int x = part.left() + (part.width() - img.width()) / 2;
    int y = (part.height() - 15 - img.height()) / 2;
    p.drawImage(x, y, img);
  }
}

void CMainToolbarButton::paintEvent(QPaintEvent*) {
  QPainter p(this);
  if (m_renderer) m_renderer->DrawBackground(p, rect(), CurrentState(), m_style);
  DrawFace(p, rect());
}

CMainToolbarSplitButton::CMainToolbarSplitButton(UINT command, const QString& label, int image, QSize size, bool split,
                                                 QMenu* menu, QWidget* parent)
    : CMainToolbarButton(command, label, image, 0, size, parent), m_split(split), m_menu(menu) {}

// A button that is not split returns an empty rectangle. A split button 159 wide has its drop-down
// part from x = 134 to its right edge.
QRect CMainToolbarSplitButton::DropDownRect() const {
  if (!m_split) return QRect();
  return QRect(width() - kDropDownWidth, 0, kDropDownWidth, height());
}

// The menu is emptied and rebuilt from the current list, so a change in the recent partners shows
// at the next opening. Each action carries its command number as data, which OpenMenu reads back.
bool CMainToolbarSplitButton::OnBeforeShowMenu() {
  if (!m_menu || !m_recent) return false;
  m_menu->clear();
  for (const ToolbarMenuItem& item : BuildSyncMenuItems(m_recent->GetGroups())) {
    if (item.command == 0) {
      m_menu->addSeparator();
      continue;
    }
    QAction* a = m_menu->addAction(QString::fromStdString(item.text));
    a->setData(item.command);
    if (item.isDefault) {
      QFont bold = a->font();
      bold.setBold(true);
      a->setFont(bold);
      m_menu->setDefaultAction(a);
    }
  }
  return true;
}

void CMainToolbarSplitButton::OpenMenu() {
  if (!m_menu) return;
  // The result is not needed: on false the menu keeps the entries it already has, as the Help menu
  // does.
  OnBeforeShowMenu();
  ApplyToolbarMenuMetrics(*m_menu);
  // exec() returns only when the menu closes, so the flag keeps the button drawn as pressed
  // meanwhile. Both flags are cleared before the signal goes out, so a handler finds the menu
  // closed.
  m_menuOpen = true;
  update();
  QAction* chosen = m_menu->exec(mapToGlobal(QPoint(0, height())));
  m_menuOpen = false;
  m_dropDownPressed = false;
  update();
  // The result is null when the user dismisses the menu without choosing.
  if (chosen && chosen->data().isValid()) emit menuCommand(chosen->data().toUInt());
}

// A left press opens the menu anywhere on an unsplit button, but only in the drop-down part of a
// split one. It returns without the base class, so no click follows and the button's own command
// is not sent as well. Other presses take the normal path to a click.
void CMainToolbarSplitButton::mousePressEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton && (!m_split || DropDownRect().contains(event->position().toPoint()))) {
    m_dropDownPressed = m_split;
    OpenMenu();
    return;
  }
  CMainToolbarButton::mousePressEvent(event);
}

void CMainToolbarSplitButton::paintEvent(QPaintEvent*) {
  QPainter p(this);
  // Pressed comes before hot here, unlike in ToolbarButtonState, so the button keeps its pressed
  // look under the mouse while its menu is open.
  int state = isDown() || isChecked() || m_menuOpen ? 1 : (m_hover && isEnabled() ? 2 : 0);
  if (m_renderer) m_renderer->DrawBackground(p, rect(), state, 0);
  QRect main = m_split ? QRect(0, 0, width() - kDropDownWidth, height()) : rect();
  DrawFace(p, main);
  if (m_split && m_renderer) {
    int dropState;
    // The drop-down part looks pressed only when the press began there; a press on the main part
    // leaves it in the normal state.
    if (isDown() || isChecked() || m_menuOpen)
      dropState = m_dropDownPressed && m_command != 0 && m_command != static_cast<UINT>(-1) ? 1 : 0;
    else
      dropState = m_hover && isEnabled() && !isChecked() ? 2 : 0;
    m_renderer->DrawDropDownPart(p, DropDownRect(), dropState);
  }
}

// ---------------------------------------------------------------- the bar

CMainToolbar::CMainToolbar(QWidget* parent) : QWidget(parent) {}

namespace {
// One 70 x 60 image of a strip; the strip's key colour (when given) becomes transparent.
QImage StripImage(const QImage& strip, int index, QRgb key, bool keyed) {
  if (strip.isNull()) return QImage();
  // Images lie side by side, so index 2 starts at x = 140. The conversion gives 32-bit pixels with
  // alpha, which the loop below relies on to read and clear them as QRgb.
  QImage img = strip.copy(index * 70, 0, 70, 60).convertToFormat(QImage::Format_ARGB32);
  if (keyed)
    for (int y = 0; y < img.height(); ++y) {
      // The comparison masks out alpha and looks at the colour alone; writing 0 makes the pixel
      // fully transparent.
      QRgb* line = reinterpret_cast<QRgb*>(img.scanLine(y));
      for (int x = 0; x < img.width(); ++x)
        if ((line[x] & 0xFFFFFF) == (key & 0xFFFFFF)) line[x] = 0;
    }
  return img;
}
}  // namespace

// Returns 0 without a dialog and 1 otherwise. Only the placeholder's width and height are used, to
// size the buttons.
int CMainToolbar::Create(QWidget* dialog, const QRect& placeholder,
                         const CRefCountPtr<CPairwellToolbarRenderer>& givenRenderer) {
  // A failure to log is swallowed so that it cannot keep the toolbar from being created.
  try {
    Patterns::CMeyersSingletonT<CLogFile>::Instance().LogInfo(std::string("Creating main toolbar"));
  } catch (...) {
  }
  if (!dialog) return 0;
  setParent(dialog);
  SetDlgCtrlID(this, kControlId);
  // A renderer passed in is used as it is; only one made here is loaded here.
  CRefCountPtr<CPairwellToolbarRenderer> renderer = givenRenderer;
  if (!renderer) {
    renderer = new CPairwellToolbarRenderer;
    renderer->Load();
  }
  QImage strip = LoadProgramBitmap(230);
  QImage hot = LoadProgramBitmap(132);

  std::vector<int> widths = ComputeToolbarButtonWidths(placeholder.width());
  int h = placeholder.height();
  auto* syncMenu = new QMenu(this);
  // This entry gives the Sync menu something to show until a recent-partners list is set, since
  // OnBeforeShowMenu changes nothing without one.
  QAction* other = syncMenu->addAction("Sync with other machine");
  other->setData(ID_SYNC_WITH_OTHER);
  auto* helpMenu = new QMenu(this);
  struct Item {
    const char* text;
    UINT id;
  } help[] = {{"User's Manual", ID_USERS_MANUAL},
              {"Show log files", ID_SHOW_LOG_FILES},
              {"See more apps for Outlook", ID_MORE_APPS},
              {"About", ID_APP_ABOUT}};
  for (const Item& i : help) helpMenu->addAction(i.text)->setData(i.id);

  auto label = [](UINT id) { return QString::fromStdString(Platform::LoadResString(id)); };
  auto* sync = new CMainToolbarSplitButton(ID_SYNC, label(106), 0, QSize(widths[0], h), true, syncMenu, this);
  auto* options = new CMainToolbarButton(ID_SYNC_OPTIONS, label(105), 1, 0, QSize(widths[1], h), this);
  auto* advanced = new CMainToolbarButton(ID_ADVANCED, label(267), 2, 1, QSize(widths[2], h), this);
  auto* helpButton = new CMainToolbarSplitButton(0, label(107), 3, QSize(widths[3], h), false, helpMenu, this);
  m_buttons = {sync, options, advanced, helpButton};
  for (size_t i = 0; i < m_buttons.size(); ++i) {
    CMainToolbarButton* b = m_buttons[i];
    b->SetRenderer(renderer);
    // In the normal strip the key colour becomes transparent so the background shows through; the
    // hot strip is used with its own pixels.
    b->SetImages(StripImage(strip, static_cast<int>(i), 0xC0C0C0, true), StripImage(hot, static_cast<int>(i), 0, false));
    // The Help button has command 0 and gets no click connection; its commands arrive through
    // menuCommand.
    if (b->GetCommand() != 0) connect(b, &QAbstractButton::clicked, this, [this, b] { Route(b->GetCommand()); });
  }
  for (CMainToolbarSplitButton* s : {sync, helpButton})
    connect(s, &CMainToolbarSplitButton::menuCommand, this, &CMainToolbar::Route);
  m_renderer = renderer;
  RecalcLayout();
  show();
  return 1;
}

void CMainToolbar::paintEvent(QPaintEvent*) {
  // The buttons paint themselves; the bar paints the band beside them, so
  // it reaches across the window's full width.
  int end = 0;
  // QRect's right() is the last column inside, so one is added to get the first free one. If the
  // buttons fill the bar, the band's rectangle is empty and DrawBand draws nothing.
  for (CMainToolbarButton* b : m_buttons) end = std::max(end, b->geometry().right() + 1);
  QPainter p(this);
  const int band = height() - kBorderHeight;
  if (m_renderer) m_renderer->DrawBand(p, QRect(end, 0, width() - end, band));
  p.fillRect(QRect(0, band, width(), kBorderHeight), QColor::fromRgb(kBorderColour));
}

// Buttons are set side by side at their fixed widths: 159, 159, 110 and 110 put them at 0, 159,
// 318 and 428. The bar takes the parent's width at the time of the call, so it has to be called
// again when that changes.
void CMainToolbar::RecalcLayout() {
  int x = 0, h = 0;
  for (CMainToolbarButton* b : m_buttons) {
    b->move(x, 0);
    x += b->width();
    h = std::max(h, b->height());
  }
  int w = parentWidget() ? parentWidget()->width() : x;
  // One more row for the bar's bottom border.
  setGeometry(0, 0, w, h + kBorderHeight);
}

void CMainToolbar::SetRecentPartners(const CMRUSynchroGroupsListPtr& list) {
  if (m_buttons.empty()) return;
  // The cast holds because Create puts the split Sync button first.
  static_cast<CMainToolbarSplitButton*>(m_buttons[0])->SetRecentPartners(list);
}

void CMainToolbar::SetButtonText(int index, const QString& text) {
  if (index < 0 || index >= GetButtonCount()) return;
  m_buttons[index]->setText(text);
  m_buttons[index]->update();
}

// Clicks and menu choices both end here. The signal is emitted before the target is called, and
// the target may be null.
void CMainToolbar::Route(UINT id) {
  emit command(id);
  if (m_target) m_target->OnCmdMsg(id, 0);
}

}  // namespace UI
