/*
 * Draws the kit's cards, switch, pills and code tile with QPainter, and lays out digit runs and
 * wrapping rows. A floating card's shadows are blurred in memory, kept for reuse and drawn through
 * drawImageRows(), whose strips rowsPerBlend() keeps low enough for one thread. flow() and
 * flowSize() share one row breaker, so positions and total size agree. Functions that change the
 * painter's settings save and restore them. The font family and the kept shadows are static and
 * unlocked after their setup, so all of it belongs on one thread.
 */
#include "Sources/PanelViews/DesignKit.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <vector>

#include <QFontDatabase>
#include <QPaintDevice>
#include <QPainter>

#include "Platform/Defaults/Defaults.h"
#include "Sources/Panel/MacInvite.h"

namespace mirola {

QFont Kit::font(double points, QFont::Weight weight, bool rounded) {
    // Looked up once, at the first call, even for a plain font; a family registered after that is
    // not picked up.
    static const QString family = [] {
        const QStringList families = QFontDatabase::families();
        for (const char* name : {"Quicksand", "Comfortaa", "DejaVu Sans"})
            if (families.contains(name)) return QString(name);
        return QString("Sans");
    }();
    QFont f(rounded ? family : QString("DejaVu Sans"));
    // Points are taken as pixels and rounded to a whole one: 12.5 gives 13.
    f.setPixelSize(int(points + 0.5));
    f.setWeight(weight);
    return f;
}

QPainterPath Kit::roundedRect(const QRectF& rect, double radius) {
    QPainterPath path;
    path.addRoundedRect(rect, radius, radius);
    return path;
}

namespace {

// One pass of a running-sum box blur of width 2 * half + 1 over n values
// `stride` apart, edges held at zero.
void boxPass(const float* in, float* out, int n, int stride, int half) {
    // The divisor stays the full width at the edges too, where the missing values count as zero.
    // With half = 1, the values 3, 6, 9 become 3, 6, 5. in and out must not overlap, as values
    // behind the current one are read again to be taken off the sum.
    const float scale = 1.0f / float(2 * half + 1);
    float sum = 0;
    // Starts with the window of index 0 short of its last value, which the loop's first step adds.
    for (int i = 0; i < std::min(half, n); ++i) sum += in[i * stride];
    for (int i = 0; i < n; ++i) {
        if (i + half < n) sum += in[(i + half) * stride];
        if (i - half - 1 >= 0) sum -= in[(i - half - 1) * stride];
        out[i * stride] = sum * scale;
    }
}

// The shadow of a rounded rectangle of `size`: its shape blurred by a
// Gaussian of `sigma` (three box passes each way) in the shadow colour, with
// 3 sigma of room on every side. Cards redraw often: the last few are kept.
QImage shadowImage(QSizeF size, double radius, double sigma, double dpr) {
    // The shadow colour is no part of the key because it is the same for every entry, and opacity
    // is left to the caller, so one image serves any opacity.
    struct Kept {
        QSizeF size;
        double radius, sigma, dpr;
        QImage image;
    };
    static std::vector<Kept> kept;
    for (const auto& k : kept)
        if (k.size == size && k.radius == radius && k.sigma == sigma && k.dpr == dpr) return k.image;

    // cardShadow() works out the same margin to place the image; if the two differed, the shadow
    // would shift against its card.
    const double margin = std::ceil(sigma * 3);
    const int w = int(std::ceil((size.width() + 2 * margin) * dpr)), h = int(std::ceil((size.height() + 2 * margin) * dpr));
    QImage shape(w, h, QImage::Format_Alpha8);
    shape.fill(0);
    {
        // The inner block ends this painter before the pixels are read below.
        QPainter sp(&shape);
        sp.setRenderHint(QPainter::Antialiasing);
        sp.scale(dpr, dpr);
        sp.fillPath(Kit::roundedRect(QRectF(QPointF(margin, margin), size), radius), Qt::black);
    }
    std::vector<float> a(size_t(w) * size_t(h)), b(a.size());
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) a[size_t(y) * size_t(w) + size_t(x)] = float(shape.constScanLine(y)[x]) / 255.0f;
    // Three boxes of this half-width blur about as a Gaussian of sigma does.
    const int half = std::max(0, int(std::lround((std::sqrt(4 * sigma * dpr * sigma * dpr + 1) - 1) / 2)));
    // Three boxes of half-width h have a variance of h(h + 1), and setting that equal to the
    // squared sigma in device pixels gives the root above. A sigma of 12 at ratio 1 gives 11.51,
    // so h = 12 and a box 25 wide.
    for (int pass = 0; pass < 3; ++pass) {
        // Rows go from a to b and columns from b back to a, so each pass ends with its result in
        // a. A column's neighbours lie w values apart.
        for (int y = 0; y < h; ++y) boxPass(&a[size_t(y) * size_t(w)], &b[size_t(y) * size_t(w)], w, 1, half);
        for (int x = 0; x < w; ++x) boxPass(&b[size_t(x)], &a[size_t(x)], h, w, half);
    }
    const QColor ink = Theme::shadow.resolve();
    QImage image(w, h, QImage::Format_ARGB32_Premultiplied);
    for (int y = 0; y < h; ++y) {
        auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = 0; x < w; ++x) {
            const int alpha = std::clamp(int(std::lround(a[size_t(y) * size_t(w) + size_t(x)] * 255)), 0, 255);
            // The format holds premultiplied colour, so the ink is scaled by the blurred alpha
            // before it is stored.
            line[x] = qPremultiply(qRgba(ink.red(), ink.green(), ink.blue(), alpha));
        }
    }
    image.setDevicePixelRatio(dpr);
    // The oldest entry goes, whether or not it was used lately. A floating card takes two entries,
    // so six hold the shadows of three different cards.
    if (kept.size() >= 6) kept.erase(kept.begin());
    kept.push_back({size, radius, sigma, dpr, image});
    return image;
}

