#include "Sources/Tray/StatusIcon.h"

#include <cstdio>
#include <optional>

#include <QGuiApplication>
#include <QPainter>
#include <QPainterPath>
#include <QPalette>
#include <QPixmap>

#include "Platform/Paths/Paths.h"

namespace mirola {

namespace {

// The phone and its waves in a 32 x 32 box.
QPainterPath phoneShape(bool waves) {
    QPainterPath path;
    path.addRoundedRect(QRectF(10, 3, 12, 26), 3, 3);
    path.moveTo(16, 25);
    path.lineTo(16, 25);
    if (waves) {
        path.arcMoveTo(QRectF(2, 9, 8, 14), 100);
        path.arcTo(QRectF(2, 9, 8, 14), 100, 160);
        path.arcMoveTo(QRectF(22, 9, 8, 14), -80);
        path.arcTo(QRectF(22, 9, 8, 14), -80, 160);
    }
    return path;
}

// The phone drawn at `side` pixels: the ink over a wider stroke of its edge
// colour (when it has one), so it stands out from a tray of either brightness.
QPixmap phonePixmap(int side, double alpha, bool waves, QColor ink, std::optional<QColor> edge) {
    QPixmap pixmap(side, side);
    pixmap.fill(Qt::transparent);
    QImage layer(side, side, QImage::Format_ARGB32_Premultiplied);
    layer.fill(Qt::transparent);
    {
        QPainter p(&layer);
        p.setRenderHint(QPainter::Antialiasing);
        p.scale(side / 32.0, side / 32.0);
        const QPainterPath shape = phoneShape(waves);
        auto pen = [](const QColor& colour, double width) {
            QPen pen(colour, width);
            pen.setCapStyle(Qt::RoundCap);
            pen.setJoinStyle(Qt::RoundJoin);
            return pen;
        };
        if (edge) p.strokePath(shape, pen(*edge, 5));
        p.strokePath(shape, pen(ink, 2.5));
    }
    // The look's alpha on the whole, so the edge never shows through the ink.
    QPainter p(&pixmap);
    p.setOpacity(alpha);
    p.drawImage(0, 0, layer);
    return pixmap;
}

QIcon drawnPhone(double alpha, bool waves) {
    const auto [ink, edge] = StatusArt::tones();
    QIcon icon;
    for (int side : {16, 22, 24, 32, 48, 64}) icon.addPixmap(phonePixmap(side, alpha, waves, ink, edge));
    return icon;
}

// A theme's icon drawn at the look's alpha, so "in use" and "not in use"
// differ whichever icon the theme gives.
QIcon faded(const QIcon& icon, double alpha) {
    if (alpha >= 1.0) return icon;
    QIcon out;
    for (int size : {16, 22, 24, 32, 48, 64}) {
        const QPixmap source = icon.pixmap(size, size);
        if (source.isNull()) continue;
        QPixmap pixmap(source.size());
        pixmap.setDevicePixelRatio(source.devicePixelRatio());
        pixmap.fill(Qt::transparent);
        QPainter p(&pixmap);
        p.setOpacity(alpha);
        p.drawPixmap(0, 0, source);
        p.end();
        out.addPixmap(pixmap);
    }
    return out;
}

constexpr const char* ownSymbol = "mirola-phone-symbolic";
constexpr const char* ownLiveSymbol = "mirola-phone-live-symbolic";

}  // namespace

std::pair<QColor, QColor> StatusArt::tones() {
    const QPalette palette = QGuiApplication::palette();
    QColor ink = palette.color(QPalette::Active, QPalette::WindowText);
    QColor edge = palette.color(QPalette::Active, QPalette::Window);
    ink.setAlpha(255);
    edge.setAlpha(255);
    if (std::abs(ink.lightnessF() - edge.lightnessF()) < 0.4) {
        ink = Qt::black;
        edge = Qt::white;
    }
    return {ink, edge};
}

QIcon appIcon() {
    // Shown on the app's own dark ground (the setup's first steps), as drawn there.
    QIcon icon;
    for (int side : {16, 32, 64, 128, 256}) icon.addPixmap(phonePixmap(side, 1.0, true, Qt::white, std::nullopt));
    return icon;
}

QIcon statusIcon(const StatusLook& look) {
    for (const auto& name : look.symbols) {
        QIcon icon = QIcon::fromTheme(QString::fromStdString(name));
        if (!icon.isNull()) return faded(icon, look.alpha);
    }
    return drawnPhone(look.alpha, look.alpha >= 1.0);
}

QString StatusSymbol::name(const StatusLook& look) {
    for (const auto& name : look.symbols)
        if (QIcon::hasThemeIcon(QString::fromStdString(name))) return QString::fromStdString(name);
    return look.alpha >= 1.0 ? ownLiveSymbol : ownSymbol;
}

std::string StatusSymbol::svg(bool waves, double alpha) {
    // 16 x 16: the phone's rim as a ring (outer and inner rounded rectangles,
    // even-odd), its button a dot, each wave a crescent between two arcs.
    std::string shapes =
        "<path fill-rule=\"evenodd\" d=\"M6 1h4a2 2 0 0 1 2 2v10a2 2 0 0 1-2 2h-4a2 2 0 0 1-2-2v-10a2 2 0 0 1 2-2z"
        "M6.25 2.5h3.5a.75 .75 0 0 1 .75 .75v9.5a.75 .75 0 0 1-.75 .75h-3.5a.75 .75 0 0 1-.75-.75v-9.5"
        "a.75 .75 0 0 1 .75-.75z\"/>"
        "<circle cx=\"8\" cy=\"11.75\" r=\"0.75\"/>";
    if (waves) {
        shapes +=
            "<path d=\"M1.85 5.35A3.75 3.75 0 0 0 1.85 10.65L2.56 9.94A2.75 2.75 0 0 1 2.56 6.06z\"/>"
            "<path d=\"M14.15 5.35A3.75 3.75 0 0 1 14.15 10.65L13.44 9.94A2.75 2.75 0 0 0 13.44 6.06z\"/>";
    }
    char opacity[32];
    std::snprintf(opacity, sizeof opacity, "%.2f", alpha);
    return std::string("<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"16\" height=\"16\" viewBox=\"0 0 16 16\">") +
           "<g fill=\"#2e3436\" opacity=\"" + opacity + "\">" + shapes + "</g></svg>\n";
}

bool StatusSymbol::writeTheme(const std::filesystem::path& dir) {
    const auto theme = dir / "hicolor";
    std::error_code ec;
    std::filesystem::create_directories(theme / "scalable" / "status", ec);
    if (ec) return false;
    return paths::writeFileAtomic(theme / "index.theme",
                                  "[Icon Theme]\nName=Hicolor\nDirectories=scalable/status\n\n"
                                  "[scalable/status]\nSize=16\nMinSize=8\nMaxSize=512\nType=Scalable\nContext=Status\n",
                                  0644) &&
           paths::writeFileAtomic(theme / "scalable" / "status" / (std::string(ownSymbol) + ".svg"), svg(false, 0.45), 0644) &&
           paths::writeFileAtomic(theme / "scalable" / "status" / (std::string(ownLiveSymbol) + ".svg"), svg(true, 1.0), 0644);
}

}  // namespace mirola
