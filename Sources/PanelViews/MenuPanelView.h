#pragma once
// The panel's root view: the main page (header, preview card with the
// microphone row, the pairing-code or multi-camera row, the phone status)
// or the settings page, over the wave backdrop. It reads the model and acts
// only through the panel actions.
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QElapsedTimer>
#include <QImage>
#include <QRectF>
#include <QRegion>
#include <QTimer>
#include <QWidget>

#include "Sources/AppCore/AppHost.h"
#include "Sources/Panel/MenuPanelModel.h"

namespace mirola {

class HitArea;
class PanelSettingsView;
class ReadArea;

namespace PanelLayout {
inline constexpr QRectF header{16, 12, 348, 44};
inline constexpr QRectF card{16, 64, 348, 329};
inline constexpr QRectF well{24, 72, 332, 249};
inline constexpr QRectF micRow{24, 329, 332, 56};
inline constexpr QRectF lowerRow{16, 401, 348, 56};
inline constexpr QRectF phoneStatus{16, 496, 348, 40};
inline constexpr QRectF addButton{256, 12, 44, 44};
inline constexpr QRectF settingsButton{312, 12, 44, 44};
inline constexpr QPointF threadOrigin{46, 305};
inline constexpr QRectF orientation{256, 265, 88, 44};
inline constexpr double footY = 265;
}  // namespace PanelLayout

class MenuPanelView final : public QWidget {
public:
    MenuPanelView(std::shared_ptr<MenuPanelModel> model, MenuPanelActions actions, std::string version,
                  QWidget* parent = nullptr);
    ~MenuPanelView() override;

    // The orientation choice: held against the picture's shape, then asked of the phone.
    void chooseOrientation(CameraOrientation orientation);

    enum class LowerRow { none, pairingCode, vantry };
    static LowerRow lowerRow(const PanelState& state);

    // Animations stand still under reduce motion; a fixed time freezes them (renders, tests).
    void setReduceMotion(bool on);
    void setFixedTime(std::optional<double> t);
    double time() const;
    bool reduceMotion() const { return reduceMotion_; }
    bool animating() const { return animation_.isActive(); }
    int frameIntervalMs() const { return animation_.interval(); }
    // What an animation frame repaints: the wave band, and the thread and
    // the trace while they move.
    QRegion movingRegion() const;
    // The waves redraw at most 20 times a second; the thread and trace with them.
    static constexpr int frameInterval = 50;

    // The clickable, accessible controls by accessible name (tests).
    HitArea* control(const QString& name) const;
    PanelSettingsView* settings() const { return settings_; }
    // What assistive tools read in the well that is not a control: the QR
    // code (the well and, inside it, the tile) or the camera picture.
    std::vector<ReadArea*> wellElements() const;

protected:
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void paintMain(QPainter& p, double t, const QRegion& dirty);
    void paintPreview(QPainter& p, const PanelState& s, const QRegion& dirty);
    void relayout();
    static QRectF micTraceBox();
    // What the next frame repaints: what moves, and the well after a new picture.
    QRegion frameRegion();
    static QRectF cardInside();
    // The `shown` device pixels of the picture scaled to `pixels`, as a view
    // of a kept image: valid until the next call.
    QImage scaledPicture(const ImageRef& picture, QSize pixels, const QRect& shown, double dpr);
    void updateAnimation();
    void tellPictureBox();
    double lift(const char* key) const;

    std::shared_ptr<MenuPanelModel> model_;
    const MenuPanelActions actions_;
    PanelSettingsView* settings_ = nullptr;
    std::map<std::string, HitArea*> hits_;
    ReadArea* qrWell_ = nullptr;
    ReadArea* qrTile_ = nullptr;
    ReadArea* preview_ = nullptr;
    bool mainShown_ = true;
    QTimer animation_;
    // New pictures wait for the next frame (or, standing still, their turn).
    bool pictureChanged_ = false;
    QTimer pictureDue_;
    QElapsedTimer sincePicture_;
    bool reduceMotion_ = false;
    std::optional<double> fixedTime_;
    struct {
        ImageRef source;
        QRect shown;
        QImage image;
    } scaled_;
    // What the well's controls show, but for the words, and the card under
    // them, kept per look (see drawLayer).
    struct Layer {
        QString key;
        QImage image;
    };
    Layer pillLayer_, orientationLayer_, cardLayer_;
    // The phone's name as the foot shows it, elided to its room: the words
    // sit over the moving waves and are drawn every frame, the name seldom changes.
    struct {
        QString text;
        QFont font;
        double width = -1;
        QString shown;
    } statusTitle_;
    const QString& elidedTitle(const QString& text, const QFont& font, double width);
    void drawLayer(QPainter& p, Layer& layer, const QString& key, const QRectF& area,
                   const std::function<void(QPainter&)>& draw);
};

}  // namespace mirola
