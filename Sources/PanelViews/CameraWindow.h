#pragma once
// The camera window: the newest phone picture at full size, letterboxed on a
// rounded well, with a status capsule (live and its rate, the picture's
// size, or why there is no picture). One window per process, built on the
// first show, hidden (not destroyed) by closing and shown again.
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <QTimer>
#include <QWidget>

#include "Sources/Panel/CameraWindowModel.h"

namespace mirola {

namespace CameraWindowLook {
inline constexpr const char* title = "iPhone Camera \u2014 Mirola";
inline constexpr const char* pictureLabel = "Camera picture";
inline constexpr int width = 1000, height = 640;
inline constexpr int minWidth = 640, minHeight = 420;
}  // namespace CameraWindowLook

class CameraWindowView final : public QWidget {
public:
    explicit CameraWindowView(std::shared_ptr<CameraWindowModel> model, QWidget* parent = nullptr);
    ~CameraWindowView() override;

    CameraWindowModel& model() { return *model_; }
    // The status text and size as the capsule shows them.
    QString statusText() const;
    // Where the picture area and the picture itself lie now.
    QRectF pictureArea() const;
    QRectF pictureRect() const;
    // The status capsule as assistive tools read it; it has the keyboard.
    QWidget* status() const { return capsule_; }
    // Freezes the backdrop's waves (renders).
    void setFixedTime(std::optional<double> t);

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void changed();
    void place();
    std::shared_ptr<CameraWindowModel> model_;
    QWidget* picture_;  // the picture area, for accessibility
    QWidget* capsule_;  // the status capsule as one spoken element, and the keyboard's stop
    std::optional<double> fixedTime_;
    bool reduceMotion_;
    QTimer waves_;
    std::vector<std::pair<Observers*, Observers::Token>> watching_;
};

class PreviewController {
public:
    // `closed` runs on a later turn of the event loop after the window
    // closed, once the app's presence has settled.
    explicit PreviewController(std::shared_ptr<CameraWindowModel> model, std::function<void()> closed = {});
    ~PreviewController();

    // Builds the window the first time; in front, key, and the model running.
    void show();
    QWidget* window() const { return window_; }
    CameraWindowView* view() const { return view_; }
    CameraWindowModel& model() { return *model_; }

private:
    void build();
    void windowWillClose();

    std::shared_ptr<CameraWindowModel> model_;
    std::function<void()> closed_;
    QWidget* window_ = nullptr;
    CameraWindowView* view_ = nullptr;
};

}  // namespace mirola
