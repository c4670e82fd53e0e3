// What the panel draws from kept or layered pixels, and what a frame
// repaints, against drawing the same in place: the trace's lines, the wave
// band, the well's picture and the frames of a live panel.
#include <gtest/gtest.h>

#include <cmath>

#include <QLinearGradient>
#include <QPainter>
#include <libyuv/scale_argb.h>

#include "Sources/PanelViews/Marks.h"
#include "tests/Sources/PanelViews/PanelViewsFixture.h"
#include "tests/Support/QtApp.h"

using namespace mirola;
using paneltest::apart;

namespace {

// A ground of fine stripes, so a blend that is off shows against it.
QImage striped(QSize size, double dpr) {
    QImage img(int(std::lround(size.width() * dpr)), int(std::lround(size.height() * dpr)), QImage::Format_RGB32);
    for (int y = 0; y < img.height(); ++y)
        for (int x = 0; x < img.width(); ++x) img.setPixel(x, y, qRgb((x * 37) % 256, (y * 53) % 256, ((x + y) * 11) % 256));
    img.setDevicePixelRatio(dpr);
    return img;
}

QPen linePen(QColor colour, double width, Qt::PenJoinStyle join) {
    QPen pen(colour, width);
    pen.setCapStyle(Qt::RoundCap);
    pen.setJoinStyle(join);
    pen.setMiterLimit(10);
    return pen;
}

}  // namespace

// The trace's lines are blended from layers: the pixels are those of
// stroking each line in place at its opacity, off whole pixels, under a clip
// of several rects, at half scale on a doubled screen and silent too.
TEST(PanelDrawing, TheTraceShowsTheStrokesOfDrawingThemInPlace) {
    test::qtApp();
    const auto inPlace = [](QPainter& p, const QRectF& box, bool live, double t) {
        p.save();
        p.setRenderHint(QPainter::Antialiasing);
        p.translate(box.topLeft());
        p.scale(box.width() / 180, box.height() / 32);
        for (const auto& line : MicTrace::lines())
            p.strokePath(MicTrace::path(line.points, MicTrace::amplitude(line, live, t, false)),
                         linePen(line.colour.resolve(live ? line.opacity : 0.4), 2, Qt::MiterJoin));
        p.restore();
    };
    struct Case {
        QRectF box;
        double dpr;
        bool live, clipped;
    };
    const Case cases[] = {
        {{10, 6, 180, 32}, 1, true, false},
        {{10.3, 6.6, 180, 32}, 1, true, true},
        {{4, 3, 90, 16}, 2, true, false},
        {{10, 6, 180, 32}, 1, false, false},
    };
    for (const Case& c : cases) {
        for (double t : {3.0, 7.7}) {
            const auto draw = [&](bool layered) {
                QImage img = striped(QSize(200, 44), c.dpr);
                QPainter p(&img);
                if (c.clipped) p.setClipRegion(QRegion(0, 0, 200, 44) - QRegion(60, 0, 3, 44) - QRegion(0, 20, 200, 1));
                if (layered) MicTrace::draw(p, c.box, c.live, t, false);
                else inPlace(p, c.box, c.live, t);
                p.end();
                return img;
            };
            // A line's opacity goes in after its edge's coverage, not with it:
            // two roundings instead of one, a few levels at most.
            EXPECT_LE(apart(draw(true), draw(false)), 3) << c.box.x() << " dpr " << c.dpr << " live " << c.live << " t " << t;
        }
    }
}