// A shadow of the card at `rect`, moved down by `dy`, blurred by `blur`
// points (a Gaussian of half that), at `opacity`.
void cardShadow(QPainter& p, const QRectF& rect, double radius, double blur, double dy, double opacity) {
    const double dpr = p.device() ? std::max(1.0, p.device()->devicePixelRatioF()) : 1.0;
    const double sigma = blur / 2, margin = std::ceil(sigma * 3);
    const QImage image = shadowImage(rect.size(), radius, sigma, dpr);
    p.save();
    // Multiplied in, so a card drawn by a faded painter has an equally faded shadow.
    p.setOpacity(p.opacity() * opacity);
    Kit::drawImageRows(p, QPointF(rect.x() - margin, rect.y() + dy - margin), image);
    p.restore();
}

}  // namespace

int Kit::rowsPerBlend(const QPainter& p, const QRect& box) {
    // Qt's raster engine splits a batch of 96 or more spans (row pieces)
    // across threads. Unclipped, or clipped to one rect, a row is one span.
    constexpr int rows = 64, spansPerBatch = 95;
    if (!p.hasClipping()) return rows;
    // Clip pieces outside the box do not count against it.
    const QRegion clip = p.clipRegion() & box;
    if (clip.rectCount() <= 1) return rows;
    // A region's rects come in bands of equal top; the widest band is the
    // most pieces a row can have.
    int most = 1, inBand = 0, top = std::numeric_limits<int>::min();
    for (const QRect& r : clip) {
        inBand = r.top() == top ? inBand + 1 : 1;
        top = r.top();
        most = std::max(most, inBand);
    }
    // Three pieces in a row allow 95 / 3 = 31 rows, which is 93 spans. Past 95 pieces the division
    // gives 0, and the clamp keeps one row so the callers' loops still advance.
    return std::clamp(spansPerBatch / most, 1, rows);
}

