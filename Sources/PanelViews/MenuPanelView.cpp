#include "Sources/PanelViews/MenuPanelView.h"

#include <QMouseEvent>
#include <QPainter>

#include "Sources/Panel/MacInvite.h"
#include "Sources/Panel/RouteWords.h"
#include "Sources/PanelViews/DesignKit.h"

namespace mirola {

namespace L = PanelLayout;

MenuPanelView::MenuPanelView(std::shared_ptr<MenuPanelModel> model, MenuPanelActions actions, QWidget* parent)
    : QWidget(parent), model_(std::move(model)), actions_(std::move(actions)) {
    setFixedSize(380, 560);
    setAttribute(Qt::WA_OpaquePaintEvent);
    auto repaint = [this] { update(); };
    model_->addStateObserver(repaint);
    model_->addSettingsObserver(repaint);
    model_->addDetailsObserver(repaint);
    model_->picture().addObserver([this] { update(L::well.toAlignedRect()); });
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

void MenuPanelView::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.fillRect(rect(), Theme::ground.resolve());
    paintMain(p);
}

void MenuPanelView::paintMain(QPainter& p) {
    const PanelState& s = model_->state();
    p.setRenderHint(QPainter::Antialiasing);

    // Header: word mark and the two round buttons.
    p.setPen(Theme::paper.resolve());
    p.setFont(Kit::font(17, QFont::DemiBold));
    p.drawText(L::header.adjusted(8, 0, 0, 0), Qt::AlignLeft | Qt::AlignVCenter, "Mirola");
    Kit::roundDisc(p, L::addButton);
    Kit::roundDisc(p, L::settingsButton);

    // The card and its picture well.
    Kit::tideCard(p, L::card, 24, Theme::card, true);
    p.save();
    QPainterPath wellShape = Kit::roundedRect(L::well, 16);
    p.setClipPath(wellShape);
    p.fillRect(L::well, QColor(43, 46, 57));
    if (!s.invite.empty()) {
        ImageRef qr = QRCodeImage::make(s.invite);
        const double side = InviteQRTile::panelSide;
        QRectF tile(L::well.center().x() - side / 2, L::well.center().y() - side / 2, side, side);
        p.fillPath(Kit::roundedRect(tile, InviteQRTile::cornerRadius(side)), Qt::white);
        if (qr) {
            const double module = InviteQRTile::module(side, devicePixelRatioF(), qr->width());
            const double w = module * double(qr->width());
            QRectF target(tile.center().x() - w / 2, tile.center().y() - w / 2, w, w);
            p.setRenderHint(QPainter::SmoothPixmapTransform, false);
            p.setRenderHint(QPainter::Antialiasing, false);
            p.drawImage(target, Kit::wrap(qr));
            p.setRenderHint(QPainter::Antialiasing, true);
        }
    } else if (s.cameraLive) {
        if (const ImageRef& picture = model_->picture().image()) {
            QImage image = Kit::wrap(picture);
            const double W = L::well.width(), H = L::well.height();
            const double scale = std::max(W / double(image.width()), H / double(image.height()));
            const double w = image.width() * scale, h = image.height() * scale;
            p.setRenderHint(QPainter::SmoothPixmapTransform, true);
            p.drawImage(QRectF(L::well.left() + (W - w) / 2, L::well.top() + 0.3 * (H - h), w, h), image);
        }
    } else {
        p.setPen(Theme::muted.resolve());
        p.setFont(Kit::font(15, QFont::Medium));
        p.drawText(L::well.adjusted(24, 0, -24, -44), Qt::AlignCenter | Qt::TextWordWrap,
                   s.connected ? "No picture yet" : "Connect a phone to see its picture");
    }
    p.restore();

    // Microphone row.
    p.fillPath(Kit::roundedRect(L::micRow, 16), Theme::raised.resolve());
    p.setPen(Theme::paper.resolve());
    p.setFont(Kit::font(15, QFont::DemiBold));
    p.drawText(L::micRow.adjusted(64, 0, 0, 0), Qt::AlignLeft | Qt::AlignVCenter, "Mic");

    // The row under the card.
    switch (lowerRow(s)) {
        case LowerRow::pairingCode: {
            Kit::tideCard(p, L::lowerRow, 24, Theme::card, false);
            QRectF inner = L::lowerRow.adjusted(16, 8, -16, -8);
            p.setPen(Theme::paper.resolve());
            p.setFont(Kit::font(15, QFont::DemiBold));
            p.drawText(inner, Qt::AlignLeft | Qt::AlignTop, "Pair a phone");
            p.setPen(Theme::muted.resolve());
            p.setFont(Kit::font(13, QFont::Medium));
            p.drawText(inner, Qt::AlignLeft | Qt::AlignBottom,
                       s.invite.empty() ? "Enter this code in Mirola" : "Scan the code above, or enter this");
            p.setPen(Theme::lime.resolve());
            p.setFont(Kit::font(22, QFont::DemiBold));
            p.drawText(inner, Qt::AlignRight | Qt::AlignVCenter, QString::fromStdString(s.pairingCode));
            break;
        }
        case LowerRow::vantry:
            Kit::tideCard(p, L::lowerRow, 24, Theme::card, false);
            p.setPen(Theme::paper.resolve());
            p.setFont(Kit::font(15, QFont::DemiBold));
            p.drawText(L::lowerRow.adjusted(60, 0, 0, 0), Qt::AlignLeft | Qt::AlignVCenter, "Open Vantry");
            break;
        case LowerRow::none: break;
    }

    // Phone status.
    p.fillPath(Kit::roundedRect(QRectF(0, 476, 380, 84), 0), Theme::lime.resolve());
    QRectF words = L::phoneStatus.adjusted(48, 0, 0, 0);
    p.setPen(Theme::onLimeSoft.resolve());
    p.setFont(Kit::font(13, QFont::DemiBold));
    std::string title = s.connected && !s.phoneName.empty() ? s.phoneName : "iPhone or iPad";
    p.drawText(words, Qt::AlignLeft | Qt::AlignTop, QString::fromStdString(title));
    p.setPen(Theme::onLime.resolve());
    p.setFont(Kit::font(20, QFont::DemiBold));
    std::string line = s.connected ? RoutePolicy::connectedWords(false, s.route)
                                   : (s.askingPhone ? "Allow on your device" : "Not connected");
    p.drawText(words, Qt::AlignLeft | Qt::AlignBottom, QString::fromStdString(line));
}

void MenuPanelView::mouseReleaseEvent(QMouseEvent* event) {
    const QPointF at = event->position();
    auto call = [](const std::function<void()>& f) {
        if (f) f();
    };
    if (L::addButton.contains(at)) return call(actions_.openVantry);
    if (L::settingsButton.contains(at)) return model_->setShowingSettings(true);
    if (L::micRow.contains(at)) return call(actions_.openMeter);
    if (L::lowerRow.contains(at) && lowerRow(model_->state()) == LowerRow::vantry) return call(actions_.openVantry);
}

}  // namespace mirola
