#pragma once
// The Vantry window: the program picture with its drop spots, one tile per
// device, the layout row and the hint. It keeps no state of its own beyond
// what it shows; every click is an edit of the model's control followed by
// apply() and syncAuto().
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QPointer>
#include <QWidget>

#include "Sources/Panel/TourWords.h"
#include "Sources/Vantry/VantryLook.h"
#include "Sources/Vantry/VantryModel.h"
#include "Sources/VantryViews/RecordViews.h"

class QHBoxLayout;
class QLabel;
class QScrollArea;

namespace mirola {

class Defaults;
class VantryProgramView;
class VantryTileRow;
class VantryLayoutRow;
class TipOverlay;

// The take recorder as the window uses it: its snapshot and what the bar
// and the sheet do with it. `of` wires the app's recorder.
struct VantryRecordSide {
    std::function<RecordLook()> look;
    std::function<int64_t(RecordChoice)> room;
    std::function<void(RecordChoice)> start;
    std::function<void()> stop;
    Observers* observers = nullptr;  // told when the look changes
    std::shared_ptr<void> keep;      // keeps `observers` alive while the window is
    std::string shownRoot;           // the takes folder as the desktop names it
    RecordLine::Reveal reveal;       // the desktop's file manager when none

    static VantryRecordSide of(const std::shared_ptr<VantryRecorder>& recorder);
};

class VantryView final : public QWidget {
public:
    // `defaults` keeps whether the tips opened by themselves; the standard store when none.
    explicit VantryView(std::shared_ptr<VantryModel> model, VantryRecordSide record = {}, Defaults* defaults = nullptr,
                        QWidget* parent = nullptr);
    ~VantryView() override;

    VantryModel& model() { return *model_; }
    // Re-reads the model; runs on every published change.
    void refresh();
    // The edits of the window, each followed by apply() and syncAuto().
    void edit(const std::function<void(VantryControl&)>& change);
    void key(WindowKey key);

    std::optional<int> tip() const { return tip_; }
    // Shows that step (none: puts the card away). A card that shows takes
    // the keyboard; put away, it hands it back to where it was before.
    void setTip(std::optional<int> tip);
    void evaluateTips();
    const std::vector<VantryStep>& steps() const { return steps_; }
    // The region each tip points at, in this view's coordinates; empty when
    // that region is not shown.
    QRect tipTarget(VantryStepID id) const;
    // Scrolls the page so that the region a tip points at is in sight.
    void revealTip(VantryStepID id);
    // The bar's "?" button, and the tips card while a step shows.
    QWidget* tipsButton() const { return tipsButton_; }
    QWidget* tipCard() const;

    VantryProgramView* programView() const { return program_; }
    VantryTileRow* tileRow() const { return tiles_; }
    QScrollArea* tileScroller() const { return scroller_; }
    VantryLayoutRow* layoutRow() const { return layoutRow_; }
    QLabel* hintLabel() const { return hint_; }

    // The record controls. The look is the recorder's, or the preview when
    // one is set.
    RecordLook recordLook() const;
    void setPreview(std::optional<RecordLook> look);
    void refreshRecord();
    RecordBarButton* recordButton() const { return recordButton_; }
    RecordLine* recordLine() const { return line_; }
    // The record sheet while it is open.
    RecordSheet* sheet() const { return sheet_; }
    // What holds the window's parts, scrolling them where the window is
    // smaller than they can be.
    QScrollArea* page() const { return page_; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    friend class TipOverlay;
    // `byKey`: a key (Escape, Return) moved the card on or away.
    void showTip(std::optional<int> tip, bool byKey);
    void nextTip(bool byKey);
    void pictures();
    void openSheet();
    void orderTabs();
    void closeSheet();
    QWidget* tipWidget(VantryStepID id) const;
    std::shared_ptr<VantryModel> model_;
    VantryRecordSide record_;
    Defaults* defaults_;
    QScrollArea* page_ = nullptr;
    QWidget* body_ = nullptr;
    VantryProgramView* program_ = nullptr;
    VantryTileRow* tiles_ = nullptr;
    QScrollArea* scroller_ = nullptr;
    VantryLayoutRow* layoutRow_ = nullptr;
    QLabel* hint_ = nullptr;
    QLabel* pill_ = nullptr;
    QWidget* tipsButton_ = nullptr;
    RecordBarButton* recordButton_ = nullptr;
    RecordLine* line_ = nullptr;
    RecordSheet* sheet_ = nullptr;
    std::optional<RecordLook> preview_;
    bool busyRecording_ = false;
    QWidget* layoutArea_ = nullptr;
    TipOverlay* overlay_ = nullptr;
    std::vector<VantryStep> steps_;
    std::optional<int> tip_;
    // Where the keyboard was when the card took it.
    QPointer<QWidget> tipsFrom_;
    int liveCameras_ = 0;
    std::vector<std::pair<Observers*, Observers::Token>> watching_;
    // Held weakly: a new control may be made where a gone one was.
    std::vector<QPointer<QWidget>> tabOrder_;
};

// Owns the window for the life of the process; closing only hides it.
class VantryWindowController {
public:
    explicit VantryWindowController(std::shared_ptr<VantryModel> model, VantryRecordSide record = {});
    ~VantryWindowController();
    // In front without taking the keyboard (activity rose while closed).
    void popUp();
    // In front and key.
    void show();
    QWidget* window() const { return window_; }
    VantryView* view() const { return view_; }

private:
    void build();
    void opened();

    std::shared_ptr<VantryModel> model_;
    VantryRecordSide record_;
    QWidget* window_ = nullptr;
    VantryView* view_ = nullptr;
};

}  // namespace mirola
