#include "Sources/PanelViews/MenuPanelView.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include <QApplication>
#include <QPaintEvent>
#include <QPainter>
#include <libyuv/scale_argb.h>

#include "Platform/Defaults/Defaults.h"
#include "Sources/Panel/MacInvite.h"
#include "Sources/Panel/PanelSettingsRows.h"
#include "CameraCore/Phone/RouteWords.h"
#include "Sources/PanelViews/DesignKit.h"
#include "Sources/PanelViews/HitArea.h"
#include "Sources/PanelViews/Marks.h"
#include "Sources/PanelViews/PanelSettingsView.h"

namespace mirola {

namespace L = PanelLayout;

namespace {
QString q(const std::string& s) { return QString::fromStdString(s); }

const QColor wellColour(43, 46, 57);
// The waves repeat across the panel's width.
constexpr double wavePeriod = 380;
const QColor capsule(22, 24, 31, int(0.78 * 255 + 0.5));
}  // namespace

MenuPanelView::MenuPanelView(std::shared_ptr<MenuPanelModel> model, MenuPanelActions actions, std::string version,
                             QWidget* parent)
    : QWidget(parent), model_(std::move(model)), actions_(std::move(actions)), reduceMotion_(Kit::reduceMotionSetting()) {
    setFixedSize(380, 560);
    setAttribute(Qt::WA_OpaquePaintEvent);
    setAccessibleName("Mirola");
    auto call = [](const std::function<void()>& f) {
        return [f] {
            if (f) f();
        };
    };
    // The view holds the keyboard until Tab takes it to the first control,
    // so a panel opened by a click shows no ring.
    setFocusPolicy(Qt::ClickFocus);
    std::weak_ptr<MenuPanelModel> weak = model_;
    // Made in reading order, which is the order Tab follows and assistive
    // tools read.
    auto add = [this](const char* key, std::function<void()> action, HitArea::Kind kind = HitArea::Kind::button) {
        hits_[key] = new HitArea(this, std::move(action), kind);
    };
    add("add", call(actions_.openVantry));
    add("settings", [weak] {
        if (auto m = weak.lock()) m->setShowingSettings(true);
    });
    qrWell_ = new ReadArea(this, QAccessible::Grouping);
    qrTile_ = new ReadArea(qrWell_, QAccessible::Graphic);
    preview_ = new ReadArea(this, QAccessible::Graphic);
    add("camera", call(actions_.openPreview));
    add("portrait", [this] {
        if (model_->state().orientation != CameraOrientation::portrait) chooseOrientation(CameraOrientation::portrait);
    }, HitArea::Kind::choice);
    add("horizontal", [this] {
        if (model_->state().orientation != CameraOrientation::horizontal) chooseOrientation(CameraOrientation::horizontal);
    }, HitArea::Kind::choice);
    add("mic", call(actions_.openMeter));
    add("vantry", call(actions_.openVantry));
    add("code", nullptr);
    add("status", nullptr);
    hits_["mic"]->setRingRadius(16);
    hits_["vantry"]->setRingRadius(24);

    settings_ = new PanelSettingsView(model_, actions_, std::move(version), this);
    settings_->setGeometry(0, 0, 380, 560);

    auto changed = [this] {
        relayout();
        update();
    };
    model_->addStateObserver(changed);
    model_->addSettingsObserver(changed);
    model_->picture().addObserver([this] {
        // The picture's element is there while a picture is.
        const PanelState& s = model_->state();
        const bool shown = s.cameraLive && s.invite.empty() && !model_->showingSettings() && model_->picture().image();
        if (shown == preview_->isHidden()) relayout();
        // New pictures join the next frame, so the panel redraws at most 20
        // times a second; standing still, they come at that pace alone.
        pictureChanged_ = true;
        if (!animation_.isActive() && !pictureDue_.isActive())
            pictureDue_.start(int(std::clamp<qint64>(frameInterval - sincePicture_.elapsed(), 0, frameInterval)));
    });
    pictureDue_.setSingleShot(true);
    sincePicture_.start();
    connect(&pictureDue_, &QTimer::timeout, this, [this] { update(frameRegion()); });
    connect(&animation_, &QTimer::timeout, this, [this] { update(frameRegion()); });
    relayout();
}

MenuPanelView::~MenuPanelView() = default;

QImage MenuPanelView::scaledPicture(const ImageRef& picture, QSize pixels, const QRect& shown, double dpr) {
    // Scaled once per picture: repaints of the well between pictures copy it.
    // Only the part the well shows is scaled (a wide picture loses its sides
    // to the well), into the full-size image's place for it.
    if (scaled_.source != picture || scaled_.image.size() != pixels || scaled_.shown != shown) {
        // The same pixels for each picture: one buffer, taken again unless a painter still holds it.
        if (scaled_.image.size() != pixels || !scaled_.image.isDetached())
            scaled_.image = QImage(pixels, QImage::Format_RGB32);  // opaque, so drawing it is a copy rather than a blend
        scaled_.source = nullptr;
        QImage& out = scaled_.image;
        if (shown.isEmpty() ||
            libyuv::ARGBScaleClip(picture->pixels(), int(picture->bytesPerRow()), int(picture->width()),
                                  int(picture->height()), out.bits(), int(out.bytesPerLine()), pixels.width(),
                                  pixels.height(), shown.x(), shown.y(), shown.width(), shown.height(),
                                  libyuv::kFilterBilinear) != 0)
            out.fill(wellColour);
        out.setDevicePixelRatio(dpr);
        scaled_.source = picture;
        scaled_.shown = shown;
    }
    QImage part(scaled_.image.constScanLine(shown.y()) + size_t(shown.x()) * 4, shown.width(), shown.height(),
                scaled_.image.bytesPerLine(), QImage::Format_RGB32);
    part.setDevicePixelRatio(dpr);
    return part;
}

QRectF MenuPanelView::micTraceBox() { return QRectF(L::micRow.right() - 16 - 180, L::micRow.center().y() - 16, 180, 32); }

HitArea* MenuPanelView::control(const QString& name) const {
    for (const auto& [key, hit] : hits_)
        if (hit->accessibleName() == name && hit->isVisible()) return hit;
    return settings_->control(name);
}

std::vector<ReadArea*> MenuPanelView::wellElements() const {
    std::vector<ReadArea*> out;
    for (ReadArea* a : {qrWell_, qrTile_, preview_})
        if (a->isVisibleTo(this)) out.push_back(a);
    return out;
}

double MenuPanelView::lift(const char* key) const { return hits_.at(key)->lift(); }

void MenuPanelView::drawLayer(QPainter& p, Layer& layer, const QString& key, const QRectF& area,
                              const std::function<void(QPainter&)>& draw) {
    // Drawn once per look on a clear layer and blended whole at each new
    // picture: filled directly, an antialiased capsule has so many spans that
    // Qt splits it across its thread pool every time.
    const double dpr = std::max(1.0, devicePixelRatioF());
    const QRect box = area.toAlignedRect();
    const QString full = key + QString("|%1,%2,%3,%4|%5").arg(area.x()).arg(area.y()).arg(area.width()).arg(area.height()).arg(dpr);
    if (layer.key != full) {
        QImage image(int(std::ceil(box.width() * dpr)), int(std::ceil(box.height() * dpr)), QImage::Format_ARGB32_Premultiplied);
        image.setDevicePixelRatio(dpr);
        image.fill(Qt::transparent);
        {
            QPainter lp(&image);
            lp.setRenderHint(QPainter::Antialiasing);
            lp.translate(-box.topLeft());
            draw(lp);
        }
        layer = {full, image};
    }
    Kit::drawImageRows(p, box.topLeft(), layer.image);
}

MenuPanelView::LowerRow MenuPanelView::lowerRow(const PanelState& s) {
    if (!s.pairingCode.empty()) return LowerRow::pairingCode;
    if (s.devicesSending > 1 || s.vantryRecording) return LowerRow::vantry;
    return LowerRow::none;
}

void MenuPanelView::chooseOrientation(CameraOrientation orientation) {
    model_->pickOrientation(orientation);
    if (actions_.setOrientation) actions_.setOrientation(orientation);
}

void MenuPanelView::setReduceMotion(bool on) {
    reduceMotion_ = on;
    settings_->setReduceMotion(on);
    updateAnimation();
    update();
}

void MenuPanelView::setFixedTime(std::optional<double> t) {
    fixedTime_ = t;
    settings_->setFixedTime(t);
    updateAnimation();
    update();
}

double MenuPanelView::time() const { return fixedTime_ ? *fixedTime_ : animationTime(); }

void MenuPanelView::showEvent(QShowEvent* e) {
    QWidget::showEvent(e);
    setFocus(Qt::OtherFocusReason);
    tellPictureBox();
    updateAnimation();
}

void MenuPanelView::tellPictureBox() {
    // The well's device pixels: pictures are decoded no larger than what fills it.
    const double dpr = std::max(1.0, devicePixelRatioF());
    model_->setPictureBox(int(std::ceil(L::well.width() * dpr)), int(std::ceil(L::well.height() * dpr)));
}

void MenuPanelView::hideEvent(QHideEvent* e) {
    QWidget::hideEvent(e);
    animation_.stop();
}

void MenuPanelView::updateAnimation() {
    // Everything that moves (waves, thread, trace) ticks at most 20 times a second.
    const bool still = reduceMotion_ || fixedTime_ || !isVisible();
    if (still) {
        animation_.stop();
        return;
    }
    if (!animation_.isActive()) animation_.start(frameInterval);
}

QRegion MenuPanelView::frameRegion() {
    QRegion region = animation_.isActive() ? movingRegion() : QRegion();
    // A new picture since the last frame: the well too.
    if (pictureChanged_) {
        pictureChanged_ = false;
        sincePicture_.restart();
        region += L::well.toAlignedRect();
    }
    return region;
}

QRegion MenuPanelView::movingRegion() const {
    // The band from its first ink down (above it the band is clear at every
    // phase, so nothing there moves); strokes reach 3 points past their paths.
    const WaveStyle style = model_->showingSettings() ? WaveStyle::strip : WaveStyle::pool;
    const double top = height() - Waves::bandHeight(style) + Waves::inkFrom(style, wavePeriod, std::max(1.0, devicePixelRatioF()));
    QRegion region(QRectF(0, std::floor(top), width(), height() - std::floor(top)).toAlignedRect());
    if (model_->showingSettings()) return region;
    const PanelState& s = model_->state();
    if (s.connected)
        region += QRectF(L::threadOrigin, ThreadLine::size).adjusted(-4, -4, 4, 4).toAlignedRect();
    if (s.micLive) region += micTraceBox().adjusted(-2, -2, 2, 2).toAlignedRect();
    return region;
}

void MenuPanelView::relayout() {
    const PanelState& s = model_->state();
    const bool main = !model_->showingSettings();
    // The keyboard follows a change of page: to Back on the settings page,
    // to the settings button back on the main page. Not while the panel is
    // closing (the main page comes back as it goes): a control given the
    // keyboard then would be announced as the panel goes, and the panel
    // takes the keyboard itself when it shows again.
    auto* focused = dynamic_cast<HitArea*>(QApplication::focusWidget());
    const bool carryFocus = main != mainShown_ && focused && isAncestorOf(focused) && window()->isVisible();
    const bool ring = carryFocus && focused->ringShown();
    mainShown_ = main;
    settings_->setVisible(!main);
    for (ReadArea* a : {qrWell_, preview_}) a->hide();
    updateAnimation();
    // Only what goes away hides: hiding a control that stays would take the
    // keyboard off it.
    std::vector<HitArea*> placed;
    auto place = [&](const char* key) -> HitArea& {
        placed.push_back(hits_.at(key));
        return *placed.back();
    };
    if (main) {
        if (!s.invite.empty()) {
            qrWell_->set(L::well, q(std::string(InviteQRTile::wellAccessibilityLabel)));
            const double side = InviteQRTile::panelSide;
            qrTile_->set(QRectF((L::well.width() - side) / 2, (L::well.height() - side) / 2, side, side),
                         q(std::string(InviteQRTile::accessibilityLabel)));
        } else if (s.cameraLive && model_->picture().image()) {
            preview_->set(L::well, "Camera preview");
        }
        place("add").set(L::addButton, "Add device", "Add a phone or tablet in Vantry");
        place("settings").set(L::settingsButton, s.setupNeeded ? "Settings, setup is not finished" : "Settings",
                              s.setupNeeded ? "Setup is not finished" : "Settings");
        if (s.invite.empty()) {
            QFontMetricsF m(Kit::font(15, QFont::DemiBold));
            const double pillWidth = 4 + 36 + 8 + m.horizontalAdvance("Camera") + 16;
            place("camera").set(QRectF(L::well.left() + 12, L::footY, pillWidth, 44),
                                s.cameraLive ? "Camera, live. Open the camera window" : "Camera, off. Open the camera window",
                                "Open the camera window");
            const bool enabled = s.cameraLive || s.micLive;
            place("portrait").set(QRectF(L::orientation.left(), L::footY, 44, 44), "Portrait", "Portrait", enabled);
            hits_["portrait"]->setChecked(s.orientation == CameraOrientation::portrait);
            place("horizontal").set(QRectF(L::orientation.left() + 44, L::footY, 44, 44), "Horizontal", "Horizontal", enabled);
            hits_["horizontal"]->setChecked(s.orientation == CameraOrientation::horizontal);
        }
        place("mic").set(L::micRow, s.micLive ? "Mic, live. Open the level meter" : "Mic, off. Open the level meter",
                         "Open the mic level meter");
        if (lowerRow(s) == LowerRow::pairingCode) {
            place("code").set(L::lowerRow, "Pair a phone", {}, true,
                              q((s.invite.empty() ? "Enter this code in Mirola, " : "Scan the code above, or enter this, ") +
                                PanelSettingsRows::codeAccessibilityLabel(s.pairingCode)));
        }
        const std::string title = s.connected && !s.phoneName.empty() ? s.phoneName : "iPhone or iPad";
        const std::string words = s.connected ? RoutePolicy::connectedWords(false, s.route)
                                              : (s.askingPhone ? "Allow on your device" : "Not connected");
        place("status").set(L::phoneStatus, q(title), {}, true, q(words));
        if (lowerRow(s) == LowerRow::vantry) {
            place("vantry").set(L::lowerRow, "Open Vantry", "Open the Vantry window", true,
                                s.vantryRecording ? "Recording" : q(std::to_string(s.devicesSending) + " devices sending"));
        }
    }
    for (auto& [key, hit] : hits_)
        if (std::find(placed.begin(), placed.end(), hit) == placed.end()) hit->hide();
    if (carryFocus) {
        QWidget* to = main ? hits_["settings"] : settings_->control("Back");
        if (to) to->setFocus(ring ? Qt::TabFocusReason : Qt::OtherFocusReason);
    }
}

void MenuPanelView::paintEvent(QPaintEvent* event) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const double t = time();
    const bool settingsShown = model_->showingSettings();
    if (settingsShown) {
        Waves::backdrop(p, QRectF(rect()), WaveStyle::strip, wavePeriod, 200, 0, t, reduceMotion_);
        return;
    }
    // Inside the card (a new picture) nothing of the backdrop or the card's
    // shadows shows: that part is drawn on its own, without them.
    const QRegion inside = event->region() & cardInside().toAlignedRect();
    const QRegion outside = event->region() - cardInside().toAlignedRect();
    if (!outside.isEmpty()) {
        p.save();
        p.setClipRegion(outside);
        Waves::backdrop(p, QRectF(rect()), WaveStyle::pool, wavePeriod, 280, 0, t, reduceMotion_);
        paintMain(p, t, outside);
        p.restore();
    }
    if (!inside.isEmpty()) {
        p.setClipRegion(inside);
        paintMain(p, t, inside);
    }
}

