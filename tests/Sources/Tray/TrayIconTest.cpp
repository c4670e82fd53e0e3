// The status item's icon as each kind of tray draws it, over light and dark
// trays, judged as a user's eye would: the share of its pixels that stand
// 3:1 or more from the tray behind them, and whether those pixels still
// span the phone. The forms: the theme icon drawn as it stands (xfce4-panel
// by default), its symbolic sibling tinted in the tray's text colour (trays
// that ask for symbolic icons), the pictures sent as IconPixmap, and the
// icon an embedding tray paints.
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include <QApplication>
#include <QImage>
#include <QPainter>
#include <QPalette>
#include <QtEndian>

#include <gtest/gtest.h>

#include "Sources/Tray/StatusIcon.h"
#include "Sources/Tray/StatusNotifier.h"
#include "tests/Support/QtApp.h"

namespace mirola {
namespace {

namespace fs = std::filesystem;

// WCAG 2's contrast ratio, written out here rather than taken from the app.
double relativeLuminance(QColor c) {
    auto linear = [](double v) { return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
    return 0.2126 * linear(c.redF()) + 0.7152 * linear(c.greenF()) + 0.0722 * linear(c.blueF());
}
double ratio(QColor a, QColor b) {
    const double la = relativeLuminance(a), lb = relativeLuminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// A tray's ground and the text colour it tints symbolic icons with.
struct Tray {
    const char* name;
    QColor ground, text;
};
const Tray trays[] = {
    {"xfce4-panel dark (Adwaita dark)", QColor(0x35, 0x35, 0x35), QColor(0xEE, 0xEE, 0xEC)},
    {"a darker panel", QColor(0x1E, 0x1E, 0x1E), QColor(0xEE, 0xEE, 0xEC)},
    {"xfce4-panel light (Adwaita)", QColor(0xF6, 0xF5, 0xF4), QColor(0x2E, 0x34, 0x36)},
    {"white", QColor(Qt::white), QColor(Qt::black)},
    {"black", QColor(Qt::black), QColor(Qt::white)},
    {"mid grey", QColor(0x80, 0x80, 0x80), QColor(Qt::black)},
};
constexpr int traySizes[] = {16, 22, 24, 32};

// What the eye gets of an icon over a ground.
struct Reading {
    int covered = 0;     // pixels the icon covers (a quarter or more)
    double share = 0;    // of those, the part that stands 3:1 from the ground
    double strongest = 1, median = 1;
    double wide = 0, tall = 0;  // how far the readable pixels reach across the icon's box
    std::vector<bool> readable;
};

Reading read(const QImage& icon, QColor ground) {
    const QImage argb = icon.convertToFormat(QImage::Format_ARGB32);
    Reading r;
    r.readable.assign(size_t(argb.width() * argb.height()), false);
    std::vector<double> ratios;
    QRect seen;
    for (int y = 0; y < argb.height(); ++y)
        for (int x = 0; x < argb.width(); ++x) {
            const QColor c = argb.pixelColor(x, y);
            const double a = c.alphaF();
            if (a < 0.25) continue;
            const QColor shown = QColor::fromRgbF(float(a * c.redF() + (1 - a) * ground.redF()),
                                                  float(a * c.greenF() + (1 - a) * ground.greenF()),
                                                  float(a * c.blueF() + (1 - a) * ground.blueF()));
            const double k = ratio(shown, ground);
            ratios.push_back(k);
            if (k >= 3) {
                r.readable[size_t(y * argb.width() + x)] = true;
                seen |= QRect(x, y, 1, 1);
            }
        }
    r.covered = int(ratios.size());
    if (ratios.empty()) return r;
    std::sort(ratios.begin(), ratios.end());
    r.strongest = ratios.back();
    r.median = ratios[ratios.size() / 2];
    r.share = double(std::count_if(ratios.begin(), ratios.end(), [](double k) { return k >= 3; })) / double(ratios.size());
    r.wide = double(seen.width()) / argb.width();
    r.tall = double(seen.height()) / argb.height();
    return r;
}

// Readable on that ground: a good part of it stands 3:1 apart, and that
// part is the whole phone (a tall shape, a third of the box wide at least),
// not a piece of it.
void expectReadable(const Reading& r, const std::string& what) {
    EXPECT_GT(r.covered, 0) << what;
    EXPECT_GE(r.share, 0.3) << what << ": strongest " << r.strongest << ":1, median " << r.median << ":1";
    EXPECT_GE(r.tall, 0.75) << what;
    EXPECT_GE(r.wide, 0.3) << what;
}

// The two states tell apart by their readable shapes: a good part of the
// pixels readable in one is not in the other.
void expectShapesDiffer(const Reading& idle, const Reading& live, const std::string& what) {
    int either = 0, one = 0;
    for (size_t i = 0; i < idle.readable.size() && i < live.readable.size(); ++i) {
        either += idle.readable[i] || live.readable[i];
        one += idle.readable[i] != live.readable[i];
    }
    EXPECT_GE(double(one), 0.25 * either) << what;
}

const StatusLook idleLook = StatusLooks::decide(false, std::nullopt, "none");
const StatusLook liveLook = StatusLooks::decide(true, "Mirola Mic", "Mirola Camera");

// ---- the theme icons, read from the files a tray reads

struct SvgShape {
    QPainterPath path;
    QColor fill;
};

// The paths of one of the app's SVG icons: the subset the app writes
// (absolute M, L, C and Z), every attribute that would change what a tray
// draws reported.
std::vector<SvgShape> parseSvg(const std::string& svg, double& side) {
    std::smatch m;
    EXPECT_TRUE(std::regex_search(svg, m, std::regex("viewBox=\"0 0 ([0-9.]+) ([0-9.]+)\"")));
    side = m.empty() ? 0 : std::stod(m[1]);
    EXPECT_EQ(svg.find("opacity"), std::string::npos) << "opacity would dim the icon";
    EXPECT_EQ(svg.find("stroke"), std::string::npos) << "a tray's tint fills shapes, it leaves strokes as they are";
    EXPECT_EQ(svg.find("<g"), std::string::npos);
    std::vector<SvgShape> shapes;
    const std::regex element("<path fill=\"(#[0-9a-f]{6})\" fill-rule=\"(evenodd|nonzero)\" d=\"([^\"]*)\"/>");
    size_t paths = 0;
    for (size_t at = svg.find("<path"); at != std::string::npos; at = svg.find("<path", at + 1)) ++paths;
    for (auto it = std::sregex_iterator(svg.begin(), svg.end(), element); it != std::sregex_iterator(); ++it) {
        SvgShape shape;
        shape.fill = QColor(QString::fromStdString((*it)[1]));
        shape.path.setFillRule((*it)[2] == "evenodd" ? Qt::OddEvenFill : Qt::WindingFill);
        std::istringstream d(std::regex_replace(std::string((*it)[3]), std::regex("([MLCZ])"), " $1 "));
        std::string op;
        double v[6];
        while (d >> op) {
            if (op == "M" && d >> v[0] >> v[1]) shape.path.moveTo(v[0], v[1]);
            else if (op == "L" && d >> v[0] >> v[1]) shape.path.lineTo(v[0], v[1]);
            else if (op == "C" && d >> v[0] >> v[1] >> v[2] >> v[3] >> v[4] >> v[5])
                shape.path.cubicTo(v[0], v[1], v[2], v[3], v[4], v[5]);
            else if (op == "Z") shape.path.closeSubpath();
            else ADD_FAILURE() << "unread path data at " << op;
        }
        shapes.push_back(shape);
    }
    EXPECT_EQ(shapes.size(), paths) << "every element is a filled path";
    return shapes;
}

// The icon drawn at `px` as a tray draws it: as it stands, or with every
// shape filled in the tray's text colour (the tint GTK gives symbolic icons).
QImage drawSvg(const std::string& svg, int px, std::optional<QColor> tint) {
    double side = 0;
    const auto shapes = parseSvg(svg, side);
    QImage out(px, px, QImage::Format_ARGB32_Premultiplied);
    out.fill(Qt::transparent);
    if (side <= 0) return out;
    QPainter p(&out);
    p.setRenderHint(QPainter::Antialiasing);
    p.scale(px / side, px / side);
    for (const auto& s : shapes) p.fillPath(s.path, tint.value_or(s.fill));
    return out;
}

std::string readFile(const fs::path& file) {
    std::ifstream in(file);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class TrayIcon : public ::testing::Test {
protected:
    void SetUp() override {
        test::qtApp();
        dir = fs::temp_directory_path() / ("mirola-tray-icon-" + std::to_string(getpid()));
        ASSERT_TRUE(StatusSymbol::writeTheme(dir));
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    std::string icon(const StatusLook& look, bool symbolic) {
        const std::string name = StatusSymbol::name(look).toStdString() + (symbolic ? "-symbolic" : "");
        return readFile(dir / "hicolor" / "scalable" / "status" / (name + ".svg"));
    }
    fs::path dir;
};

}  // namespace

// The theme a tray is pointed to holds each state's icon and its symbolic
// sibling, as the freedesktop icon theme conventions have it.
TEST_F(TrayIcon, TheThemeHoldsBothStatesPlainAndSymbolic) {
    EXPECT_EQ(StatusSymbol::name(idleLook), "mirola-phone");
    EXPECT_EQ(StatusSymbol::name(liveLook), "mirola-phone-live");
    const std::string index = readFile(dir / "hicolor" / "index.theme");
    EXPECT_NE(index.find("Directories=scalable/status"), std::string::npos) << index;
    EXPECT_NE(index.find("Type=Scalable"), std::string::npos) << index;
    for (const StatusLook* look : {&idleLook, &liveLook}) {
        const std::string plain = icon(*look, false), symbolic = icon(*look, true);
        ASSERT_FALSE(plain.empty());
        ASSERT_FALSE(symbolic.empty());
        double side = 0;
        // Symbolic: one flat colour, which the tint replaces.
        const auto shapes = parseSvg(symbolic, side);
        ASSERT_EQ(shapes.size(), 1u);
        EXPECT_EQ(parseSvg(plain, side).size(), 2u) << "the phone over its edge";
    }
}

// The theme icon by name, drawn as it stands (xfce4-panel with "Request
// symbolic icons" off, its default) or tinted (with it on), at the sizes
// trays draw, on light and dark trays alike.
TEST_F(TrayIcon, TheThemeIconReadsOnEveryTrayTintedOrNot) {
    for (bool symbolic : {false, true}) {
        for (const Tray& tray : trays) {
            for (int px : traySizes) {
                const std::optional<QColor> tint = symbolic ? std::optional(tray.text) : std::nullopt;
                const std::string what = std::string(symbolic ? "tinted" : "as it stands") + " on " + tray.name + " at " +
                                         std::to_string(px);
                const Reading idle = read(drawSvg(icon(idleLook, symbolic), px, tint), tray.ground);
                const Reading live = read(drawSvg(icon(liveLook, symbolic), px, tint), tray.ground);
                expectReadable(idle, what + ", not in use");
                expectReadable(live, what + ", in use");
                expectShapesDiffer(idle, live, what);
                // Tinted, every pixel is the tray's own text colour, at full strength.
                if (symbolic) {
                    EXPECT_NEAR(idle.strongest, ratio(tray.text, tray.ground), 0.05) << what;
                }
            }
        }
    }
}

// The pictures: what IconPixmap carries (ARGB in network order) and what an
// embedding tray paints, in the desktop's colours or, where those stand too
// close together to read on every tray, in the icon's own.
TEST_F(TrayIcon, ThePicturesReadOnEveryTrayWhateverTheDesktopsColours) {
    const QPalette before = QApplication::palette();
    struct Colours {
        const char* name;
        QColor text, window;
        bool own;  // too close: the icon's own colours instead
    };
    const Colours palettes[] = {{"a light desktop", QColor(Qt::black), QColor(0xEF, 0xEF, 0xEF), false},
                                {"a dark desktop", QColor(0xEE, 0xEE, 0xEC), QColor(0x35, 0x35, 0x35), false},
                                {"grey on grey", QColor(0x55, 0x55, 0x55), QColor(0xAA, 0xAA, 0xAA), true}};
    for (const Colours& colours : palettes) {
        QPalette palette = before;
        palette.setColor(QPalette::WindowText, colours.text);
        palette.setColor(QPalette::Window, colours.window);
        QApplication::setPalette(palette);
        const auto [ink, edge] = StatusArt::tones();
        EXPECT_EQ(ink, colours.own ? StatusArt::ownTones().first : colours.text) << colours.name;
        EXPECT_EQ(edge, colours.own ? StatusArt::ownTones().second : colours.window) << colours.name;

        std::map<int, QImage> sent[2];
        for (bool live : {false, true}) {
            for (const DBusIconPicture& picture : iconPictures(statusIcon(live ? liveLook : idleLook))) {
                ASSERT_EQ(picture.argb.size(), picture.width * picture.height * 4);
                QImage image(picture.width, picture.height, QImage::Format_ARGB32);
                const auto* pixels = reinterpret_cast<const uint32_t*>(picture.argb.constData());
                for (int y = 0; y < picture.height; ++y)
                    for (int x = 0; x < picture.width; ++x)
                        image.setPixel(x, y, qFromBigEndian(pixels[y * picture.width + x]));
                sent[live][picture.width] = image;
            }
        }
        for (int px : traySizes) ASSERT_TRUE(sent[0].count(px) && sent[1].count(px)) << "no picture of " << px;

        for (const Tray& tray : trays) {
            for (int px : traySizes) {
                const std::string what = std::string(colours.name) + " on " + tray.name + " at " + std::to_string(px);
                const Reading idle = read(sent[0][px], tray.ground), live = read(sent[1][px], tray.ground);
                expectReadable(idle, "IconPixmap, not in use, " + what);
                expectReadable(live, "IconPixmap, in use, " + what);
                expectShapesDiffer(idle, live, "IconPixmap, " + what);
                // The embedded icon: the tray's ground, the icon painted over it.
                Reading painted[2];
                for (bool live : {false, true}) {
                    QImage slot(px, px, QImage::Format_ARGB32_Premultiplied);
                    slot.fill(Qt::transparent);
                    QPainter p(&slot);
                    statusIcon(live ? liveLook : idleLook).paint(&p, slot.rect());
                    p.end();
                    painted[live] = read(slot, tray.ground);
                    expectReadable(painted[live], std::string("embedded, ") + (live ? "in use, " : "not in use, ") + what);
                }
                expectShapesDiffer(painted[0], painted[1], "embedded, " + what);
            }
        }
    }
    QApplication::setPalette(before);
}

// What the dimmed icon once was (the phone in a fixed grey at 45 %) fails
// these very checks on a dark tray: the checks see what the issue saw.
TEST_F(TrayIcon, AnIconDimmedByOpacityIsSeenAsUnreadable) {
    QImage faded(22, 22, QImage::Format_ARGB32_Premultiplied);
    faded.fill(Qt::transparent);
    QPainter p(&faded);
    p.setRenderHint(QPainter::Antialiasing);
    p.setOpacity(0.45);
    p.scale(22 / StatusArt::box, 22 / StatusArt::box);
    p.fillPath(StatusArt::shape(false), QColor(0x2E, 0x34, 0x36));
    p.end();
    EXPECT_LT(read(faded, QColor(0x1E, 0x1E, 0x1E)).share, 0.3);
    EXPECT_LT(read(faded, QColor(0xF6, 0xF5, 0xF4)).share, 0.3);
}

}  // namespace mirola
