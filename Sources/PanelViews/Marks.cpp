/*
 * Draws the app's vector art with QPainter: glyphs and discs, the wordmark, drifting waves over a
 * glow, a thread with a travelling bead, the microphone trace and the notice for a missing
 * picture. The moving parts are worked out afresh from the time t passed in, so no animation state
 * is carried between frames. Costly shapes that stay the same are rendered once into images, held
 * in static caches and looked up by key. Those caches and the trace's reused layer have no lock,
 * so drawing must keep to one thread at a time.
 */
#include "Sources/PanelViews/Marks.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include <QLinearGradient>
#include <QPainter>
#include <QRadialGradient>

namespace mirola {

namespace {
QColor hexColour(uint32_t hex, double opacity) { return Swatch{hex}.resolve(opacity); }

// The tables list colour, opacity and position; Qt's stop pairs want the position first.
QGradientStops stops(const std::vector<std::tuple<uint32_t, double, double>>& list) {
    QGradientStops out;
    for (const auto& [hex, opacity, at] : list) out.push_back({at, hexColour(hex, opacity)});
    return out;
}

// Adds an open stroke as a subpath of its own, so one glyph can hold several strokes that do not
// join up. To close a shape, repeat its first point at the end.
void polyline(QPainterPath& path, std::initializer_list<QPointF> points) {
    bool first = true;
    for (QPointF pt : points) {
        if (first) path.moveTo(pt);
        else path.lineTo(pt);
        first = false;
    }
}

QPen roundPen(QBrush brush, double width) {
    QPen pen(std::move(brush), width);
    pen.setCapStyle(Qt::RoundCap);
    pen.setJoinStyle(Qt::RoundJoin);
    pen.setMiterLimit(10);
    return pen;
}

// floor rather than trunc keeps the result in [0, 1) for negative input too: -0.25 gives 0.75.
double fraction(double x) { return x - std::floor(x); }

// Never below 1, and 1 when the painter has no device, so callers can divide by it.
double devicePixels(const QPainter& p) { return std::max(1.0, p.device() ? p.device()->devicePixelRatioF() : 1.0); }

// A few drawn images kept by key, the oldest used going first.
template <typename Key, typename Value = QImage>
class KeptImages {
public:
    // The limit must be at least 1: get() erases the first entry as soon as the size reaches the
    // limit, and with a limit of 0 there would be none to erase.
    explicit KeptImages(size_t limit) : limit_(limit) {}
    // Returns the value for the key, calling make() only when it is not kept yet. The vector is
    // ordered from oldest to latest use: with a limit of 3 and A, B, C kept, asking for A leaves
    // B, C, A, and asking for D then drops B. The value comes back as a copy, which for a QImage
    // shares the pixels and outlives a later eviction.
    template <typename Make>
    Value get(const Key& key, Make&& make) {
        for (size_t i = 0; i < kept_.size(); ++i) {
            if (!(kept_[i].first == key)) continue;
            // Moves the hit to the back by shifting the later entries down one place; their order
            // among themselves stays.
            std::rotate(kept_.begin() + long(i), kept_.begin() + long(i) + 1, kept_.end());
            return kept_.back().second;
        }
        if (kept_.size() >= limit_) kept_.erase(kept_.begin());
        kept_.emplace_back(key, make());
        return kept_.back().second;
    }

private:
    size_t limit_;
    std::vector<std::pair<Key, Value>> kept_;
};
}  // namespace

double animationTime() {
    using namespace std::chrono;
    // Taken from the wall clock, so it can jump when the system time is set, and the phases worked
    // out from it jump along.
    return duration<double>(system_clock::now().time_since_epoch()).count() - 978307200.0;
}

// The outlines are laid out in a box of 24 by 24 units with y growing downwards, which image()
// scales to the pixels wanted. They are meant to be stroked, not filled.
QPainterPath Glyph::path(GlyphKind kind) {
    QPainterPath p;
    auto rounded = [&p](double x, double y, double w, double h, double r) { p.addRoundedRect(QRectF(x, y, w, h), r, r); };
    switch (kind) {
        case GlyphKind::video:
            rounded(2, 6, 14, 12, 3);
            // The fourth point repeats the first, which closes the triangle; the round caps cover
            // the seam.
            polyline(p, {{22, 8}, {16, 12}, {22, 16}, {22, 8}});
            break;
        case GlyphKind::mic: {
            rounded(9, 2, 6, 12, 3);
            // From (5, 11) through (12, 18) to (19, 11).
            const int steps = 48;
            for (int i = 0; i <= steps; ++i) {
                // The angle falls from pi to 0, and since y grows downwards the positive sine
                // makes the arc sag below its ends: i = 24 gives pi / 2, the lowest point.
                double a = M_PI - M_PI * i / steps;
                QPointF pt(12 + 7 * std::cos(a), 11 + 7 * std::sin(a));
                if (i == 0) p.moveTo(pt);
                else p.lineTo(pt);
            }
            polyline(p, {{12, 18}, {12, 22}});
            break;
        }
        case GlyphKind::phone:
            rounded(7, 3, 10, 18, 2.5);
            polyline(p, {{11, 18}, {13, 18}});
            break;
        case GlyphKind::portrait: rounded(7, 3, 10, 18, 2.5); break;
        case GlyphKind::horizontal: rounded(3, 7, 18, 10, 2.5); break;
        case GlyphKind::back: polyline(p, {{15, 6}, {9, 12}, {15, 18}}); break;
        case GlyphKind::chevron: polyline(p, {{9, 6}, {15, 12}, {9, 18}}); break;
        case GlyphKind::arrow:
            polyline(p, {{5, 12}, {19, 12}});
            polyline(p, {{13, 6}, {19, 12}, {13, 18}});
            break;
        case GlyphKind::check: polyline(p, {{5, 13}, {10, 18}, {19, 7}}); break;
        case GlyphKind::upDown:
            polyline(p, {{7, 9}, {12, 4}, {17, 9}});
            polyline(p, {{7, 15}, {12, 20}, {17, 15}});
            break;
    }
    return p;
}

QImage Glyph::image(GlyphKind kind, bool slashed, Swatch ink, QSize pixels) {
    // Views draw the same few glyphs on every frame: each kept once, drawn once.
    struct Key {
        GlyphKind kind;
        bool slashed;
        uint32_t ink;
        int w, h;
        bool operator==(const Key&) const = default;
    };
    static KeptImages<Key> kept(cacheLimit);
    // The top byte of the ink is left out, so inks that differ only there share one image. Opacity
    // is no part of the key either: draw() applies it when the image is placed.
    const Key key{kind, slashed, ink.hex & 0xFFFFFF, pixels.width(), pixels.height()};
    return kept.get(key, [&] {
        QImage layer(pixels, QImage::Format_ARGB32_Premultiplied);
        layer.fill(Qt::transparent);
        {
            QPainter g(&layer);
            g.setRenderHint(QPainter::Antialiasing);
            // Width and height scale apart, so a rectangle that is not square stretches the glyph
            // and its pen.
            g.scale(layer.width() / 24.0, layer.height() / 24.0);
            g.setPen(roundPen(ink.resolve(), 1.75));
            g.setBrush(Qt::NoBrush);
            g.drawPath(path(kind));
            if (slashed) {
                // Rubs out a gap 5 units wide before the slash is drawn 1.75 wide along the same
                // line, which leaves (5 - 1.75) / 2 = 1.625 units clear on either side. Without it
                // the slash would run into the glyph's strokes.
                g.setCompositionMode(QPainter::CompositionMode_DestinationOut);
                g.setPen(roundPen(Qt::black, 5));
                g.drawLine(QPointF(4, 4), QPointF(20, 20));
                g.setCompositionMode(QPainter::CompositionMode_SourceOver);
                g.setPen(roundPen(ink.resolve(), 1.75));
                g.drawLine(QPointF(4, 4), QPointF(20, 20));
            }
        }
        return layer;
    });
}

void Glyph::draw(QPainter& p, const QRectF& rect, GlyphKind kind, bool slashed, Swatch ink, double opacity) {
    // An empty rectangle would ask for an image without pixels, which cannot be painted on.
    if (rect.width() <= 0 || rect.height() <= 0) return;
    // One composited group (the slash's erase cuts the glyph only), drawn at
    // twice the device's pixels and scaled down smoothly.
    const double dpr = std::max(1.0, p.device() ? p.device()->devicePixelRatioF() : 1.0) * 2;
    // Rounded up, so a small rectangle still gets at least one pixel: a side of 20 at a device
    // ratio of 1.5 gives 20 * 3 = 60 pixels, and a side of 0.1 gives 1.
    const QImage layer =
        image(kind, slashed, ink, QSize(int(std::ceil(rect.width() * dpr)), int(std::ceil(rect.height() * dpr))));
    p.save();
    // Multiplied into the painter's own opacity, so a caller that is fading a whole view fades the
    // glyph with it.
    p.setOpacity(p.opacity() * opacity);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    p.drawImage(rect, layer);
    p.restore();
}

namespace {
void drawDisc(QPainter& p, QPointF centre, GlyphKind kind, Swatch fill, Swatch ink, bool slashed, double size,
              double glyphSize) {
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(fill.resolve());
    p.drawEllipse(centre, size / 2, size / 2);
    p.restore();
    Glyph::draw(p, QRectF(centre.x() - glyphSize / 2, centre.y() - glyphSize / 2, glyphSize, glyphSize), kind, slashed,
                ink);
}

// Whether `at` lands on a corner of a device pixel: there a layer drawn
// once gives the same pixels as drawing in place.
bool wholeDevicePixels(const QPainter& p, QPointF at, double dpr) {
    // A scale or a rotation would resample the layer wherever its corner lies, so at most a
    // translation is let through. At a ratio of 1.5 the point (2, 4) maps to (3, 6) and passes,
    // while (1, 0) maps to 1.5 and does not.
    if (p.transform().type() > QTransform::TxTranslate) return false;
    const QPointF device = p.transform().map(at) * dpr;
    return std::abs(device.x() - std::round(device.x())) < 1e-6 && std::abs(device.y() - std::round(device.y())) < 1e-6;
}
}  // namespace

void Glyph::disc(QPainter& p, QPointF centre, GlyphKind kind, Swatch fill, Swatch ink, bool slashed, double size,
                 double glyphSize) {
    // Drawn once per look and blended whole: filled directly, the disc's
    // edge has so many spans that Qt splits it across its thread pool, on
    // every frame a band of the waves passes under it.
    const double dpr = devicePixels(p);
    const QPointF corner(centre.x() - size / 2, centre.y() - size / 2);
    // The kept image is used only where it matches direct drawing. Below full opacity the disc and
    // its glyph blend one after the other, which a single layer would not repeat. The side must
    // also be whole in device pixels: 34 at a ratio of 1.25 is 42.5, so that disc is drawn
    // directly.
    if (p.opacity() < 1 || !wholeDevicePixels(p, corner, dpr) || std::abs(size * dpr - std::round(size * dpr)) > 1e-6) {
        drawDisc(p, centre, kind, fill, ink, slashed, size, glyphSize);
        return;
    }
    struct Key {
        GlyphKind kind;
        uint32_t fill, ink;
        bool slashed;
        double size, glyphSize, dpr;
        bool operator==(const Key&) const = default;
    };
    static KeptImages<Key> kept(cacheLimit);
    const Key key{kind, fill.hex, ink.hex, slashed, size, glyphSize, dpr};
    const QImage layer = kept.get(key, [&] {
        QImage image(int(std::lround(size * dpr)), int(std::lround(size * dpr)), QImage::Format_ARGB32_Premultiplied);
        // Set before painting, so the painter below works in logical units and the centre is
        // simply half the size.
        image.setDevicePixelRatio(dpr);
        image.fill(Qt::transparent);
        QPainter lp(&image);
        drawDisc(lp, QPointF(size / 2, size / 2), kind, fill, ink, slashed, size, glyphSize);
        // The painter has to let go of the image before it is returned.
        lp.end();
        return image;
    });
    Kit::drawImageRows(p, corner, layer);
}

void Wordmark::draw(QPainter& p, double x, double centreY) {
    p.save();
    QFont f = Kit::font(17, QFont::DemiBold);
    f.setLetterSpacing(QFont::AbsoluteSpacing, -0.2);
    p.setFont(f);
    p.setPen(Theme::paper.resolve());
    QFontMetricsF m(f);
    // Puts the baseline where ascent and descent together are centred on centreY: with an ascent
    // of 16 and a descent of 4 it lies 6 below the centre, and the text spans 10 above to 10
    // below.
    p.drawText(QPointF(x, centreY + (m.ascent() - m.descent()) / 2), text);
    p.restore();
}

double Waves::bandHeight(WaveStyle style) { return style == WaveStyle::pool ? 200 : 48; }

// The layers are listed from back to front, the order band() paints them in. The heights of an
// edge are measured down from the band's top and spread evenly over one period; the crest runs
// from the last height back to the first, so the first is not repeated at the end. A layer's
// seconds are the time it takes to drift one period.
const std::vector<WaveLayer>& Waves::layers(WaveStyle style) {
    using Stops = std::vector<std::tuple<uint32_t, double, double>>;
    static const Stops lime{{0xC6F06A, 1, 0}, {0xB2E478, 1, 0.16}, {0x97D983, 1, 0.55}, {0x7AC88B, 1, 1}};
    static const Stops jade{{0x6CBF8E, 1, 0}, {0x57A884, 1, 1}};
    static const Stops lilac{{0xBBA8F7, 0.62, 0}, {0xBBA8F7, 0.36, 1}};
    static const std::vector<WaveLayer> pool{
        {{28.8, 27.8, 26.9, 27.9, 29.8, 29.9, 26.3, 20.0, 14.5, 13.2, 16.7, 22.7, 27.4},
         {{0xBBA8F7, 0.3, 0}, {0xBBA8F7, 0.1, 1}}, 13, 103, std::nullopt, 150, false},
        {{46.1, 45.5, 50.2, 55.6, 56.0, 49.5, 40.2, 35.1, 38.0, 46.5, 54.2, 55.8, 51.4}, lilac, 35, 107,
         std::make_tuple(0xD8CDFBu, 0.3, 1.0), 110, true},
        {{74.7, 70.8, 61.7, 59.7, 67.1, 72.5, 70.5, 70.1, 77.9, 84.7, 81.2, 73.2, 71.9}, jade, 59, 131,
         std::make_tuple(0xA8E3BFu, 0.35, 1.0), 80, false},
        {{103.2, 105.8, 102.3, 98.0, 96.0, 97.4, 103.1, 110.4, 111.5, 102.2, 89.9, 86.3, 93.8}, lime, 86, 200,
         std::make_tuple(0xEAFBC4u, 0.7, 1.5), 60, false},
        {{185.6, 182.0, 180.1, 184.3, 188.8, 186.6, 181.0, 180.1, 184.4, 186.5, 184.3, 183.0, 185.2},
         {{0x6CBF8E, 0.24, 0}, {0x6CBF8E, 0.5, 1}}, 180, 200, std::nullopt, 44, true},
    };
    static const std::vector<WaveLayer> strip{
        {{20.6, 20.2, 22.7, 25.6, 26.0, 23.0, 18.5, 16.0, 17.4, 21.6, 25.2, 25.8, 23.3}, lilac, 16, 48, std::nullopt, 110,
         true},
        {{31.1, 29.6, 26.1, 25.3, 28.2, 30.3, 29.4, 29.2, 32.2, 34.9, 33.5, 30.4, 29.9}, jade, 25, 48, std::nullopt, 80,
         false},
        {{39.3, 41.0, 40.4, 38.3, 37.1, 38.2, 40.8, 42.9, 42.3, 39.3, 36.0, 34.8, 36.4}, lime, 35, 48,
         std::make_tuple(0xEAFBC4u, 0.6, 1.0), 60, false},
    };
    return style == WaveStyle::pool ? pool : strip;
}

// Runs a smooth curve through the edge's heights, repeating them until x is at or past `reaching`.
// It adds whole segments, so it may end beyond that point, and callers must read the real end from
// the path. With 13 heights and a period of 260 each segment is 20 wide. No heights or no period
// gives an empty path.
QPainterPath Waves::crest(const std::vector<double>& edge, double x0, double reaching, double period) {
    QPainterPath path;
    const int n = int(edge.size());
    if (n == 0 || period <= 0) return path;
    const double d = period / n;
    // Wraps in both directions: % keeps the sign in C++, so -1 of 13 first becomes -1 + 13 = 12,
    // the last height.
    auto at = [&](int i) { return edge[size_t(((i % n) + n) % n)]; };
    path.moveTo(x0, edge[0]);
    double x = x0;
    for (int i = 0; x < reaching; ++i) {
        const double k = at(i), k1 = at(i + 1), kp = at(i - 1), kn = at(i + 2);
        // The slope at a point follows the line between its two neighbours. A sixth of their
        // difference, set a third of a segment away, gives both segments that meet there the same
        // slope, so the crest has no kinks, not even where the period repeats.
        path.cubicTo(QPointF(x + d / 3, k + (k1 - kp) / 6), QPointF(x + 2 * d / 3, k1 - (kn - k) / 6), QPointF(x + d, k1));
        x += d;
    }
    return path;
}

// The share of a period the layer has moved: 60 seconds per period at t = 75 gives 0.25. A
// reversed layer counts down from 1 and so drifts the other way. With reduced motion the result is
// 0 or 1, which look alike, as a whole period's shift changes nothing.
double Waves::phase(const WaveLayer& layer, double t, bool reduceMotion) {
    double p = fraction((reduceMotion ? 0 : t) / layer.seconds);
    return layer.reversed ? 1 - p : p;
}

namespace {

// Time is left out on purpose: movement only shifts the finished tiles, so they survive from frame
// to frame until the style, the period or the pixel ratio changes.
struct BandKey {
    WaveStyle style;
    double period, dpr;
    bool operator==(const BandKey&) const = default;
};

// One period of a layer at phase 0, band high: the crest repeats every
// period, so these pixels tiled side by side are the layer at any phase.
// Above `top` the tile is clear, and from `opaqueFrom` down it is opaque
// across its width (device rows): whatever lies under those rows never shows.
struct Tile {
    QImage image;
    int top = 0, opaqueFrom = 0;
};

QImage layerImage(const BandKey& key, size_t index) {
    const WaveLayer& layer = Waves::layers(key.style)[index];
    const double B = Waves::bandHeight(key.style);
    // The width is rounded to whole pixels, so it can differ a little from the period; band()
    // steps by the image's real width for that reason.
    QImage image(int(std::lround(key.period * key.dpr)), int(std::ceil(B * key.dpr)), QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    image.setDevicePixelRatio(key.dpr);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    // From a period before the tile to a period past it, so both edges are
    // drawn as the middle of a longer crest.
    const double x0 = -key.period;
    QPainterPath top = Waves::crest(layer.edge, x0, 2 * key.period, key.period);
    QPainterPath shape = top;
    // Drops from where the crest really ended, which may lie past two periods, so the side of the
    // shape is upright and outside the tile.
    shape.lineTo(top.currentPosition().x(), B);
    shape.lineTo(x0, B);
    shape.closeSubpath();
    QLinearGradient g(0, layer.gradientFrom, 0, layer.gradientTo);
    g.setStops(stops(layer.fill));
    p.fillPath(shape, g);
    if (layer.line) {
        const auto& [hex, opacity, width] = *layer.line;
        QPen pen(hexColour(hex, opacity), width);
        pen.setCapStyle(Qt::RoundCap);
        pen.setJoinStyle(Qt::MiterJoin);
        pen.setMiterLimit(10);
        // Strokes the open crest, not the closed shape, so no line appears down the sides or along
        // the bottom.
        p.strokePath(top, pen);
    }
    return image;
}

struct GlowKey {
    double width, height, dpr;
    bool operator==(const GlowKey&) const = default;
};

// The glow over its frame (width x height), centred on the frame's bottom edge.
QImage glowImage(const GlowKey& key) {
    QImage image(int(std::ceil(key.width * key.dpr)), int(std::ceil(key.height * key.dpr)),
                 QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    image.setDevicePixelRatio(key.dpr);
    QPainter p(&image);
    // Makes the frame one unit wide and one high with the origin in the middle of its bottom edge.
    // The circular gradient below then comes out as an ellipse, its radii glowRadius times the
    // width and glowRadius times the height.
    p.translate(key.width / 2, key.height);
    p.scale(key.width, key.height);
    QRadialGradient glow(QPointF(0, 0), Waves::glowRadius);
    glow.setColorAt(0, Theme::lilac.resolve(0.14));
    glow.setColorAt(1, Theme::lilac.resolve(0));
    p.fillRect(QRectF(-0.5, -1, 1, 1), glow);
    return image;
}


// Finds the two row limits by scanning the finished pixels, so they take in the line's width and
// the soft edges as drawn. A layer with a translucent bottom row keeps opaqueFrom at the image
// height, and so hides nothing behind it.
Tile layerTile(const BandKey& key, size_t index) {
    Tile tile{layerImage(key, index), 0, 0};
    const QImage& image = tile.image;
    const auto alphas = [&image](int y, auto test) {
        // Reading whole QRgb values relies on the 32-bit format layerImage() makes; premultiplying
        // leaves the alpha as it is.
        const auto* line = reinterpret_cast<const QRgb*>(image.constScanLine(y));
        return std::all_of(line, line + image.width(), [&test](QRgb c) { return test(qAlpha(c)); });
    };
    tile.top = 0;
    while (tile.top < image.height() && alphas(tile.top, [](int a) { return a == 0; })) ++tile.top;
    tile.opaqueFrom = image.height();
    while (tile.opaqueFrom > 0 && alphas(tile.opaqueFrom - 1, [](int a) { return a == 255; })) --tile.opaqueFrom;
    return tile;
}

// Each layer's tile, drawn once and kept: a frame copies whole device pixels of them.
std::vector<Tile> bandTiles(const BandKey& key) {
    static KeptImages<BandKey, std::vector<Tile>> kept(6);
    return kept.get(key, [&key] {
        std::vector<Tile> tiles;
        for (size_t i = 0; i < Waves::layers(key.style).size(); ++i) tiles.push_back(layerTile(key, i));
        return tiles;
    });
}

// Rows [from, to) of an image, without a copy; valid while `image` lives.
QImage rowsOf(const QImage& image, int from, int to) {
    // The stride is passed along because the view starts inside another image's memory. `from`
    // must be a row of the image, even when no rows are asked for.
    QImage rows(image.constScanLine(from), image.width(), to - from, image.bytesPerLine(), image.format());
    rows.setDevicePixelRatio(image.devicePixelRatio());
    return rows;
}

}  // namespace

// Paints the band along the bottom of rect at its fixed height, whatever the height of rect. It
// sets no clip of its own, and the tiles can run past both sides, so the caller has to clip.
void Waves::band(QPainter& p, const QRectF& rect, WaveStyle style, double period, double t, bool reduceMotion) {
    if (period <= 0) return;
    const double B = bandHeight(style), dpr = devicePixels(p);
    const std::vector<Tile> tiles = bandTiles({style, period, dpr});
    p.save();
    p.translate(rect.left(), rect.bottom() - B);
    const auto& all = layers(style);
    // A layer is drawn from its first inked row down to where a layer over
    // it turns opaque: the rows between hold all that shows of it.
    std::vector<int> until(all.size());
    int covered = tiles.empty() ? 0 : tiles.front().image.height();
    // Goes from the front layer to the back. In a band of 48 rows whose front layer is opaque from
    // row 43, the front is drawn down to 48 and the layers behind it stop at 43 or higher.
    for (size_t i = all.size(); i-- > 0;) {
        until[i] = covered;
        covered = std::min(covered, tiles[i].opaqueFrom);
    }
    for (size_t i = 0; i < all.size(); ++i) {
        const Tile& tile = tiles[i];
        // Hidden wholly by the layers in front, or without ink; this also keeps an empty range
        // from reaching rowsOf().
        if (until[i] <= tile.top) continue;
        const QImage rows = rowsOf(tile.image, tile.top, until[i]);
        // Steps by the tile's pixel width, not by the period: a period of 100.3 at a ratio of 1
        // makes a tile 100 wide, and steps of 100.3 would leave the pixel grid.
        const double step = double(tile.image.width()) / dpr;
        // Starts at or left of the edge, moved to a whole device pixel so the tile is not
        // resampled: phase 0.25 of a period of 201 at a ratio of 1.5 is -75.375 pixels, rounded to
        // -75, which is -50 in logical units.
        const double x0 = std::round(-phase(all[i], t, reduceMotion) * period * dpr) / dpr;
        for (double x = x0; x < rect.width(); x += step) Kit::drawImageRows(p, QPointF(x, tile.top / dpr), rows);
    }
    p.restore();
}

// How far below the band's top the band hides whatever is behind it, in logical units: the highest
// row from which some one layer is opaque. With no such layer, or no period, it is the whole band
// height, meaning nothing is hidden.
double Waves::opaqueFrom(WaveStyle style, double period, double dpr) {
    if (period <= 0) return bandHeight(style);
    int from = int(std::ceil(bandHeight(style) * dpr));
    for (const Tile& tile : bandTiles({style, period, std::max(1.0, dpr)})) from = std::min(from, tile.opaqueFrom);
    return from / std::max(1.0, dpr);
}

// The distance from the band's top to its first row with any ink, over all layers; the rows above
// are clear at any phase, as shifting a tile sideways changes no row.
double Waves::inkFrom(WaveStyle style, double period, double dpr) {
    if (period <= 0) return bandHeight(style);
    int from = int(std::ceil(bandHeight(style) * dpr));
    for (const Tile& tile : bandTiles({style, period, std::max(1.0, dpr)})) from = std::min(from, tile.top);
    return from / std::max(1.0, dpr);
}

void Waves::backdrop(QPainter& p, const QRectF& rect, WaveStyle style, double period, double glowHeight, double sunk,
                     double t, bool reduceMotion) {
    static KeptImages<GlowKey> glows(6);
    const double dpr = devicePixels(p);
    // Below where the band turns opaque across the width, the ground and the
    // glow would only be painted over.
    const double hidden =
        period > 0 ? std::ceil(rect.bottom() + sunk - bandHeight(style) + opaqueFrom(style, period, dpr)) : rect.bottom();
    // For a bottom edge at 300, sunk 10, a pool band 200 high and opaque from 120, hidden is 300 +
    // 10 - 200 + 120 = 230, and the ground is filled down to there. Rounding it up lets the ground
    // overlap the band rather than leave a gap. Without a period no band is drawn, so the ground
    // goes all the way down.
    const QRect above = QRectF(rect.left(), rect.top(), rect.width(), std::max(0.0, hidden - rect.top())).toAlignedRect();
    // Only what the caller's clip lets through, in strips (see Kit::fillRows).
    const QRegion ground = (p.hasClipping() ? p.clipRegion() : QRegion(rect.toAlignedRect())) & rect.toAlignedRect() & above;
    p.save();
    p.setClipRect(rect);
    Kit::fillRows(p, ground, Theme::ground.resolve());
    // The glow: an ellipse centred on the bottom edge whose radii are 0.72 of
    // the glow's frame (the full width, glowHeight high), filling that frame.
    const double glowTop = rect.bottom() - glowHeight;
    if (glowHeight > 0 && rect.width() > 0 && hidden > glowTop) {
        const GlowKey key{rect.width(), glowHeight, dpr};
        const QImage glow = glows.get(key, [&] { return glowImage(key); });
        // Cuts the glow at the same height as the ground: a glow from 200 with hidden at 230 and a
        // ratio of 2 needs 60 rows. The clamp matters when hidden lies below the glow's own frame.
        const int rows = std::clamp(int(std::ceil((hidden - glowTop) * dpr)), 0, glow.height());
        Kit::drawImageRows(p, QPointF(rect.left(), glowTop), rowsOf(glow, 0, rows));
    }
    // Last, as it covers the ground and the glow. The part that sinks below rect is cut off by the
    // clip set above.
    band(p, rect.translated(0, sunk), style, period, t, reduceMotion);
    p.restore();
}

// An S from (12, 0) to (12, 34). The control points at 26 and -2 only pull on it: the curve itself
// stays between about 8 and 16 across.
QPainterPath ThreadLine::curve() {
    QPainterPath c;
    c.moveTo(12, 0);
    c.cubicTo(QPointF(26, 10.9), QPointF(-2, 23.1), QPointF(12, 34));
    return c;
}

// The stretch of the curve the bead covers, as shares from 0 to 1, or none while it is away. Over
// a cycle of 9 seconds u eases from -1 to 1, so the bead is away for nearly the first half. At t =
// 4.5 it covers 0 to 0.06, at t = 6.75 u is 0.6875 and it covers 0.6875 to 0.7475. Clamping lets
// it grow in at the start and shrink at the end.
std::optional<std::pair<double, double>> ThreadLine::bead(double t) {
    const double f = fraction(t / 9);
    const double u = 2 * f * f * (3 - 2 * f) - 1;
    if (u < 1 && u + 0.06 > 0) return std::make_pair(std::max(u, 0.0), std::min(u + 0.06, 1.0));
    return std::nullopt;
}

namespace {
// The thread without its bead: the glow and the line in their shading.
void threadBase(QPainter& p) {
    QLinearGradient shading(0, 0, 0, 34);
    shading.setStops(stops({{0xC6F06A, 1, 0}, {0x9CD9B4, 1, 0.5}, {0xBBA8F7, 1, 1}}));
    const QPainterPath c = ThreadLine::curve();
    QPen glow(shading, 6);
    glow.setCapStyle(Qt::RoundCap);
    glow.setJoinStyle(Qt::MiterJoin);
    p.save();
    // The faint opacity is for the wide stroke alone and is restored before the thin line goes
    // over it.
    p.setOpacity(p.opacity() * 0.18);
    p.strokePath(c, glow);
    p.restore();
    QPen line(shading, 2);
    line.setCapStyle(Qt::RoundCap);
    line.setJoinStyle(Qt::MiterJoin);
    p.strokePath(c, line);
}
}  // namespace

void ThreadLine::draw(QPainter& p, QPointF origin, bool moving, double t, bool reduceMotion) {
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    p.translate(origin);
    p.setOpacity(p.opacity() * (moving ? 1 : 0.4));
    const double dpr = devicePixels(p);
    // At full opacity only: dimmed, the line over its glow would come out
    // otherwise as a layer.
    if (moving && wholeDevicePixels(p, QPointF(0, 0), dpr)) {
        // The thread stands still; only the bead moves. Its strokes, drawn
        // once and blended whole, stay off Qt's thread pool on every frame.
        static KeptImages<double> bases(4);
        // The glow is 6 wide with round caps, so it reaches 3 beyond the curve's ends at 0 and 34;
        // the fourth unit leaves room for the softened edge.
        constexpr double margin = 4;
        const QImage base = bases.get(dpr, [dpr] {
            QImage image(int(std::ceil((size.width() + 2 * margin) * dpr)), int(std::ceil((size.height() + 2 * margin) * dpr)),
                         QImage::Format_ARGB32_Premultiplied);
            image.setDevicePixelRatio(dpr);
            image.fill(Qt::transparent);
            QPainter lp(&image);
            lp.setRenderHint(QPainter::Antialiasing);
            lp.translate(margin, margin);
            threadBase(lp);
            return image;
        });
        Kit::drawImageRows(p, QPointF(-margin, -margin), base);
    } else {
        threadBase(p);
    }
    const QPainterPath c = curve();
    if (moving && !reduceMotion) {
        if (auto b = bead(t)) {
            QPainterPath seg;
            const int steps = 8;
            for (int i = 0; i <= steps; ++i) {
                // A short chain of chords stands in for the piece of curve. The bead's ends are
                // already within 0 to 1, the range pointAtPercent accepts.
                QPointF pt = c.pointAtPercent(b->first + (b->second - b->first) * i / steps);
                if (i == 0) seg.moveTo(pt);
                else seg.lineTo(pt);
            }
            QPen bead(Theme::paper.resolve(), 2.5);
            bead.setCapStyle(Qt::RoundCap);
            bead.setJoinStyle(Qt::MiterJoin);
            p.strokePath(seg, bead);
        }
    }
    p.restore();
}

// Each line has 17 heights, which path() sets 11 apart from x = 2 to x = 178 in a design 180 wide.
// They begin and end at 16, the middle, so the ends stay put whatever the amplitude.
const std::vector<MicTrace::Line>& MicTrace::lines() {
    static const std::vector<Line> table{
        {Theme::lilac, 0.9, 8, {16.0, 16.9, 17.0, 16.0, 14.4, 11.4, 8.4, 10.4, 19.1, 27.7, 26.9, 17.8, 10.3, 10.4, 14.3, 16.2, 16.0}},
        {Theme::jade, 0.95, 6.5, {16.0, 15.6, 15.3, 17.9, 21.5, 20.0, 11.5, 3.3, 4.3, 14.3, 23.7, 24.6, 19.0, 14.6, 14.7, 16.0, 16.0}},
        {Theme::lime, 1.0, 5, {16.0, 15.9, 13.6, 14.1, 21.8, 25.7, 15.6, 3.8, 8.0, 20.8, 22.8, 15.2, 12.9, 17.1, 18.2, 16.1, 16.0}},
    };
    return table;
}

// How far a line swings, as a share of its drawn heights: nearly flat when not live, full and
// still with reduced motion, otherwise breathing between 0.7 and 1. Time is folded into a rise and
// a fall of line.seconds each, then eased: for 5 seconds at t = 7.5, 1.5 folds to 0.5 and the
// result is 0.85.
double MicTrace::amplitude(const Line& line, bool live, double t, bool reduceMotion) {
    if (!live) return 0.08;
    if (reduceMotion) return 1;
    double o = t / line.seconds;
    o = o - 2 * std::trunc(o / 2);
    o = o < 1 ? o : 2 - o;
    return o * o * (3 - 2 * o) * 0.3 + 0.7;
}

// Scales the heights about the middle, 16: at 0.08 a height of 27.7 becomes 16.936. The smoothing
// is that of Waves::crest, but the ends do not wrap.
QPainterPath MicTrace::path(const std::vector<double>& points, double a) {
    QPainterPath path;
    const int n = int(points.size());
    if (n == 0) return path;
    auto pt = [&](int i) {
        // Past either end the outermost point stands in for the missing neighbour, so pt(-1) is
        // pt(0).
        i = std::clamp(i, 0, n - 1);
        return QPointF(2 + 11.0 * i, a * (points[size_t(i)] - 16) + 16);
    };
    path.moveTo(pt(0));
    for (int i = 0; i + 1 < n; ++i) {
        QPointF p0 = pt(i), p1 = pt(i + 1);
        path.cubicTo(QPointF(p0.x() + 11.0 / 3, p0.y() + (p1.y() - pt(i - 1).y()) / 6),
                     QPointF(p0.x() + 22.0 / 3, p1.y() - (pt(i + 2).y() - p0.y()) / 6), p1);
    }
    return path;
}

void MicTrace::draw(QPainter& p, const QRectF& rect, bool live, double t, bool reduceMotion) {
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    p.translate(rect.topLeft());
    p.scale(rect.width() / 180, rect.height() / 32);
    const QTransform design = p.worldTransform();
    const double dpr = devicePixels(p);
    // A translucent stroke is the one fill Qt splits across its thread pool
    // (an opaque one it fills in place), and the hand-offs cost many times
    // the fill. So each line is stroked opaque on a clear layer and the
    // layer blended at the line's opacity: the same sums, in whole device
    // pixels, for a layer is only ever moved by whole pixels.
    const bool layered = design.type() <= QTransform::TxScale;
    // Kept between calls and only ever enlarged, so a steady size allocates nothing; it is shared
    // by all traces.
    static QImage layer;
    for (const auto& line : lines()) {
        const double opacity = live ? line.opacity : 0.4;
        // The opacity goes into the pen only when stroking directly; on a layer it is applied
        // once, at the blend.
        QPen pen(line.colour.resolve(layered ? 1 : opacity), 2);
        pen.setCapStyle(Qt::RoundCap);
        pen.setJoinStyle(Qt::MiterJoin);
        pen.setMiterLimit(10);
        const QPainterPath trace = path(line.points, amplitude(line, live, t, reduceMotion));
        if (!layered) {
            p.strokePath(trace, pen);
            continue;
        }
        // The stroke reaches a pen's width past the curve's points (round caps), and a pixel of edge past that.
        const QRect box =
            QTransform::fromScale(dpr, dpr).mapRect(design.mapRect(trace.controlPointRect().adjusted(-2, -2, 2, 2))).toAlignedRect();
        if (box.isEmpty()) continue;
        if (layer.width() < box.width() || layer.height() < box.height())
            layer = QImage(std::max(layer.width(), box.width()), std::max(layer.height(), box.height()),
                           QImage::Format_ARGB32_Premultiplied);
        // A view onto the layer's memory, not a copy, so the layer must not be replaced while part
        // is in use. It still holds the previous trace's pixels, hence the clearing that follows.
        QImage part(layer.bits(), box.width(), box.height(), layer.bytesPerLine(), QImage::Format_ARGB32_Premultiplied);
        part.fill(Qt::transparent);
        {
            QPainter lp(&part);
            lp.setRenderHint(QPainter::Antialiasing);
            // Applied from left to right: design units to logical ones, those to device pixels,
            // then the box's corner to (0, 0). The pixel ratio is set on part only after painting,
            // or the scaling would count twice.
            lp.setTransform(design * QTransform::fromScale(dpr, dpr) * QTransform::fromTranslate(-box.left(), -box.top()));
            lp.strokePath(trace, pen);
        }
        part.setDevicePixelRatio(dpr);
        p.save();
        // The box already includes the painter's transform, so that is reset and the corner given
        // in plain logical units.
        p.setWorldTransform(QTransform());
        p.setOpacity(p.opacity() * opacity);
        Kit::drawImageRows(p, QPointF(box.left() / dpr, box.top() / dpr), part);
        p.restore();
    }
    p.restore();
}

const char* NoPicture::text(bool connected) {
    return connected ? "Camera is off on the phone" : "Connect your phone to see the picture";
}

void NoPicture::draw(QPainter& p, const QRectF& rect, bool connected, double glyphSize, double textSize) {
    p.save();
    QFont f = Kit::font(textSize, QFont::Medium);
    QFontMetricsF m(f);
    // Measured with the same width and wrapping as the drawing below, so the height allowed fits
    // the lines the text breaks into.
    QRectF textBox = m.boundingRect(rect, Qt::AlignHCenter | Qt::TextWordWrap, text(connected));
    // Glyph, a gap of 8 and the text are centred as one block: 40 + 8 + 20 = 68 starts 34 above
    // the centre.
    const double total = glyphSize + 8 + textBox.height();
    const double top = rect.center().y() - total / 2;
    // `connected` picks the glyph and also its slash: a struck-out camera when connected, a plain
    // phone when not.
    Glyph::draw(p, QRectF(rect.center().x() - glyphSize / 2, top, glyphSize, glyphSize),
                connected ? GlyphKind::video : GlyphKind::phone, connected, Theme::muted);
    p.setFont(f);
    p.setPen(Theme::muted.resolve());
    p.drawText(QRectF(rect.left(), top + glyphSize + 8, rect.width(), textBox.height()),
               Qt::AlignHCenter | Qt::TextWordWrap, text(connected));
    p.restore();
}

}  // namespace mirola