void Kit::drawImageRows(QPainter& p, QPointF at, const QImage& image) {
    const double dpr = image.devicePixelRatio();
    const QRectF area(at, QSizeF(image.width() / dpr, image.height() / dpr));
    const int rows = rowsPerBlend(p, area.toAlignedRect());
    // y counts image pixels, while the target moves by y / dpr: at ratio 2, row 64 lands 32 below
    // the top. An unclipped image of 150 rows goes in strips of 64, 64 and 22.
    for (int y = 0; y < image.height(); y += rows) {
        const int h = std::min(rows, image.height() - y);
        p.drawImage(QRectF(at.x(), at.y() + y / dpr, image.width() / dpr, h / dpr), image, QRectF(0, y, image.width(), h));
    }
}

void Kit::fillRows(QPainter& p, const QRegion& region, const QBrush& colour) {
    for (const QRect& r : region) {
        // QRect's bottom() is the last row inside it, hence the <= and the + 1. A rect from row
        // 10, 100 high, has its bottom at 109 and is filled as 64 and 36 rows.
        const int rows = rowsPerBlend(p, r);
        for (int y = r.top(); y <= r.bottom(); y += rows)
            p.fillRect(QRect(r.left(), y, r.width(), std::min(rows, r.bottom() + 1 - y)), colour);
    }
}

void Kit::tideCard(QPainter& p, const QRectF& rect, double radius, Swatch fill, bool floating) {
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    if (floating) {
        // Two soft shadows: a wide one far below and a close one just under the card.
        cardShadow(p, rect, radius, 24, 24, 0.40);
        cardShadow(p, rect, radius, 6, 4, 0.24);
    }
    // The fill comes after the shadows, to cover the part of them that lies under the card.
    p.fillPath(roundedRect(rect, radius), fill.resolve());
    QPen pen(Theme::hairline.resolve(0.05), 1);
    pen.setCapStyle(Qt::FlatCap);
    pen.setJoinStyle(Qt::MiterJoin);
    p.setPen(pen);
    p.setBrush(Qt::NoBrush);
    // A pen is centred on its path, so half a unit inward keeps the whole line inside the card,
    // and the radius shrinks by as much to stay concentric.
    p.drawPath(roundedRect(rect.adjusted(0.5, 0.5, -0.5, -0.5), radius - 0.5));
    p.restore();
}

void Kit::tideSwitch(QPainter& p, QPointF topLeft, bool on) {
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    QRectF track(topLeft, QSizeF(48, 28));
    p.fillPath(roundedRect(track, 14), (on ? Theme::lime : Theme::raised).resolve());
    // The 24-wide knob keeps 2 free on each near side: it starts at 2 when off, and at 22 when on,
    // ending at 46 of 48.
    QRectF knob(on ? track.right() - 26 : track.left() + 2, track.top() + 2, 24, 24);
    p.setPen(Qt::NoPen);
    p.setBrush((on ? Theme::onLime : Theme::muted).resolve());
    p.drawEllipse(knob);
    p.restore();
}

QImage Kit::wrap(const ImageRef& image) {
    // No image gives a null QImage. Otherwise the result only points at the pixels and does not
    // keep them alive.
    if (!image) return {};
    return QImage(image->pixels(), int(image->width()), int(image->height()), qsizetype(image->bytesPerRow()),
                  QImage::Format_ARGB32_Premultiplied);
}

void Kit::pill(QPainter& p, const QRectF& rect, Pill kind, const QString& text, bool enabled) {
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    if (!enabled) p.setOpacity(0.4);
    p.fillPath(roundedRect(rect, rect.height() / 2), (kind == Pill::primary ? Theme::lime : Theme::raised).resolve());
    p.setPen((kind == Pill::primary ? Theme::onLime : Theme::paper).resolve());
    p.setFont(font(15, QFont::DemiBold));
    QRectF inner = rect.adjusted(24, 0, -24, 0);
    // Measured after setFont(), so the text is shortened by the font it is drawn in.
    p.drawText(inner, Qt::AlignCenter, p.fontMetrics().elidedText(text, Qt::ElideRight, int(inner.width())));
    p.restore();
}

