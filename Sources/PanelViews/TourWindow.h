#pragma once
// The tour: four cards that walk a new user through Mirola, in a small
// fixed window over the pool backdrop. Every show starts at the first card;
// every close marks the tour seen.
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <QTimer>
#include <QWidget>

#include "Sources/Panel/TourModel.h"

namespace mirola {

class Defaults;
class HitArea;
class ReadArea;

namespace TourLook {
inline constexpr int width = 560, height = 520;
inline constexpr const char* seenKey = "tourSeen";
}  // namespace TourLook

class TourView final : public QWidget {
public:
    TourView(TourModel& model, std::function<void()> finish, QWidget* parent = nullptr);
    ~TourView() override;

    // The button or element with this accessible name, when shown.
    HitArea* control(const QString& name) const;
    // The card's box and the buttons' boxes as laid out now.
    QRectF cardRect() const { return card_; }
    QString dotsLabel() const;
    // The card's title, a heading for assistive tools.
    ReadArea* title() const { return title_; }
    void setFixedTime(std::optional<double> t);

protected:
    void paintEvent(QPaintEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void relayout();
    void primary();

    TourModel& model_;
    std::function<void()> finish_;
    std::map<std::string, HitArea*> hits_;
    QWidget* cardElement_;
    QWidget* dots_;
    ReadArea* title_;
    QRectF card_, skip_, back_, next_;
    double titleHeight_ = 0, bodyHeight_ = 0;
    std::optional<double> fixedTime_;
    bool reduceMotion_;
    QTimer waves_;
    Observers::Token token_;
};

class TourWindowController {
public:
    // `defaults` keeps "tourSeen" (the standard store when none); `closed`
    // runs on a later turn of the event loop after the window closed, once
    // the app's presence has settled.
    explicit TourWindowController(std::function<void()> closed = {}, Defaults* defaults = nullptr);
    ~TourWindowController();

    // From the first card, in front and key; any number of times.
    void show();
    QWidget* window() const { return window_; }
    TourView* view() const { return view_; }
    TourModel& model() { return model_; }

private:
    void build();
    void windowWillClose();

    TourModel model_;
    std::function<void()> closed_;
    Defaults& defaults_;
    QWidget* window_ = nullptr;
    TourView* view_ = nullptr;
};

}  // namespace mirola
