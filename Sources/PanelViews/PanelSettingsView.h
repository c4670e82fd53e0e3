#pragma once
// The panel's settings page: a header with Back and the title, and a
// scrolling list of six titled cards of rows, all drawn from the model's
// state and details; every change goes through the panel actions.
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QWidget>

#include "Sources/AppCore/AppHost.h"
#include "Sources/Panel/MenuPanelModel.h"
#include "Sources/Panel/PanelSettingsRows.h"

class QScrollArea;

namespace mirola {

class HitArea;
class ReadArea;

class PanelSettingsView final : public QWidget {
public:
    static constexpr std::string_view siteKey = "siteHost";
    static constexpr std::string_view defaultSite = "mirola.app";

    PanelSettingsView(std::shared_ptr<MenuPanelModel> model, MenuPanelActions actions, std::string version,
                      QWidget* parent);

    void setReduceMotion(bool on) { reduceMotion_ = on; }
    void setFixedTime(std::optional<double> t) { fixedTime_ = t; }
    HitArea* control(const QString& name) const;
    // The headings assistive tools find: the page's title, then each card's.
    std::vector<ReadArea*> headings() const;
    // The list's own widget, taller than the page (renders).
    QWidget* list() const;
    // The inputs menu: one checkable item per input, a pick selects it; it
    // opens at the pointer, or under `row` when the pointer is not on it.
    void showInputs(QWidget* row = nullptr);
    // The web page behind a link of the About row.
    static std::string siteURL(std::string_view path);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void rebuild();
    void run(const SettingsRow& row);

    std::shared_ptr<MenuPanelModel> model_;
    const MenuPanelActions actions_;
    const std::string version_;
    QScrollArea* scroll_ = nullptr;
    QWidget* content_ = nullptr;
    HitArea* back_ = nullptr;
    ReadArea* title_ = nullptr;
    bool reduceMotion_ = false;
    std::optional<double> fixedTime_;
};

}  // namespace mirola