void MenuPanelView::paintPreview(QPainter& p, const PanelState& s, const QRegion& dirty) {
    // A frame of the thread reaches only a corner of the well: what lies elsewhere is not drawn.
    const auto reaches = [&dirty](const QRectF& r) { return dirty.intersects(r.toAlignedRect()); };
    p.save();
    // Clipped to the well's rect, its rounded corners cut afterwards in the
    // card's colour: a rounded clip would make every fill in it a masked one.
    p.setClipRect(L::well, Qt::IntersectClip);
    const ImageRef& picture = model_->picture().image();
    const bool pictureShown = s.invite.empty() && s.cameraLive && picture;
    if (!pictureShown) p.fillRect(L::well, wellColour);
    if (!s.invite.empty()) {
        const double side = InviteQRTile::panelSide;
        Kit::inviteTile(p, QRectF(L::well.center().x() - side / 2, L::well.center().y() - side / 2, side, side), s.invite);
    } else if (s.cameraLive) {
        tellPictureBox();  // the screen may have changed
        if (pictureShown) {
            const double W = L::well.width(), H = L::well.height();
            const double scale = std::max(W / double(picture->width()), H / double(picture->height()));
            const double w = double(picture->width()) * scale, h = double(picture->height()) * scale;
            const double dpr = std::max(1.0, devicePixelRatioF());
            const auto snap = [dpr](double v) { return std::round(v * dpr) / dpr; };
            const QSize pixels(std::max(1, int(std::lround(w * dpr))), std::max(1, int(std::lround(h * dpr))));
            const QPointF at(snap(L::well.left() + (W - w) / 2), snap(L::well.top() + 0.3 * (H - h)));
            // The device pixels of the scaled picture that land in the well.
            const QRect shown = QRectF((L::well.left() - at.x()) * dpr, (L::well.top() - at.y()) * dpr, W * dpr, H * dpr)
                                    .toAlignedRect() &
                                QRect(QPoint(0, 0), pixels);
            const QImage image = scaledPicture(picture, pixels, shown, dpr);
            const QPointF from = at + QPointF(shown.topLeft()) / dpr;
            // The picture fills the well; the well's colour goes only where a
            // rounding leaves a sliver.
            const QRectF covered(from, QSizeF(image.width() / dpr, image.height() / dpr));
            if (!covered.contains(L::well)) p.fillRect(L::well, wellColour);
            Kit::drawImageRows(p, from, image);
            QLinearGradient shade(0, L::well.top(), 0, L::well.bottom());
            shade.setColorAt(0.62, QColor(22, 24, 31, 0));
            shade.setColorAt(1.0, QColor(22, 24, 31, 128));
            // Clear above 0.62 of the height: only the rest is filled.
            Kit::fillRows(p, QRegion(L::well.adjusted(0, 0.62 * L::well.height(), 0, 0).toAlignedRect()), shade);
        }
    } else {
        NoPicture::draw(p, QRectF(L::well.left() + 24, L::well.top(), L::well.width() - 48, L::well.height() - 44),
                        s.connected, 28, 15);
    }
    if (s.invite.empty()) {
        // Camera pill.
        QRectF pill = hits_["camera"]->geometry();
        const auto pillShape = [&](QPainter& p) {
            p.fillPath(Kit::roundedRect(pill, 22), capsule);
            Glyph::disc(p, QPointF(pill.left() + 4 + 18, pill.center().y()), GlyphKind::video,
                        s.cameraLive ? Swatch{0xC6F06A} : Swatch{0x2F323D},
                        s.cameraLive ? Swatch{0x14180F} : Swatch{0xB4B8C4}, !s.cameraLive, 36, 20);
        };
        // The words are drawn on the panel itself, as all its words are.
        const auto pillWords = [&](QPainter& p) {
            p.setPen(Theme::paper.resolve());
            p.setFont(Kit::font(15, QFont::DemiBold));
            p.drawText(QRectF(pill.left() + 48, pill.top(), pill.width() - 48, 44), Qt::AlignLeft | Qt::AlignVCenter,
                       "Camera");
        };
        if (reaches(pill) && lift("camera") > 0) {
            Kit::pressable(p, pill, lift("camera"), [&](QPainter& p) {
                pillShape(p);
                pillWords(p);
            });
        } else if (reaches(pill)) {
            drawLayer(p, pillLayer_, s.cameraLive ? "live" : "off", pill, pillShape);
            pillWords(p);
        }
        // Orientation control.
        const auto orientation = [&](QPainter& p) {
            p.save();
            if (!(s.cameraLive || s.micLive)) p.setOpacity(0.4);
            p.fillPath(Kit::roundedRect(L::orientation, 22), capsule);
            const std::pair<CameraOrientation, GlyphKind> options[] = {{CameraOrientation::portrait, GlyphKind::portrait},
                                                                       {CameraOrientation::horizontal, GlyphKind::horizontal}};
            for (int i = 0; i < 2; ++i) {
                const bool selected = s.orientation == options[i].first;
                QPointF c(L::orientation.left() + 22 + 44 * i, L::orientation.center().y());
                Kit::pressable(p, QRectF(c.x() - 22, c.y() - 22, 44, 44), lift(i == 0 ? "portrait" : "horizontal"),
                               [&](QPainter& p) {
                                   if (selected) {
                                       p.setPen(Qt::NoPen);
                                       p.setBrush(Theme::lime.resolve());
                                       p.drawEllipse(c, 18, 18);
                                   }
                                   Glyph::draw(p, QRectF(c.x() - 10, c.y() - 10, 20, 20), options[i].second, false,
                                               selected ? Swatch{0x14180F} : Swatch{0xF1F2EE});
                               });
            }
            p.restore();
        };
        if (reaches(L::orientation)) {
            if (lift("portrait") > 0 || lift("horizontal") > 0)
                orientation(p);
            else
                drawLayer(p, orientationLayer_,
                          QString("%1|%2").arg(s.orientation ? int(*s.orientation) : -1).arg(s.cameraLive || s.micLive), L::orientation, orientation);
        }
    }
    static const QPainterPath corners = [] {
        QPainterPath all;
        all.addRect(L::well);
        return all.subtracted(Kit::roundedRect(L::well, 16));
    }();
    static const QRegion cornerBoxes = [] {
        const QRect w = L::well.toAlignedRect();
        QRegion r;
        for (const QPoint at : {w.topLeft(), QPoint(w.right() - 15, w.top()), QPoint(w.left(), w.bottom() - 15),
                                QPoint(w.right() - 15, w.bottom() - 15)})
            r += QRect(at, QSize(16, 16));
        return r;
    }();
    if (dirty.intersects(cornerBoxes)) p.fillPath(corners, Theme::card.resolve());
    p.restore();
}

