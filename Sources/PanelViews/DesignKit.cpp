#include "Sources/PanelViews/DesignKit.h"

#include <cstdlib>

#include <QFontDatabase>
#include <QPainter>

#include "Platform/Defaults/Defaults.h"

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

bool Kit::reduceMotionSetting() {
    if (const char* v = std::getenv("MIROLA_REDUCE_MOTION"); v && v[0] == '1') return true;
    return Defaults::standard().boolean("reduceMotion").value_or(false);
}

namespace {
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
        if (width >= 0 && candidate > width && !open.indices.empty()) {
            rows.push_back(open);
            open = FlowRow{{i}, s.width(), s.height()};
        } else {
            open.indices.push_back(i);
            open.width = candidate;
            open.height = std::max(open.height, s.height());
        }
    }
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
    return {w, h + spacing * double(rows.size() - 1)};
}

}  // namespace mirola
