#include "Sources/PanelViews/DesignKit.h"

#include <QFontDatabase>
#include <QPainter>

namespace mirola {

QFont Kit::font(double points, QFont::Weight weight, bool rounded) {
    static const QString family = [] {
        const QStringList families = QFontDatabase::families();
        for (const char* name : {"Quicksand", "Comfortaa", "DejaVu Sans"})
            if (families.contains(name)) return QString(name);
        return QString("Sans");
    }();
    QFont f(rounded ? family : QString("DejaVu Sans"));
    f.setPixelSize(int(points + 0.5));
    f.setWeight(weight);
    return f;
}

QPainterPath Kit::roundedRect(const QRectF& rect, double radius) {
    QPainterPath path;
    path.addRoundedRect(rect, radius, radius);
    return path;
}

void Kit::tideCard(QPainter& p, const QRectF& rect, double radius, Swatch fill, bool floating) {
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    if (floating) {
        // Soft shadows as a few widening translucent layers.
        for (int i = 6; i >= 1; --i) {
            double spread = 24.0 * i / 6;
            QRectF r = rect.translated(0, 24.0 * i / 6).adjusted(-spread / 2, -spread / 2, spread / 2, spread / 2);
            p.fillPath(roundedRect(r, radius + spread / 2), Theme::shadow.resolve(0.40 / 8));
        }
        p.fillPath(roundedRect(rect.translated(0, 4).adjusted(-3, -3, 3, 3), radius + 3), Theme::shadow.resolve(0.24));
    }
    p.fillPath(roundedRect(rect, radius), fill.resolve());
    QPen pen(Theme::hairline.resolve(0.05), 1);
    pen.setCapStyle(Qt::FlatCap);
    pen.setJoinStyle(Qt::MiterJoin);
    p.setPen(pen);
    p.setBrush(Qt::NoBrush);
    p.drawPath(roundedRect(rect.adjusted(0.5, 0.5, -0.5, -0.5), radius - 0.5));
    p.restore();
}

void Kit::tideSwitch(QPainter& p, QPointF topLeft, bool on) {
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    QRectF track(topLeft, QSizeF(48, 28));
    p.fillPath(roundedRect(track, 14), (on ? Theme::lime : Theme::raised).resolve());
    QRectF knob(on ? track.right() - 26 : track.left() + 2, track.top() + 2, 24, 24);
    p.setPen(Qt::NoPen);
    p.setBrush((on ? Theme::onLime : Theme::muted).resolve());
    p.drawEllipse(knob);
    p.restore();
}

QImage Kit::wrap(const ImageRef& image) {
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
    p.drawText(inner, Qt::AlignCenter, p.fontMetrics().elidedText(text, Qt::ElideRight, int(inner.width())));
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

}  // namespace mirola
