/*
 * Builds the status item's phone as vector paths in a 32-unit box and turns the same paths into
 * pixmaps and into SVG theme files. A look is first reduced to one flag by StatusArt::live(),
 * which picks the path and the icon name. Both outputs lay the grown path down first and the ink
 * path over it, except the symbolic SVG, which has the ink alone. Pixmaps take their two colours
 * from the palette through tones(), while the SVG files keep fixed ones. The app's own icon is
 * stroked separately from a line drawing.
 */
#include "Sources/Tray/StatusIcon.h"

#include <charconv>
#include <cmath>

#include <QGuiApplication>
#include <QPainter>
#include <QPainterPathStroker>
#include <QPalette>

#include "Platform/Paths/Paths.h"

namespace mirola {

namespace {

// The phone's body in the 32 x 32 box, on whole pixels at 16 and 32.
constexpr QRectF body{10, 2, 12, 28};
constexpr double bodyRadius = 4;
// The outline's line, and the edge's width on each side of a shape.
constexpr double rim = 3;
constexpr double edgeWidth = 2;

// A wave each side of the body: an arc about its centre with round ends.
QPainterPath waves() {
    const QRectF circle(16 - 11.5, 16 - 11.5, 23, 23);
    QPainterPathStroker stroker;
    stroker.setWidth(3);
    stroker.setCapStyle(Qt::RoundCap);
    QPainterPath out;
    // Qt counts degrees counterclockwise from three o'clock: 145 to 215 is centred on the left,
    // -35 to 35 on the right.
    for (double start : {145.0, -35.0}) {
        QPainterPath arc;
        // Without this move arcTo() would first draw a line from (0, 0) to the arc's start.
        arc.arcMoveTo(circle, start);
        arc.arcTo(circle, start, 70);
        // The stroke becomes a filled area, so the wave can be united with the body and needs no
        // pen.
        out = out.united(stroker.createStroke(arc));
    }
    return out;
}

// The app icon's phone and its waves in a 32 x 32 box, as lines.
QPainterPath appPhoneLines() {
    QPainterPath path;
    path.addRoundedRect(QRectF(10, 3, 12, 26), 3, 3);
    path.moveTo(16, 25);
    path.lineTo(16, 25);
    path.arcMoveTo(QRectF(2, 9, 8, 14), 100);
    path.arcTo(QRectF(2, 9, 8, 14), 100, 160);
    // From -80 to 80 this mirrors the left arc, which runs from 100 to 260.
    path.arcMoveTo(QRectF(22, 9, 8, 14), -80);
    path.arcTo(QRectF(22, 9, 8, 14), -80, 160);
    return path;
}

QPixmap appPhone(int side) {
    QPixmap pixmap(side, side);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    p.scale(side / 32.0, side / 32.0);
    // The width is in box units because the painter is scaled: at 64 pixels the line is 5 wide.
    QPen pen(Qt::white, 2.5);
    pen.setCapStyle(Qt::RoundCap);
    pen.setJoinStyle(Qt::RoundJoin);
    p.strokePath(appPhoneLines(), pen);
    return pixmap;
}

// Relative luminance: each sRGB channel is made linear before weighting, so black gives 0 and
// white 1.
double luminance(const QColor& c) {
    auto linear = [](double v) { return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
    const QColor rgb = c.toRgb();
    return 0.2126 * linear(rgb.redF()) + 0.7152 * linear(rgb.greenF()) + 0.0722 * linear(rgb.blueF());
}

// Rounds to three decimals and writes the shortest text, so 8.0 becomes "8" and 4.56789 becomes
// "4.568".
std::string number(double v) {
    char text[32];
    // Locale-free: the app runs under the user's locale, whose decimal comma SVG does not read.
    const auto [end, ec] = std::to_chars(text, text + sizeof text, std::round(v * 1000) / 1000, std::chars_format::general);
    return ec == std::errc() ? std::string(text, end) : "0";
}

std::string colour(const QColor& c) { return c.name(QColor::HexRgb).toStdString(); }

// What a tray's tint replaces: symbolic icons are drawn in this grey as they stand.
constexpr const char* symbolicInk = "#2e3436";
constexpr const char* ownName = "mirola-phone";
constexpr const char* ownLiveName = "mirola-phone-live";

}  // namespace

bool StatusArt::live(const StatusLook& look) { return look.alpha >= 1.0; }

QPainterPath StatusArt::shape(bool live) {
    QPainterPath phone;
    phone.addRoundedRect(body, bodyRadius, bodyRadius);
    if (live) return phone.united(waves()).simplified();
    QPainterPath inside;
    // The hole is 6 by 22, from (13, 5) to (19, 27), with corners of 4 - 3 + 0.5 = 1.5.
    inside.addRoundedRect(body.adjusted(rim, rim, -rim, -rim), bodyRadius - rim + 0.5, bodyRadius - rim + 0.5);
    return phone.subtracted(inside).simplified();
}

QPainterPath StatusArt::edged(bool live) {
    const QPainterPath ink = shape(live);
    QPainterPathStroker stroker;
    // A stroke lies half on each side of its path, so a width of 4 grows the shape by 2. The
    // outline's hole shrinks too, from 6 wide to 2.
    stroker.setWidth(2 * edgeWidth);
    stroker.setJoinStyle(Qt::RoundJoin);
    stroker.setCapStyle(Qt::RoundCap);
    // The union is needed for the filled phone: the stroke alone covers only 2 units inside a body
    // 12 wide and would leave its middle open.
    return stroker.createStroke(ink).united(ink).simplified();
}

std::pair<QColor, QColor> StatusArt::ownTones() { return {QColor(0xFF, 0xFF, 0xFF), QColor(0x1A, 0x1A, 0x1A)}; }

// The palette is read at each call, so an icon built earlier keeps its colours until statusIcon()
// runs again.
std::pair<QColor, QColor> StatusArt::tones() {
    const QPalette palette = QGuiApplication::palette();
    QColor ink = palette.color(QPalette::Active, QPalette::WindowText);
    QColor edge = palette.color(QPalette::Active, QPalette::Window);
    ink.setAlpha(255);
    edge.setAlpha(255);
    // A ground as far from both as can be (a mid grey between them) is
    // still 3:1 from one of them when they are 9:1 apart.
    if (contrast(ink, edge) < 9.5) return ownTones();
    return {ink, edge};
}

// The arguments may come in either order. The two ownTones() give about 1.05 / 0.0603 = 17.4.
double StatusArt::contrast(const QColor& a, const QColor& b) {
    const double la = luminance(a), lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

QPixmap StatusArt::picture(int side, bool live, const QColor& ink, const QColor& edge) {
    QPixmap pixmap(side, side);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    p.scale(side / box, side / box);
    // The edge must be filled first, as its path includes the ink's area. The ink then leaves a
    // rim of 2 units, one pixel at side 16.
    p.fillPath(edged(live), edge);
    p.fillPath(shape(live), ink);
    return pixmap;
}

QIcon appIcon() {
    // Shown on the app's own dark ground (the setup's first steps), as drawn there.
    QIcon icon;
    for (int side : {16, 32, 64, 128, 256}) icon.addPixmap(appPhone(side));
    return icon;
}

QIcon statusIcon(const StatusLook& look) {
    const auto [ink, edge] = StatusArt::tones();
    QIcon icon;
    // These are the sides iconPictures() asks for, so each is drawn at its own size and not scaled
    // down from a larger one.
    for (int side : {16, 22, 24, 32, 48, 64}) icon.addPixmap(StatusArt::picture(side, StatusArt::live(look), ink, edge));
    return icon;
}

QString StatusSymbol::name(const StatusLook& look) { return StatusArt::live(look) ? ownLiveName : ownName; }

std::string StatusSymbol::pathData(const QPainterPath& path) {
    std::string d;
    for (int i = 0; i < path.elementCount(); ++i) {
        const QPainterPath::Element e = path.elementAt(i);
        auto point = [&](const QPainterPath::Element& at) { return number(at.x) + " " + number(at.y); };
        switch (e.type) {
            // A new subpath first closes the one before it; the last is closed at the return.
            case QPainterPath::MoveToElement: d += (d.empty() ? "M" : "ZM") + point(e); break;
            case QPainterPath::LineToElement: d += "L" + point(e); break;
            case QPainterPath::CurveToElement:
                // A curve takes three elements: this one is the first control point, the next two
                // are the second control point and the end. They are read here and skipped by the
                // step below.
                if (i + 2 >= path.elementCount()) break;
                d += "C" + point(e) + " " + point(path.elementAt(i + 1)) + " " + point(path.elementAt(i + 2));
                i += 2;
                break;
            case QPainterPath::CurveToDataElement: break;
        }
    }
    return d.empty() ? d : d + "Z";
}

std::string StatusSymbol::svg(bool live, Form form) {
    auto path = [](const QPainterPath& shape, const std::string& fill) {
        return "<path fill=\"" + fill + "\" fill-rule=\"" + (shape.fillRule() == Qt::OddEvenFill ? "evenodd" : "nonzero") +
               "\" d=\"" + pathData(shape) + "\"/>";
    };
    std::string shapes;
    if (form == Form::symbolic) {
        shapes = path(StatusArt::shape(live), symbolicInk);
    } else {
        const auto [ink, edge] = StatusArt::ownTones();
        shapes = path(StatusArt::edged(live), colour(edge)) + path(StatusArt::shape(live), colour(ink));
    }
    // Half the box, 16, is the nominal size and agrees with Size=16 in index.theme; the view box
    // stays 32.
    const std::string side = number(StatusArt::box / 2);
    return "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + side + "\" height=\"" + side + "\" viewBox=\"0 0 " +
           number(StatusArt::box) + " " + number(StatusArt::box) + "\">" + shapes + "</svg>\n";
}

bool StatusSymbol::writeTheme(const std::filesystem::path& dir) {
    const auto theme = dir / "hicolor";
    const auto status = theme / "scalable" / "status";
    std::error_code ec;
    std::filesystem::create_directories(status, ec);
    if (ec) return false;
    bool written = paths::writeFileAtomic(
        theme / "index.theme",
        "[Icon Theme]\nName=Hicolor\nDirectories=scalable/status\n\n"
        "[scalable/status]\nSize=16\nMinSize=8\nMaxSize=512\nType=Scalable\nContext=Status\n",
        0644);
    for (bool live : {false, true}) {
        const std::string name = live ? ownLiveName : ownName;
        // After a failed write the && skips the remaining ones, but files already written stay in
        // place.
        written = written && paths::writeFileAtomic(status / (name + ".svg"), svg(live, Form::edged), 0644) &&
                  paths::writeFileAtomic(status / (name + "-symbolic.svg"), svg(live, Form::symbolic), 0644);
    }
    return written;
}

}  // namespace mirola
