#pragma once
// The setup window's content: the word mark and progress, the card of the
// five steps, and the card with the open step's number, heading, text, the
// optional path through the settings, an illustration and the button row.
// It reads the wizard model and the copy; it writes only the model's open
// step (and, through step 5's button, "I picked it") and acts on the system
// only through the setup actions.
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QRectF>
#include <QTimer>
#include <QWidget>

#include "Sources/Panel/SetupCopy.h"

namespace mirola {

class HitArea;
class ReadArea;

namespace SetupLayout {
inline constexpr QSizeF size{860, 620};
inline constexpr QRectF header{32, 12, 796, 44};
inline constexpr QRectF list{24, 68, 300, 440};
inline constexpr QRectF detail{340, 68, 496, 440};
inline constexpr double padding = 24;
// Row `index` (0 ... 4) of the step list: the rows share the card's height.
QRectF row(int index);
}  // namespace SetupLayout

// Where the detail card's parts go for a copy and step, in window points.
struct SetupDetailPlan {
    QRectF stepLine, heading, body, breadcrumbs, illustration, buttonRow, primary, next;
    std::vector<QRectF> crumbs;  // one capsule per breadcrumb name
    bool compact = false;
};

class SetupView final : public QWidget {
public:
    SetupView(std::shared_ptr<SetupModel> model, SetupActions actions, QWidget* parent = nullptr);
    ~SetupView() override;

    SetupModel& model() { return *model_; }
    // The copy of the open step, as shown.
    SetupCopy openCopy() const;
    SetupDetailPlan plan() const;

    // Animations stand still under reduce motion; a fixed time freezes them (renders, tests).
    void setReduceMotion(bool on);
    void setFixedTime(std::optional<double> t);
    bool animating() const { return animation_.isActive(); }

    // The clickable, accessible controls by accessible name (tests): "Step 3, ...",
    // the primary button by its words, "Next step", the breadcrumb path (read only).
    HitArea* control(const QString& name) const;
    // Every visible control.
    std::vector<HitArea*> controls() const;
    // What assistive tools read of the window, in reading order: every text
    // it shows and every control, as their names (the visible ones).
    std::vector<std::string> reading() const;
    // The open step's heading, as assistive tools find it.
    ReadArea* heading() const { return heading_; }
    // The open step's picture, when it has one to read.
    ReadArea* illustration() const { return illustration_; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void relayout();
    void updateAnimation();
    double time() const;
    void paintHeader(QPainter& p);
    void paintRow(QPainter& p, const SetupStep& step, int index);
    void paintDetail(QPainter& p, const SetupStep& step, const SetupCopy& copy, const SetupDetailPlan& plan, double t);
    void paintIllustration(QPainter& p, const SetupStep& step, const QRectF& area, bool compact, double t);

    std::shared_ptr<SetupModel> model_;
    const SetupActions actions_;
    std::map<std::string, HitArea*> hits_;
    // The texts painted, each read by assistive tools where it is shown.
    ReadArea* wordmark_ = nullptr;
    ReadArea* progress_ = nullptr;
    ReadArea* stepLine_ = nullptr;
    ReadArea* heading_ = nullptr;
    ReadArea* body_ = nullptr;
    ReadArea* illustration_ = nullptr;
    ReadArea* pickers_[2] = {nullptr, nullptr};
    ReadArea* status_ = nullptr;
    QTimer animation_;
    bool reduceMotion_ = false;
    std::optional<double> fixedTime_;
};

}  // namespace mirola