const QString& MenuPanelView::elidedTitle(const QString& text, const QFont& font, double width) {
    auto& t = statusTitle_;
    if (t.text != text || t.width != width || t.font != font) {
        t = {text, font, width, QFontMetricsF(font).elidedText(text, Qt::ElideMiddle, width)};
    }
    return t.shown;
}

QRectF MenuPanelView::cardInside() {
    // The card's opaque fill covers its rect but for the rounded corners.
    return L::card.adjusted(8, 8, -8, -8);
}

void MenuPanelView::paintMain(QPainter& p, double t, const QRegion& dirty) {
    const PanelState& s = model_->state();
    // Only what the repaint reaches is drawn (a frame of the waves reaches the foot only).
    const auto reaches = [&dirty](const QRectF& r) { return dirty.intersects(r.toAlignedRect()); };

    // Header.
    if (reaches(L::header)) {
        Wordmark::draw(p, L::header.left() + 8, L::header.center().y());
        // The symbols: a plus and a gear, drawn as lines in the glyph's stroke.
        QPen ink(Theme::paper.resolve(), 2);
        ink.setCapStyle(Qt::RoundCap);
        Kit::pressable(p, L::addButton, lift("add"), [&](QPainter& p) {
            Kit::roundDisc(p, L::addButton);
            p.save();
            p.setPen(ink);
            QPointF plus = L::addButton.center();
            p.drawLine(plus + QPointF(-8, 0), plus + QPointF(8, 0));
            p.drawLine(plus + QPointF(0, -8), plus + QPointF(0, 8));
            p.restore();
        });
        Kit::pressable(p, L::settingsButton, lift("settings"), [&](QPainter& p) {
            Kit::roundDisc(p, L::settingsButton);
            p.save();
            p.setPen(ink);
            QPointF gear = L::settingsButton.center();
            p.setBrush(Qt::NoBrush);
            p.drawEllipse(gear, 3.2, 3.2);
            for (int i = 0; i < 8; ++i) {
                double a = M_PI / 4 * i;
                p.drawLine(gear + QPointF(5.5 * std::cos(a), 5.5 * std::sin(a)),
                           gear + QPointF(8.5 * std::cos(a), 8.5 * std::sin(a)));
            }
            p.drawEllipse(gear, 5.8, 5.8);
            p.restore();
        });
        if (s.setupNeeded) {
            p.setPen(Qt::NoPen);
            p.setBrush(Swatch{0xBBA8F7}.resolve());
            p.drawEllipse(QRectF(L::settingsButton.right() - 12, L::settingsButton.top(), 12, 12));
        }
    }

    // The card: preview well and microphone row.
    // Inside the card only its flat fill shows; its edge, corners and shadows lie outside.
    // The well paints all of its own rect.
    if (cardInside().toAlignedRect().contains(dirty.boundingRect()))
        Kit::fillRows(p, reaches(L::well) ? QRegion(dirty.boundingRect()) - L::well.toAlignedRect() : QRegion(dirty.boundingRect()),
                      Theme::card.resolve());
    else  // the card with its shadows, which reach 36 points past it and 60 below
        drawLayer(p, cardLayer_, "card", L::card.adjusted(-40, -40, 40, 64),
                  [](QPainter& p) { Kit::tideCard(p, L::card, 24, Theme::card, true); });
    if (reaches(L::well)) paintPreview(p, s, dirty);
    if (reaches(L::micRow)) Kit::pressable(p, L::micRow, lift("mic"), [&](QPainter& p) {
        p.fillPath(Kit::roundedRect(L::micRow, 16), Swatch{0x2F323D}.resolve());
        // A frame of the trace reaches neither the disc nor the word: they are
        // left as they stand rather than laid out and clipped away.
        const QPointF discAt(L::micRow.left() + 16 + 18, L::micRow.center().y());
        if (reaches(QRectF(discAt - QPointF(19, 19), QSizeF(38, 38))))
            Glyph::disc(p, discAt, GlyphKind::mic, s.micLive ? Swatch{0xBBA8F7} : Swatch{0x24262F},
                        s.micLive ? Swatch{0x14180F} : Swatch{0xB4B8C4}, !s.micLive, 36, 20);
        const QFont wordFont = Kit::font(15, QFont::DemiBold);
        const QRectF wordBox(L::micRow.left() + 64, L::micRow.top(), 100, 56);
        // The word's ink, with a pixel to spare for its edges (laid out once: that is the cost saved).
        static const QRectF wordInk =
            QFontMetricsF(wordFont).boundingRect(wordBox, Qt::AlignLeft | Qt::AlignVCenter, "Mic").adjusted(-2, -2, 2, 2);
        if (reaches(wordInk)) {
            p.setPen(Theme::paper.resolve());
            p.setFont(wordFont);
            p.drawText(wordBox, Qt::AlignLeft | Qt::AlignVCenter, "Mic");
        }
        MicTrace::draw(p, micTraceBox(), s.micLive, t, reduceMotion_);
    });
    if (reaches(QRectF(L::threadOrigin, ThreadLine::size).adjusted(-4, -4, 4, 4)))
        ThreadLine::draw(p, L::threadOrigin, s.connected, t, reduceMotion_);

    // The row under the card.
    switch (reaches(L::lowerRow) ? lowerRow(s) : LowerRow::none) {
        case LowerRow::pairingCode: {
            Kit::tideCard(p, L::lowerRow, 24, Swatch{0x24262F}, false);
            QRectF inner = L::lowerRow.adjusted(16, 0, -16, 0);
            QFont title = Kit::font(15, QFont::DemiBold), sub = Kit::font(13, QFont::Medium);
            const double h = QFontMetricsF(title).height() + QFontMetricsF(sub).height();
            const double top = inner.center().y() - h / 2;
            p.setPen(Theme::paper.resolve());
            p.setFont(title);
            p.drawText(QRectF(inner.left(), top, inner.width(), QFontMetricsF(title).height()), Qt::AlignLeft, "Pair a phone");
            p.setPen(Theme::muted.resolve());
            p.setFont(sub);
            p.drawText(QRectF(inner.left(), top + QFontMetricsF(title).height(), inner.width(), QFontMetricsF(sub).height()),
                       Qt::AlignLeft, s.invite.empty() ? "Enter this code in Mirola" : "Scan the code above, or enter this");
            p.setPen(Theme::lime.resolve());
            p.setFont(Kit::font(22, QFont::DemiBold));
            Kit::drawFixedDigits(p, inner, Qt::AlignRight, q(s.pairingCode));
            break;
        }
        case LowerRow::vantry: {
            Kit::pressable(p, L::lowerRow, lift("vantry"), [&](QPainter& p) {
                Kit::tideCard(p, L::lowerRow, 24, Swatch{0x24262F}, false);
                Glyph::disc(p, QPointF(L::lowerRow.left() + 12 + 18, L::lowerRow.center().y()), GlyphKind::video, Swatch{0xC6F06A},
                            Swatch{0x14180F}, false, 36, 20);
                QRectF text(L::lowerRow.left() + 12 + 36 + 12, L::lowerRow.top(), 220, 56);
                QFont title = Kit::font(15, QFont::DemiBold), sub = Kit::font(13, QFont::Medium);
                const double h = QFontMetricsF(title).height() + QFontMetricsF(sub).height();
                const double top = text.center().y() - h / 2;
                p.setPen(Theme::paper.resolve());
                p.setFont(title);
                p.drawText(QRectF(text.left(), top, text.width(), QFontMetricsF(title).height()), Qt::AlignLeft, "Open Vantry");
                p.setPen((s.vantryRecording ? Swatch{0xC6F06A} : Swatch{0xB4B8C4}).resolve());
                p.setFont(sub);
                p.drawText(QRectF(text.left(), top + QFontMetricsF(title).height(), text.width(), QFontMetricsF(sub).height()),
                           Qt::AlignLeft,
                           s.vantryRecording ? QString("Recording") : q(std::to_string(s.devicesSending) + " devices sending"));
                Glyph::draw(p, QRectF(L::lowerRow.right() - 16 - 16, L::lowerRow.center().y() - 8, 16, 16), GlyphKind::chevron,
                            false, Swatch{0xB4B8C4});
            });
            break;
        }
        case LowerRow::none: break;
    }

    // Phone status at the foot, over the lime of the waves.
    if (!reaches(L::phoneStatus)) return;
    Glyph::disc(p, QPointF(L::phoneStatus.left() + 18, L::phoneStatus.center().y()), GlyphKind::phone, Swatch{0x14180F},
                Swatch{0xC6F06A}, !s.connected, 36, 20);
    QRectF words = L::phoneStatus.adjusted(36 + 12, 0, 0, 0);
    QFont titleFont = Kit::font(13, QFont::DemiBold), lineFont = Kit::font(20, QFont::DemiBold);
    const double th = QFontMetricsF(titleFont).height(), lh = QFontMetricsF(lineFont).height();
    const double top = words.center().y() - (th + lh) / 2;
    const std::string title = s.connected && !s.phoneName.empty() ? s.phoneName : "iPhone or iPad";
    p.setPen(Theme::onLimeSoft.resolve());
    p.setFont(titleFont);
    p.drawText(QRectF(words.left(), top, words.width(), th), Qt::AlignLeft, elidedTitle(q(title), titleFont, words.width()));
    const std::string line = s.connected ? RoutePolicy::connectedWords(false, s.route)
                                         : (s.askingPhone ? "Allow on your device" : "Not connected");
    p.setPen(Theme::onLime.resolve());
    p.setFont(lineFont);
    p.drawText(QRectF(words.left(), top + th, words.width(), lh), Qt::AlignLeft, q(line));
}

}  // namespace mirola
