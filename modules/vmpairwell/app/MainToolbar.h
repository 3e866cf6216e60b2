// The main window's toolbar: four big buttons, each an image above a grey
// label over the program's own background bitmaps. The first one (Sync) has
// a drop-down part whose menu lists the recent partners; the last one (Help)
// opens its menu on any click.
#pragma once

#include <QAbstractButton>
#include <QFont>
#include <QImage>
#include <QWidget>
#include <string>
#include <vector>

#include "CRefCountPtr.h"
#include "CRefCountedT.h"
#include "SynchroGroup.h"
#include "wintypes.h"

class QMenu;

namespace UI {

class ICommandTarget;

// Commands of the toolbar and its menus.
enum : UINT {
  ID_SYNC = 32803,
  ID_SYNC_OPTIONS = 32800,
  ID_ADVANCED = 32802,
  ID_SYNC_WITH_OTHER = 32789,
  ID_USERS_MANUAL = 32820,
  ID_SHOW_LOG_FILES = 32808,
  ID_MORE_APPS = 32816,
  ID_APP_ABOUT = 32809,
  ID_SYNC_RECENT_FIRST = 2000,  // 2000 + index of a recent partner
};

// The shared drawing resources: nine background bitmaps and the label font.
class CPairwellToolbarRenderer : public CRefCountedT<FreeThreadedModel> {
 public:
  static const UINT kBitmapIds[9];  // wide 144 152 155, narrow 146 153 156, drop 145 154 157
  // Loads the bitmaps and creates the 11-pixel font; false when a bitmap is missing.
  bool Load();
  // State 0 normal, 1 pressed, 2 hot (anything else draws nothing); style 1
  // narrow, else wide. The bitmap is stretched to the rectangle.
  void DrawBackground(QPainter& p, const QRect& rect, int state, int style) const;
  void DrawDropDownPart(QPainter& p, const QRect& rect, int state) const;
  // Centred, RGB(128,128,128), the renderer's font (restored afterwards).
  void DrawLabel(QPainter& p, const QRect& rect, const QString& text) const;
  // The bar's own background where no button covers it: the wide normal
  // picture without its separator edge, stretched to the rectangle.
  void DrawBand(QPainter& p, const QRect& rect) const;
  const QFont& GetFont() const { return m_font; }
  bool IsLoaded() const { return m_loaded; }

 private:
  QImage m_images[9];
  QFont m_font;
  bool m_loaded = false;
};

// What a button's background shows: 2 highlighted, else 1 pressed or
// checked, else 0.
int ToolbarButtonState(bool highlighted, bool pressed, bool checked);
// The four button widths for a placeholder W pixels wide.
std::vector<int> ComputeToolbarButtonWidths(int width);

// One entry of the Sync drop-down as it is built.
struct ToolbarMenuItem {
  UINT command = 0;  // 0: separator
  std::string text;
  bool isDefault = false;
};
// The Sync menu: recent partners "Sync with %s" (2000 + i), a separator, then
// "Sync with other machine"; the first partner, or the last item when there
// is none, is the default.
std::vector<ToolbarMenuItem> BuildSyncMenuItems(const std::vector<CSynchroGroupPtr>& recent);
// The drop-down menus' metrics: items 32 pixels high and no picture column.
void ApplyToolbarMenuMetrics(QMenu& menu);

class CMainToolbarButton : public QAbstractButton {
  Q_OBJECT
 public:
  CMainToolbarButton(UINT command, const QString& label, int image, int style, QSize size, QWidget* parent);
  UINT GetCommand() const { return m_command; }
  int GetStyle() const { return m_style; }
  void SetRenderer(const CRefCountPtr<CPairwellToolbarRenderer>& renderer) { m_renderer = renderer; }
  void SetImages(const QImage& normal, const QImage& hot) {
    m_image = normal;
    m_hotImage = hot;
  }
  int CurrentState() const;
  QSize sizeHint() const override { return m_size; }
  bool IsHighlighted() const { return m_hover; }
  void SetHighlighted(bool on) {
    m_hover = on;
    update();
  }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;
  // Label and image in the given part of the button.
  void DrawFace(QPainter& p, const QRect& part);

  UINT m_command;
  int m_imageIndex;
  int m_style;
  QSize m_size;
  bool m_hover = false;
  QImage m_image;
  QImage m_hotImage;
  CRefCountPtr<CPairwellToolbarRenderer> m_renderer;
};

class CMainToolbarSplitButton : public CMainToolbarButton {
  Q_OBJECT
 public:
  static constexpr int kDropDownWidth = 25;
  CMainToolbarSplitButton(UINT command, const QString& label, int image, QSize size, bool split, QMenu* menu,
                          QWidget* parent);
  void SetRecentPartners(const CMRUSynchroGroupsListPtr& list) { m_recent = list; }
  const CMRUSynchroGroupsListPtr& GetRecentPartners() const { return m_recent; }
  bool IsSplit() const { return m_split; }
  QMenu* GetMenu() const { return m_menu; }
  QRect DropDownRect() const;
  // Rebuilds the menu before it opens; false when the button holds no
  // recent-partners list (the help menu is shown as it is).
  bool OnBeforeShowMenu();
  bool IsMenuOpen() const { return m_menuOpen; }

 signals:
  void menuCommand(UINT command);

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;

 private:
  void OpenMenu();
  bool m_split;
  QMenu* m_menu;
  CMRUSynchroGroupsListPtr m_recent;
  bool m_menuOpen = false;
  bool m_dropDownPressed = false;
};

class CMainToolbar : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kControlId = 0xE800;
  // The line under the band.
  static constexpr int kBorderHeight = 1;
  static constexpr QRgb kBorderColour = 0xFFD3D9E0;
  explicit CMainToolbar(QWidget* parent = nullptr);

  // Creates the buttons over the placeholder (dialog client coordinates) and
  // places the bar at the dialog's origin across its full width.
  int Create(QWidget* dialog, const QRect& placeholder,
             const CRefCountPtr<CPairwellToolbarRenderer>& renderer = CRefCountPtr<CPairwellToolbarRenderer>());
  void SetCommandTarget(ICommandTarget* target) { m_target = target; }
  void SetRecentPartners(const CMRUSynchroGroupsListPtr& list);

  int GetButtonCount() const { return static_cast<int>(m_buttons.size()); }
  CMainToolbarButton* GetButton(int index) const { return m_buttons.at(index); }
  // The first button's label ("Sync" / "Stop Syncing").
  void SetButtonText(int index, const QString& text);
  void RecalcLayout();

 signals:
  void command(UINT id);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  void Route(UINT id);
  std::vector<CMainToolbarButton*> m_buttons;
  CRefCountPtr<CPairwellToolbarRenderer> m_renderer;
  ICommandTarget* m_target = nullptr;
};

}  // namespace UI
