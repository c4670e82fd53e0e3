#pragma once
// The kit's drawn marks: line glyphs (optionally slashed), glyph discs, the
// word mark, the wave bands and backdrop, the connection thread, the
// microphone trace and the no-picture placeholder. Geometry in design boxes,
// y downward; time in seconds since 1 January 2001.
#include <cstddef>
#include <optional>
#include <vector>

#include <QPainterPath>
#include <QRectF>

#include "Sources/PanelViews/DesignKit.h"

class QPainter;

namespace mirola {

enum class GlyphKind { video, mic, phone, portrait, horizontal, back, chevron, arrow, check, upDown };

namespace Glyph {
// The outline in its 24 x 24 box.
QPainterPath path(GlyphKind kind);
// Strokes the glyph scaled into `rect` (non-uniformly when not square). A
// slash erases a channel through the glyph only, never what lies behind it.
void draw(QPainter& p, const QRectF& rect, GlyphKind kind, bool slashed, Swatch ink, double opacity = 1);
// The glyph drawn over a transparent image of `pixels`; the same glyph,
// ink and size give the same image (a kept copy). Main thread.
QImage image(GlyphKind kind, bool slashed, Swatch ink, QSize pixels);
inline constexpr size_t cacheLimit = 64;
// A disc of `size` with the glyph centred on it in a `glyphSize` box.
void disc(QPainter& p, QPointF centre, GlyphKind kind, Swatch fill, Swatch ink, bool slashed, double size, double glyphSize);
}  // namespace Glyph

namespace Wordmark {
inline constexpr const char* text = "mirola";
// Draws the word with its left edge at x, vertically centred on centreY.
void draw(QPainter& p, double x, double centreY);
}  // namespace Wordmark

enum class WaveStyle { pool, strip };

struct WaveLayer {
    std::vector<double> edge;
    std::vector<std::tuple<uint32_t, double, double>> fill;  // hex, opacity, location
    double gradientFrom = 0, gradientTo = 0;
    std::optional<std::tuple<uint32_t, double, double>> line;  // hex, opacity, width
    double seconds = 1;
    bool reversed = false;
};

namespace Waves {
double bandHeight(WaveStyle style);
const std::vector<WaveLayer>& layers(WaveStyle style);
// The closed Catmull-Rom crest through the cyclic edge, repeating every
// `period`, from x0 until it passes `reaching`.
QPainterPath crest(const std::vector<double>& edge, double x0, double reaching, double period);
// Phase of a layer at time t (0 ... 1); reduce motion draws phase 0 (1 reversed).
double phase(const WaveLayer& layer, double t, bool reduceMotion);
// The band hanging at the bottom of `rect`.
void band(QPainter& p, const QRectF& rect, WaveStyle style, double period, double t, bool reduceMotion);
// How far down the band (from its top, at `dpr` device pixels a point) its
// first ink lies, and from where it is opaque across its width, whatever the
// phase: above the one nothing of it shows, below the other nothing under it.
double inkFrom(WaveStyle style, double period, double dpr);
double opaqueFrom(WaveStyle style, double period, double dpr);
// The glow's radius as a fraction of the width (and of glowHeight).
inline constexpr double glowRadius = 0.72;
// Ground, lilac glow and band (pushed down by `sunk`), clipped to `rect`.
void backdrop(QPainter& p, const QRectF& rect, WaveStyle style, double period, double glowHeight, double sunk, double t,
              bool reduceMotion);
}  // namespace Waves

namespace ThreadLine {
inline constexpr QSizeF size{24, 34};
QPainterPath curve();
// Fractions of the thread's length the bead covers at time t, or none.
std::optional<std::pair<double, double>> bead(double t);
// Drawn with its box's top-left at `origin`.
void draw(QPainter& p, QPointF origin, bool moving, double t, bool reduceMotion);
}  // namespace ThreadLine

namespace MicTrace {
struct Line {
    Swatch colour;
    double opacity;
    double seconds;
    std::vector<double> points;
};
const std::vector<Line>& lines();
// Amplitude of a line: breathing 0.7 ... 1 when live, 1 under reduce
// motion, 0.08 when silent.
double amplitude(const Line& line, bool live, double t, bool reduceMotion);
QPainterPath path(const std::vector<double>& points, double height);
// The 180 x 32 design box scaled into `rect`.
void draw(QPainter& p, const QRectF& rect, bool live, double t, bool reduceMotion);
}  // namespace MicTrace

namespace NoPicture {
const char* text(bool connected);
void draw(QPainter& p, const QRectF& rect, bool connected, double glyphSize, double textSize);
}  // namespace NoPicture

// Seconds since 1 January 2001, the time base of the animations.
double animationTime();

}  // namespace mirola
