#pragma once
// The level meter's three voice waves: redrawn up to 60 times a second from
// the meter's level (read, not observed), swelling with the voice; under
// reduce motion the ripples stand still. Takes no mouse.
#include <functional>
#include <optional>

#include <QTimer>
#include <QWidget>

#include "Sources/Panel/VoiceWaves.h"

namespace mirola {

class VoiceWavesView final : public QWidget {
public:
    // `level` gives the current drive 0...1; the motion starts from its value now.
    explicit VoiceWavesView(std::function<double()> level, QWidget* parent = nullptr);

    void setReduceMotion(bool on) { reduceMotion_ = on; }
    // Draws every frame at this time instead of the clock's (renders, tests);
    // the timer stops.
    void setFixedTime(std::optional<double> t);
    const VoiceWaveMotion& motion() const { return motion_; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    std::function<double()> level_;
    VoiceWaveMotion motion_;
    bool reduceMotion_;
    std::optional<double> fixedTime_;
    QTimer frames_;
};

}  // namespace mirola
