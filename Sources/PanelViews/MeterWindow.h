#pragma once
// The level meter window: the input's name, the peak and current level, a
// hint, and the voice waves along the bottom. Showing it starts listening,
// closing stops it and drops the content, so a reopened window starts its
// waves afresh from the current level.
#include <functional>
#include <memory>
#include <optional>

#include <QWidget>

#include "Sources/Panel/MeterController.h"

class QLabel;

namespace mirola {

class VoiceWavesView;

namespace MeterLook {
inline constexpr const char* title = "Microphone level \u2014 Mirola";
inline constexpr const char* inputLabel = "System input";
inline constexpr int width = 520, height = 320;
}  // namespace MeterLook

class MeterView final : public QWidget {
public:
    explicit MeterView(std::shared_ptr<MeterController> meter, QWidget* parent = nullptr);
    ~MeterView() override;

    // The texts as shown (the device line elided in the middle when long).
    QString deviceText() const;
    QString readoutText() const;
    QString hintText() const;
    VoiceWavesView* waves() const { return waves_; }
    // The device line, which has the keyboard.
    QWidget* deviceLine() const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void refresh();
    std::shared_ptr<MeterController> meter_;
    QLabel* device_;
    QLabel* readout_;
    QLabel* hint_;
    VoiceWavesView* waves_;
    Observers::Token token_;
};

class MeterWindow {
public:
    // `closed` runs on a later turn of the event loop after the window
    // closed, once the content is gone and the app's presence has settled.
    explicit MeterWindow(std::shared_ptr<MeterController> meter, std::function<void()> closed = {});
    ~MeterWindow();

    // Builds the window the first time (and its content again after a
    // close); in front, key, and listening.
    void show();
    QWidget* window() const { return window_; }
    // None while the window is closed.
    MeterView* view() const;
    MeterController& meter() { return *meter_; }

private:
    void windowWillClose();

    std::shared_ptr<MeterController> meter_;
    std::function<void()> closed_;
    QWidget* window_ = nullptr;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);  // held weakly by the posted close work
};

}  // namespace mirola
