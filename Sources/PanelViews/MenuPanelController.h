#pragma once
// The menu-bar panel: a frameless popover window of 380 x 560 that hangs
// from the tray icon (or the pointer, or the screen's top-right corner where
// the desktop tells no icon position). Showing it starts the model's timers
// and picture feed; closing stops them and returns to the main page.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <QObject>
#include <QRect>

#include "Sources/AppCore/AppHost.h"
#include "Sources/Panel/MenuPanelModel.h"

class QWidget;

namespace mirola {

class MenuPanelView;

class MenuPanelController final : public QObject {
public:
    static constexpr int width = 380;
    static constexpr int height = 560;

    MenuPanelController(MenuPanelActions actions, std::shared_ptr<MenuPanelModel> model, std::string version = {});
    ~MenuPanelController() override;

    // Shows the panel below `icon` when given, else at the pointer; a shown
    // panel closes instead.
    void toggle(std::optional<QRect> icon);
    void show(std::optional<QRect> icon);
    void close();
    bool isShown() const;

    MenuPanelModel& model() { return *model_; }
    QWidget* window() const;
    MenuPanelView* view() const { return view_; }

    // A press outside the open panel, which holds the pointer while open, so
    // the press reaches nothing else: when the handler takes it (true), the
    // panel closes and the press goes no further.
    using OutsidePress = std::function<bool(Qt::MouseButton, Qt::KeyboardModifiers, QPoint global)>;
    void setOutsidePress(OutsidePress handler);

    // Where the panel goes for an icon (or none), on a screen's available area.
    static QPoint placement(std::optional<QRect> icon, QPoint pointer, QRect available);

private:
    void willShow();
    void didClose();

    const MenuPanelActions actions_;
    std::shared_ptr<MenuPanelModel> model_;
    QWidget* window_ = nullptr;
    MenuPanelView* view_ = nullptr;
};

}  // namespace mirola
