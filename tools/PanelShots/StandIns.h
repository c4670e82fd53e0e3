#pragma once
// Stand-ins for the shots, tests and benchmarks of the panel's views: a
// phone picture, and a pipeline that has none.
#include <optional>
#include <string>
#include <utility>

#include <QImage>
#include <QLinearGradient>
#include <QPainter>

#include "Sources/Panel/FrameFeed.h"

namespace mirola {

// A sky-to-desk gradient with a lamp.

inline QImage lampScene(int w, int h) {
    QImage img(w, h, QImage::Format_RGB32);
    QPainter p(&img);
    QLinearGradient g(0, 0, 0, h);
    g.setColorAt(0, QColor(92, 120, 160));
    g.setColorAt(0.6, QColor(200, 170, 130));
    g.setColorAt(1, QColor(70, 52, 40));
    p.fillRect(img.rect(), g);
    p.setBrush(QColor(250, 230, 170));
    p.setPen(Qt::NoPen);
    p.drawEllipse(QPointF(w * 0.7, h * 0.35), w * 0.08, w * 0.08);
    p.end();
    return img;
}

// No picture yet, not streaming, no mount.
inline StreamServer::Reader noPictures() {
    return {[] { return std::make_pair(FrameBody{}, int64_t(0)); }, [] { return false; },
            [] { return std::optional<std::string>(); }};
}

}  // namespace mirola