void Kit::inviteTile(QPainter& p, const QRectF& tile, const std::string& link) {
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    const QPainterPath shape = roundedRect(tile, InviteQRTile::cornerRadius(tile.width()));
    p.fillPath(shape, Qt::white);
    // If no code can be made, the tile stays plain white.
    if (ImageRef qr = QRCodeImage::make(link)) {
        const double dpr = p.device() ? std::max(1.0, p.device()->devicePixelRatioF()) : 1.0;
        const double module = InviteQRTile::module(tile.width(), dpr, InviteQRTile::codeWidth(qr->width()));
        // The whole image's width, quiet zone included, though the module was sized for the code
        // alone; the clip below cuts what reaches past the tile.
        const double w = module * double(qr->width());
        // On whole device pixels, so every module is as wide as the next.
        const auto snap = [dpr](double v) { return std::round(v * dpr) / dpr; };
        // At ratio 1.5 an edge at 10.4 is device pixel 15.6, which snaps to 16.
        const QRectF at(snap(tile.center().x() - w / 2), snap(tile.center().y() - w / 2), w, w);
        p.setClipPath(shape, Qt::IntersectClip);
        // Smoothing would blend neighbouring modules into grey edges.
        p.setRenderHint(QPainter::SmoothPixmapTransform, false);
        p.setRenderHint(QPainter::Antialiasing, false);
        p.drawImage(at, wrap(qr));
    }
    p.restore();
}

void Kit::roundDisc(QPainter& p, const QRectF& rect) {
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(Theme::card.resolve());
    p.drawEllipse(rect);
    p.restore();
}

double Kit::lift(bool enabled, bool hovered, bool pressed) {
    if (!enabled) return 0;
    // Pressed wins over hovered; the two boosts do not add up.
    return pressed ? 0.08 : hovered ? 0.04 : 0;
}

void Kit::pressable(QPainter& p, const QRectF& area, double boost, const std::function<void(QPainter&)>& draw) {
    if (boost <= 0 || area.isEmpty()) {
        draw(p);
        return;
    }
    // Drawn alone on a clear layer, so that only the control's own ink brightens.
    const double dpr = p.device() ? std::max(1.0, p.device()->devicePixelRatioF()) : 1.0;
    // Grown to whole units, so the layer also holds ink on the area's fractional edges.
    const QRectF box = area.toAlignedRect();
    QImage layer(int(std::ceil(box.width() * dpr)), int(std::ceil(box.height() * dpr)), QImage::Format_ARGB32_Premultiplied);
    layer.setDevicePixelRatio(dpr);
    layer.fill(Qt::transparent);
    {
        QPainter lp(&layer);
        // A new painter starts from defaults, so hints, font and pen are carried over. The brush
        // is not, and draw has to set its own.
        lp.setRenderHints(p.renderHints());
        lp.setFont(p.font());
        lp.setPen(p.pen());
        // Lets draw use the same coordinates here as on the real painter.
        lp.translate(-box.topLeft());
        draw(lp);
    }
    // Premultiplied: a channel rises by boost times the pixel's own alpha.
    for (int y = 0; y < layer.height(); ++y) {
        auto* line = reinterpret_cast<QRgb*>(layer.scanLine(y));
        for (int x = 0; x < layer.width(); ++x) {
            const QRgb c = line[x];
            const int a = qAlpha(c);
            if (a == 0) continue;
            const int add = int(std::lround(boost * a));
            // A premultiplied channel may not exceed its alpha, hence the cap. At alpha 128 and
            // boost 0.08, add is 10, so a red of 120 would reach 130 and stops at 128.
            line[x] = qRgba(std::min(a, qRed(c) + add), std::min(a, qGreen(c) + add), std::min(a, qBlue(c) + add), a);
        }
    }
    p.drawImage(box.topLeft(), layer);
}

