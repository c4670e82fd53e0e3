#pragma once
// The panel's root view: the main page (header, preview card with the
// microphone row, the pairing-code or multi-camera row, the phone status)
// or the settings page, over the wave backdrop. It reads the model and acts
// only through the panel actions.
#include <functional>
#include <memory>
#include <vector>

#include <QRectF>
#include <QWidget>

#include "Sources/AppCore/AppHost.h"
#include "Sources/Panel/MenuPanelModel.h"

namespace mirola {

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
}  // namespace PanelLayout

class MenuPanelView final : public QWidget {
public:
    MenuPanelView(std::shared_ptr<MenuPanelModel> model, MenuPanelActions actions, QWidget* parent = nullptr);

    // The orientation choice: held against the picture's shape, then asked of the phone.
    void chooseOrientation(CameraOrientation orientation);

    // The lower row shown under the card (for tests).
    enum class LowerRow { none, pairingCode, vantry };
    static LowerRow lowerRow(const PanelState& state);

protected:
    void paintEvent(QPaintEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    void paintMain(QPainter& p);

    std::shared_ptr<MenuPanelModel> model_;
    const MenuPanelActions actions_;
};

}  // namespace mirola
