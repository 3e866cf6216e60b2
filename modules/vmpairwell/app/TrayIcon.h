// The main window's icon in the notification area: the partner's state at a
// glance, a four-frame animation while a synchronisation runs, a balloon when
// the window closes into the tray, and the Restore / Exit menu. It watches
// the engine host: a timer step every 200 ms animates a run, and a change of
// the host's state shows at once.
#pragma once

#include <QIcon>
#include <QObject>
#include <QString>
#include <string>
#include <utility>
#include <vector>

#include "SyncEngineHost.h"

class QMenu;
class QSystemTrayIcon;
class QTimer;

class CTrayIcon : public Sync::ISyncEngineObserver {
 public:
  static constexpr int kCallbackMessage = 2026;
  static constexpr unsigned kIconConnected = 269;
  static constexpr unsigned kIconNotConnected = 318;
  static constexpr unsigned kAnimationIcons[4] = {269, 270, 271, 272};
  // Menu commands.
  static constexpr unsigned kCmdRestore = 32813;
  static constexpr unsigned kCmdExit = 32814;
  static constexpr size_t kMaxBalloonText = 255;
  static constexpr size_t kMaxBalloonTitle = 63;

  CTrayIcon();
  virtual ~CTrayIcon();

  // Whether the desktop has a notification area to hide the window into.
  // Without one, closing the window must not leave the program invisible.
  static bool IsAvailable();
  // Tests set the answer: 1 a tray, 0 none, -1 ask the desktop again.
  static void SetAvailableForTests(int available);

  // Adds the icon for the window: tip "Velmora Pairwell", icon 269. Clicks
  // reach the window as message 2026 (wParam 0, lParam the mouse message).
  void Add(QObject* window);
  // Takes the icon out of the notification area (the window's destroy).
  void Remove();
  // Shows the host's state from now on (UI thread); the host must outlive
  // the watch. Unwatch ends it; no call from the host reaches the icon after
  // it returns.
  void Watch(Sync::CSyncEngineHost* host);
  void Unwatch();
  // Sync::ISyncEngineObserver (any thread): a timer step on the UI thread.
  void OnStateChanged() override;
  void OnSynchroStateChanged() override;
  bool IsAdded() const { return m_added; }

  // Trimmed text; an empty one shows nothing. False when nothing was shown.
  bool ShowBalloon(const std::string& text);

  // One timer step: while running the next animation frame (1, 2, 3, 0, ...),
  // else 269 when online with a confirmed partnership, 318 otherwise.
  // Returns the icon id now shown.
  unsigned OnTimer(bool running, bool online, bool partnership);

  unsigned GetCurrentIconId() const { return m_currentIcon; }
  int GetFrame() const { return m_frame; }
  const std::string& GetBalloonText() const { return m_balloonText; }
  const std::string& GetBalloonTitle() const { return m_balloonTitle; }
  QSystemTrayIcon* GetSystemTrayIcon() const { return m_icon; }

  // The tray menu ("_SYSTRAY_"): Restore (default), a separator, Exit; the
  // actions carry their command ids in their data.
  static QMenu* CreateMenu(QWidget* owner);
  // Fills a menu as CreateMenu does, with the window's own entries (command
  // and text) after Restore.
  using MenuEntry = std::pair<unsigned, QString>;
  static void FillMenu(QMenu& menu, const std::vector<MenuEntry>& windowEntries = {});
  // The menu the desktop opens for the icon (it belongs to the caller).
  // With one set, a right click no longer reaches the window as a message,
  // so the menu does not open twice.
  void SetMenu(QMenu* menu);

 private:
  void SetIcon(unsigned id);
  // A timer step with the host's state (UI thread).
  void Step();

  QSystemTrayIcon* m_icon = nullptr;
  Sync::CSyncEngineHost* m_host = nullptr;
  QTimer* m_timer = nullptr;
  bool m_added = false;
  std::string m_balloonTitle = "Velmora Pairwell";
  std::string m_balloonText;
  int m_frame = 0;
  unsigned m_currentIcon = 0;
  QIcon m_icons[4];
  QIcon m_offline;
};
