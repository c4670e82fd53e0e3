#pragma once
// A stand-in phone picture for shots and tests: a sky-to-desk gradient with
// a lamp.
#include <QImage>
#include <QLinearGradient>
#include <QPainter>

namespace mirola {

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

}  // namespace mirola
