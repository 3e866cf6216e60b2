// What the window tests share: saving a picture of a window where
// scripts/screenshots collects them, and reading back what a window shows
// (the texts of its visible controls, controls that cover one another).
#pragma once

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QWidget>
#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "DescriptionPanel.h"
#include "VmHyperLink.h"
#include "VmTransparentStatic.h"

namespace WindowShots {

// $PAIRWELL_SCREENSHOT_DIR when set, else the build's folder.
inline QString Folder(const char* buildFolder) {
  const char* dir = std::getenv("PAIRWELL_SCREENSHOT_DIR");
  return QString::fromUtf8(dir && *dir ? dir : buildFolder);
}

// Saves the window as <folder>/<name>.png and returns the picture.
inline QImage Save(QWidget& w, const QString& name, const char* buildFolder) {
  QApplication::processEvents();
  const QString folder = Folder(buildFolder);
  QDir().mkpath(folder);
  const QImage shot = w.grab().toImage();
  const QString path = folder + "/" + name + ".png";
  EXPECT_FALSE(shot.isNull()) << name.toStdString();
  EXPECT_TRUE(shot.save(path, "PNG")) << path.toStdString();
  return shot;
}

// Shown as part of its window (the window itself need not be on screen).
inline bool Shown(const QWidget* w) { return w && w->isVisibleTo(w->window()) && !w->size().isEmpty(); }

// The text a control shows: labels, buttons, edit fields and the
// program's own painted texts (links, panels, transparent statics).
inline QString TextOf(const QWidget* w) {
  if (auto* l = qobject_cast<const QLabel*>(w)) return l->text();
  if (auto* b = qobject_cast<const QAbstractButton*>(w)) return b->text();
  if (auto* e = qobject_cast<const QLineEdit*>(w)) return e->text();
  if (auto* h = qobject_cast<const VmHyperLink*>(w)) return QString::fromStdString(h->GetLinkText());
  if (auto* d = qobject_cast<const UI::CDescriptionPanel*>(w)) return QString::fromStdString(d->GetText());
  if (auto* s = qobject_cast<const VmTransparentStatic*>(w)) return s->GetWindowText();
  return QString();
}

// The texts a window shows: its visible labels, buttons and edit fields.
// A button's shortcut marker and a label's line breaks are kept as they are.
inline std::vector<std::string> VisibleTexts(const QWidget& window) {
  std::vector<std::string> texts;
  for (const QWidget* w : window.findChildren<QWidget*>()) {
    if (!Shown(w)) continue;
    const QString text = TextOf(w);
    if (!text.isEmpty()) texts.push_back(text.toStdString());
  }
  return texts;
}

inline bool ShowsText(const QWidget& window, const std::string& text) {
  const std::vector<std::string> texts = VisibleTexts(window);
  return std::find(texts.begin(), texts.end(), text) != texts.end();
}

// Pairs of visible controls with a text (see TextOf, edit fields aside) of
// the same parent whose rectangles intersect, as "first / second".
inline std::vector<std::string> OverlappingTexts(const QWidget& window) {
  std::vector<const QWidget*> controls;
  for (const QWidget* w : window.findChildren<QWidget*>())
    if (Shown(w) && !qobject_cast<const QLineEdit*>(w) && !TextOf(w).isEmpty()) controls.push_back(w);
  std::vector<std::string> overlaps;
  for (size_t i = 0; i < controls.size(); ++i)
    for (size_t j = i + 1; j < controls.size(); ++j) {
      const QWidget* a = controls[i];
      const QWidget* b = controls[j];
      if (a->parentWidget() != b->parentWidget() || !a->geometry().intersects(b->geometry())) continue;
      overlaps.push_back(TextOf(a).left(40).toStdString() + " / " + TextOf(b).left(40).toStdString());
    }
  return overlaps;
}

}  // namespace WindowShots
