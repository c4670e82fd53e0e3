#pragma once
// The app's one dark visual language in Qt: colours, the rounded font, card
// backgrounds, buttons and the switch, drawn with QPainter. Main thread.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <QColor>
#include <QFont>
#include <QImage>
#include <QRegion>
#include <QPainterPath>
#include <QRectF>

#include "Platform/Pixels/Image.h"

class QPainter;

namespace mirola {

struct Swatch {
    uint32_t hex = 0;
    // Opaque sRGB; bits above the low 24 do not count.
    QColor resolve(double opacity = 1) const {
        QColor c(int((hex >> 16) & 0xFF), int((hex >> 8) & 0xFF), int(hex & 0xFF));
        c.setAlphaF(float(opacity));
        return c;
    }
    friend bool operator==(const Swatch&, const Swatch&) = default;
};

namespace Theme {
inline constexpr Swatch paper{0xF1F2EE};
inline constexpr Swatch muted{0xB4B8C4};
inline constexpr Swatch onLime{0x14180F};
inline constexpr Swatch onLimeSoft{0x232B1A};
inline constexpr Swatch lime{0xC6F06A};
inline constexpr Swatch lilac{0xBBA8F7};
inline constexpr Swatch jade{0x6CBF8E};
inline constexpr Swatch card{0x24262F};
inline constexpr Swatch raised{0x2F323D};
inline constexpr Swatch ground{0x16181F};
inline constexpr Swatch coral{0xF0605D};
inline constexpr Swatch slate{0x2B2E39};
inline constexpr Swatch hairline{0xF1F2EE};
inline constexpr Swatch shadow{0x06070A};
}  // namespace Theme

namespace Kit {
// The rounded sans of the kit (Quicksand, else Comfortaa, else DejaVu Sans)
// at a point size and weight; `rounded` false gives the plain system sans.
QFont font(double points, QFont::Weight weight, bool rounded = true);
// A rounded rectangle with smooth corners.
QPainterPath roundedRect(const QRectF& rect, double radius);
// The card background: fill, hairline and, when floating, two soft shadows.
void tideCard(QPainter& p, const QRectF& rect, double radius, Swatch fill, bool floating);
// The switch drawing, 48 x 28 at `topLeft`.
void tideSwitch(QPainter& p, QPointF topLeft, bool on);
// A view of an image's BGRA pixels without copying; valid while `image` lives.
QImage wrap(const ImageRef& image);
// Draws `image` (at its device pixel ratio) with its top-left at `at`, a
// few rows at a time: Qt hands a blend of 96 or more row pieces to its
// thread pool, whose hand-offs cost more than the blend of a panel-sized
// image. Under a clip of several rects a row is several pieces, so the
// strips are lower.
void drawImageRows(QPainter& p, QPointF at, const QImage& image);
// A fill of each rect of `region` in the same strips, for the same reason.
void fillRows(QPainter& p, const QRegion& region, const QBrush& colour);
// How many rows of `box` (device pixels) one blend may take under the
// painter's clip and stay off Qt's thread pool.
int rowsPerBlend(const QPainter& p, const QRect& box);
// A capsule pill with text (primary: lime; quiet: raised); returns its rect.
enum class Pill { primary, quiet };
void pill(QPainter& p, const QRectF& rect, Pill kind, const QString& text, bool enabled = true);
// The white rounded tile of the pairing QR code with the link's code
// centred on it in whole device pixels per module; the code's quiet zone
// lies outside the module rule and is cut off at the tile's edge.
void inviteTile(QPainter& p, const QRectF& tile, const std::string& link);
// The round icon button disc, 44 x 44.
void roundDisc(QPainter& p, const QRectF& rect);
// Hover and press feedback of every control: the brightness boost, +0.04
// while hovered, +0.08 while pressed, none when disabled.
double lift(bool enabled, bool hovered, bool pressed);
// Draws a control through `draw` (in the painter's coordinates, within
// `area`) brightened by `boost`: every colour channel of what it draws rises
// by that fraction of full scale; what it leaves transparent stays so.
void pressable(QPainter& p, const QRectF& area, double boost, const std::function<void(QPainter&)>& draw);
// Digits at a fixed advance, as wide as the font's widest digit, whatever
// the family: each character's x from the start of the run, and the run's
// width. Other characters keep their own advance.
struct FixedRun {
    std::vector<double> x;
    double width = 0;
};
FixedRun fixedDigits(const QFont& font, const QString& text);
// Draws `text` so laid out in the painter's font and pen, aligned in `box`
// (left, right or centred across, centred down).
void drawFixedDigits(QPainter& p, const QRectF& box, Qt::Alignment align, const QString& text);
// The desktop gives no portable reduce-motion switch: the user default
// "reduceMotion" (or MIROLA_REDUCE_MOTION=1) stands for it.
bool reduceMotionSetting();
// Wrapping rows of children of the given sizes in `width` (unbounded when
// negative), `spacing` apart both ways: each child's top-left, centred
// vertically in its row. A child wider than the width stands alone.
std::vector<QPointF> flow(const std::vector<QSizeF>& sizes, double width, double spacing);
// The size flow() fills.
QSizeF flowSize(const std::vector<QSizeF>& sizes, double width, double spacing);
}  // namespace Kit

}  // namespace mirola
