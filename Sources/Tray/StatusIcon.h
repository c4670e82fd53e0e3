#pragma once
// What the status item looks like on a tray whose colours the app does not
// know. The two states differ by shape, never by opacity: while the phone
// is not the default microphone and camera the icon is a phone's outline,
// while it is, a filled phone with waves. Every form a tray may draw reads at
// 3:1 or more on a light tray and on a dark one:
// - the theme icon by name ("mirola-phone", "mirola-phone-live"): a light
//   phone on a dark edge, drawn by trays as it is;
// - its "-symbolic" sibling, for trays that ask for symbolic icons and tint
//   them in their own text colour: one flat colour, filled shapes only;
// - the pictures (IconPixmap, and the embedded icon of trays without
//   StatusNotifierItems): the desktop's text colour on an edge of its window
//   colour where those two stand far enough apart, else the theme icon's
//   own colours.
#include <filesystem>
#include <string>
#include <utility>

#include <QColor>
#include <QIcon>
#include <QPainterPath>
#include <QPixmap>
#include <QString>

#include "Sources/AppCore/AdvancedMenu.h"

namespace mirola {

// The status item's pictures for a look.
QIcon statusIcon(const StatusLook& look);
// The app's own icon (its windows, the setup wizard): the phone with its waves.
QIcon appIcon();

namespace StatusArt {
// The side of the box the shapes are drawn in.
inline constexpr double box = 32;
// Whether a look is the phone in use.
bool live(const StatusLook& look);
// The phone as filled shapes: its outline, or filled with its waves.
QPainterPath shape(bool live);
// The shape grown by its edge: drawn under it in the edge colour, it sets
// the shape off from a tray of any brightness.
QPainterPath edged(bool live);
// The theme icon's own ink and edge.
std::pair<QColor, QColor> ownTones();
// The ink and its edge for the pictures: the palette's text and window
// colours when they stand apart enough to read on any ground, else ownTones().
std::pair<QColor, QColor> tones();
// The contrast ratio of two opaque colours (1 to 21), as WCAG counts it.
double contrast(const QColor& a, const QColor& b);
// The phone drawn at `side` pixels in `ink` over its `edge`.
QPixmap picture(int side, bool live, const QColor& ink, const QColor& edge);
}  // namespace StatusArt

namespace StatusSymbol {
// The icon name a tray looks up for a look; trays that ask for symbolic
// icons find its "-symbolic" sibling beside it.
QString name(const StatusLook& look);
// The theme icons: the edged one in its own colours, or the symbolic one
// (one flat colour on paths only, which a tray's tint fills).
enum class Form { edged, symbolic };
std::string svg(bool live, Form form);
// SVG path data of a path ("M", "L", "C" and "Z" with absolute points).
std::string pathData(const QPainterPath& path);
// Writes the app's icon theme ("hicolor" with the four icons) under `dir`,
// the folder a tray is told to look in; false when it cannot.
bool writeTheme(const std::filesystem::path& dir);
}  // namespace StatusSymbol

}  // namespace mirola
