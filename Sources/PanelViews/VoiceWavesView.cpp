/*
 * Each timer tick asks for a repaint, and the repaint does the work: it reads the level, moves the
 * motion on to the current time and draws the layers in order, later ones on top. The timer runs
 * while the view is shown and no fixed time is set.
 */
#include "Sources/PanelViews/VoiceWavesView.h"

#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>

#include "Sources/PanelViews/DesignKit.h"
#include "Sources/PanelViews/KeptWindow.h"
#include "Sources/PanelViews/Marks.h"

namespace mirola {

// level_ has to stay declared before motion_, whose starting value calls it; with no function the
// level is 0.
VoiceWavesView::VoiceWavesView(std::function<double()> level, QWidget* parent)
    : QWidget(parent), level_(std::move(level)), motion_(level_ ? level_() : 0), reduceMotion_(reduceMotionWanted()) {
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setAttribute(Qt::WA_NoSystemBackground);
    frames_.setTimerType(Qt::PreciseTimer);
    connect(&frames_, &QTimer::timeout, this, [this] { update(); });
}

void VoiceWavesView::setFixedTime(std::optional<double> t) {
    // Clearing the time restarts the timer only in a visible view; a hidden one waits for
    // showEvent.
    fixedTime_ = t;
    if (t) frames_.stop();
    else if (isVisible()) frames_.start(16);
    update();
}

void VoiceWavesView::showEvent(QShowEvent* e) {
    QWidget::showEvent(e);
    if (!fixedTime_) frames_.start(16);
}

void VoiceWavesView::hideEvent(QHideEvent* e) {
    QWidget::hideEvent(e);
    frames_.stop();
}

void VoiceWavesView::paintEvent(QPaintEvent*) {
    const double W = width(), H = height();
    motion_.advance(level_ ? level_() : 0, fixedTime_ ? *fixedTime_ : animationTime(), !reduceMotion_);
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const auto& layers = VoiceWaves::layers();
    for (size_t i = 0; i < layers.size(); ++i) {
        const VoiceWaveLayer& layer = layers[i];
        const auto points = VoiceWaves::outline(layer, motion_.swell()[i], motion_.clock(), W, H);
        // front needs at least one point.
        if (points.empty()) continue;
        QPainterPath line;
        line.moveTo(points.front().x, points.front().y);
        for (size_t k = 1; k < points.size(); ++k) line.lineTo(points[k].x, points[k].y);
        // The fill closes along the bottom on a copy, so the stroke below follows the wave alone.
        QPainterPath fill = line;
        fill.lineTo(W + VoiceWaves::step, H);
        fill.lineTo(0, H);
        fill.closeSubpath();
        fill.setFillRule(Qt::WindingFill);
        // With H 100, rest 20 and rise 30 the colours would blend from y 50 to y 100.
        QLinearGradient gradient(QPointF(0, H - layer.rest - layer.rise), QPointF(0, H));
        gradient.setColorAt(0, Swatch{layer.colour}.resolve(layer.topOpacity));
        gradient.setColorAt(1, Swatch{layer.bottomColour}.resolve(layer.bottomOpacity));
        p.fillPath(fill, gradient);
        QPen pen(Swatch{layer.colour}.resolve(layer.lineOpacity), 1.5, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
        pen.setMiterLimit(10);
        p.strokePath(line, pen);
    }
}

}  // namespace mirola