// The band is drawn from kept tiles, each layer only from its first ink down
// to where a layer over it turns opaque, and the backdrop leaves out its ground
// and glow under those opaque rows: the pixels are those of drawing every
// layer whole in place, and nothing under the band shows through.
TEST(PanelDrawing, TheWaveBandShowsWhatDrawingEveryLayerWholeShows) {
    test::qtApp();
    const auto inPlace = [](QPainter& p, const QRectF& rect, WaveStyle style, double period, double t, double dpr) {
        const double B = Waves::bandHeight(style);
        p.save();
        p.setRenderHint(QPainter::Antialiasing);
        p.translate(rect.left(), rect.bottom() - B);
        for (const WaveLayer& layer : Waves::layers(style)) {
            const double x0 = std::round(-Waves::phase(layer, t, false) * period * dpr) / dpr - period;
            const QPainterPath crest = Waves::crest(layer.edge, x0, rect.width() + period, period);
            QPainterPath shape = crest;
            shape.lineTo(crest.currentPosition().x(), B);
            shape.lineTo(x0, B);
            shape.closeSubpath();
            QLinearGradient fill(0, layer.gradientFrom, 0, layer.gradientTo);
            for (const auto& [hex, opacity, at] : layer.fill) fill.setColorAt(at, Swatch{hex}.resolve(opacity));
            p.fillPath(shape, fill);
            if (layer.line) {
                const auto& [hex, opacity, width] = *layer.line;
                p.strokePath(crest, linePen(Swatch{hex}.resolve(opacity), width, Qt::MiterJoin));
            }
        }
        p.restore();
    };
    struct Case {
        WaveStyle style;
        double period, dpr;
    };
    const QRectF rect(0, 0, 300, 240);
    for (const Case& c : {Case{WaveStyle::pool, 380, 1}, Case{WaveStyle::pool, 574, 2}, Case{WaveStyle::strip, 250, 1}}) {
        for (double t : {0.0, 17.3, 52.9}) {
            const auto draw = [&](bool kept) {
                QImage img = striped(rect.size().toSize(), c.dpr);
                QPainter p(&img);
                if (kept) Waves::band(p, rect, c.style, c.period, t, false);
                else inPlace(p, rect, c.style, c.period, t, c.dpr);
                p.end();
                return img;
            };
            EXPECT_LE(apart(draw(true), draw(false)), 3) << "period " << c.period << " t " << t;
        }
    }
    // Over a ground of any colour, the backdrop is the same: it covers all of it.
    struct Backdrop {
        WaveStyle style;
        double period, glow, sunk, dpr;
    };
    for (const Backdrop& b : {Backdrop{WaveStyle::pool, 380, 280, 0, 1}, Backdrop{WaveStyle::pool, 574, 240, 36, 2},
                              Backdrop{WaveStyle::strip, 520, 200, 0, 1}}) {
        const auto draw = [&](QColor under) {
            QImage img(int(380 * b.dpr), int(560 * b.dpr), QImage::Format_RGB32);
            img.setDevicePixelRatio(b.dpr);
            img.fill(under);
            QPainter p(&img);
            Waves::backdrop(p, QRectF(0, 0, 380, 560), b.style, b.period, b.glow, b.sunk, 23.5, false);
            p.end();
            return img;
        };
        EXPECT_EQ(apart(draw(Qt::magenta), draw(Qt::black)), 0) << "period " << b.period;
    }
}

using PanelViews = paneltest::PanelViews;

// With a live picture, phone and microphone, each frame repaints what
// moves, and a new picture the well: after frames at later times and a new
// picture, the panel shows what a whole repaint at the last time shows.
TEST_F(PanelViews, FramesLeaveThePanelAsAWholeRepaintDrawsIt) {
    r.micLive = true;
    r.talking = "Ann";
    model->refreshState(true);
    const auto picture = [](int shift) {
        auto pixels = std::make_shared<QImage>(640, 360, QImage::Format_RGB32);
        for (int y = 0; y < 360; ++y)
            for (int x = 0; x < 640; ++x) pixels->setPixel(x, y, qRgb((x + shift) % 256, (3 * y) % 256, (x * y + shift) % 256));
        return std::make_shared<const Image>(pixels, pixels->constBits(), 640, 360, size_t(pixels->bytesPerLine()), true);
    };
    model->picture().set(picture(0));
    QImage shown = render();
    const QRegion well = PanelLayout::well.toAlignedRect();
    for (double t : {4.55, 4.6, 9.1, 31.0}) {
        view->setFixedTime(t);
        model->picture().set(picture(int(t * 10)));
        const QRegion frame = view->movingRegion() + well;
        QPainter p(&shown);
        view->render(&p, frame.boundingRect().topLeft(), frame, QWidget::DrawChildren);
        p.end();
    }
    EXPECT_LE(apart(shown, render()), 2);
}

// The well shows the part of the picture scaled to cover it that lands in
// it: the pixels of scaling the whole picture, at their place.
TEST_F(PanelViews, TheWellShowsThePictureScaledWhole) {
    r.talking = "Ann";
    model->refreshState(true);
    auto pixels = std::make_shared<QImage>(960, 540, QImage::Format_RGB32);
    for (int y = 0; y < 540; ++y)
        for (int x = 0; x < 960; ++x) pixels->setPixel(x, y, qRgb(x % 256, (x / 4 + y) % 256, (7 * x + 3 * y) % 256));
    model->picture().set(std::make_shared<const Image>(pixels, pixels->constBits(), 960, 540, size_t(pixels->bytesPerLine()), true));
    const QImage img = render();
    // Covering the well: as tall as it, centred across.
    const QRectF w = PanelLayout::well;
    const double width = 960 * w.height() / 540;
    const QSize scaled(int(std::lround(width)), int(w.height()));
    QImage whole(scaled, QImage::Format_RGB32);
    ASSERT_EQ(libyuv::ARGBScale(pixels->constBits(), int(pixels->bytesPerLine()), 960, 540, whole.bits(),
                                int(whole.bytesPerLine()), scaled.width(), scaled.height(), libyuv::kFilterBilinear),
              0);
    const int left = int(std::round(w.left() + (w.width() - width) / 2));
    // Above the shade at the foot, clear of the rounded corners.
    const QRect checked = w.toAlignedRect().adjusted(16, 16, -16, -int(0.4 * w.height()));
    int differ = 0;
    for (int y = checked.top(); y <= checked.bottom(); ++y)
        for (int x = checked.left(); x <= checked.right(); ++x)
            differ += img.pixel(x, y) != (whole.pixel(x - left, y - int(w.top())) | 0xFF000000u);
    EXPECT_EQ(differ, 0);
}