Kit::FixedRun Kit::fixedDigits(const QFont& font, const QString& text) {
    const QFontMetricsF m(font);
    double cell = 0;
    for (char d = '0'; d <= '9'; ++d) cell = std::max(cell, m.horizontalAdvance(QChar(d)));
    FixedRun run;
    for (const QChar c : text) {
        // With digits 8 wide and a colon of 3, "12:05" starts its characters at 0, 8, 16, 19 and
        // 27 and is 35 wide.
        run.x.push_back(run.width);
        run.width += c.isDigit() ? cell : m.horizontalAdvance(c);
    }
    return run;
}

void Kit::drawFixedDigits(QPainter& p, const QRectF& box, Qt::Alignment align, const QString& text) {
    const FixedRun run = fixedDigits(p.font(), text);
    double left = box.left();
    if (align & Qt::AlignRight) left = box.right() - run.width;
    else if (align & Qt::AlignHCenter) left = box.center().x() - run.width / 2;
    for (size_t i = 0; i < run.x.size(); ++i) {
        // The last character has no successor, so its cell ends at the run's width.
        const double next = i + 1 < run.x.size() ? run.x[i + 1] : run.width;
        // Each character centred in its own cell.
        const QRectF cell(left + run.x[i], box.top(), next - run.x[i], box.height());
        p.drawText(cell, Qt::AlignCenter | Qt::TextDontClip, QString(text[qsizetype(i)]));
    }
}

bool Kit::reduceMotionSetting() {
    // The variable can only turn the setting on: with any other value the user default still
    // decides, and false stands in when there is none.
    if (const char* v = std::getenv("MIROLA_REDUCE_MOTION"); v && v[0] == '1') return true;
    return Defaults::standard().boolean("reduceMotion").value_or(false);
}

namespace {
// The width counts the gaps between children but none after the last.
struct FlowRow {
    std::vector<size_t> indices;
    double width = 0, height = 0;
};
std::vector<FlowRow> flowRows(const std::vector<QSizeF>& sizes, double width, double spacing) {
    std::vector<FlowRow> rows;
    if (sizes.empty()) return rows;
    FlowRow open;
    for (size_t i = 0; i < sizes.size(); ++i) {
        const QSizeF s = sizes[i];
        const double candidate = open.indices.empty() ? s.width() : open.width + spacing + s.width();
        // Widths 40, 50 and 30 in 100 with spacing 8: the second makes 98 and fits, the third
        // would make 136 and opens a row. The test for an empty row lets an overwide child in, so
        // no empty row is pushed.
        if (width >= 0 && candidate > width && !open.indices.empty()) {
            rows.push_back(open);
            open = FlowRow{{i}, s.width(), s.height()};
        } else {
            open.indices.push_back(i);
            open.width = candidate;
            open.height = std::max(open.height, s.height());
        }
    }
    // There is at least one child by now, so the last row is never empty.
    rows.push_back(open);
    return rows;
}
}  // namespace

std::vector<QPointF> Kit::flow(const std::vector<QSizeF>& sizes, double width, double spacing) {
    std::vector<QPointF> at(sizes.size());
    double y = 0;
    for (const FlowRow& row : flowRows(sizes, width, spacing)) {
        double x = 0;
        for (size_t i : row.indices) {
            // A child 20 high in a row of 28 sits 4 down.
            at[i] = QPointF(x, y + (row.height - sizes[i].height()) / 2);
            x += sizes[i].width() + spacing;
        }
        y += row.height + spacing;
    }
    return at;
}

QSizeF Kit::flowSize(const std::vector<QSizeF>& sizes, double width, double spacing) {
    const auto rows = flowRows(sizes, width, spacing);
    if (rows.empty()) return {0, 0};
    double w = 0, h = 0;
    for (const FlowRow& row : rows) {
        w = std::max(w, row.width);
        h += row.height;
    }
    // The width is that of the widest row, not the width offered. Gaps count only between rows:
    // heights 28 and 20 with spacing 8 make 56.
    return {w, h + spacing * double(rows.size() - 1)};
}

}  // namespace mirola
