#pragma once
// What the status item looks like on a tray whose colours the app does not
// know. Trays that tint icons get a "-symbolic" icon of the app's own icon
// theme and draw it in their text colour. Every other tray gets pictures of
// a phone in the desktop's text colour edged in its window colour, which
// read on a light tray and on a dark one alike.
#include <filesystem>
#include <string>

#include <QColor>
#include <QIcon>
#include <QString>

#include "Sources/AppCore/AdvancedMenu.h"

namespace mirola {

// The status item's pictures for a look: the first theme icon of its
// symbols (else the drawn phone), at the look's alpha.
QIcon statusIcon(const StatusLook& look);
// The app's own icon (its windows, the setup wizard): the phone with its waves.
QIcon appIcon();

namespace StatusSymbol {
// The icon a tray looks up for a look: the first of the look's symbols the
// desktop's icon theme has, else the app's own symbolic phone.
QString name(const StatusLook& look);
// The app's own symbolic icons: filled shapes only (a tray's tint fills
// every shape), the waves while in use, the whole at `alpha`.
std::string svg(bool waves, double alpha);
// Writes the app's icon theme ("hicolor" with the symbolic icons) under
// `dir`, the folder a tray is told to look in; false when it cannot.
bool writeTheme(const std::filesystem::path& dir);
}  // namespace StatusSymbol

namespace StatusArt {
// The ink and its edge: the palette's text and window colours, or black
// and white where those two are too alike to tell apart.
std::pair<QColor, QColor> tones();
}  // namespace StatusArt

}  // namespace mirola
