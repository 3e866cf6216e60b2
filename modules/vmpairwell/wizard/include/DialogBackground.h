// The background the main window and its small dialogs share: white, the
// lower part fading to grey.
#pragma once

#include <QPainter>
#include <QRect>

namespace UI {
void DrawDialogBackground(QPainter& p, const QRect& window);
}
