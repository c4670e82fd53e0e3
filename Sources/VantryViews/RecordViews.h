#pragma once
// The record controls of the Vantry window: the bar's record and stop button
// with its running clock, the line telling how the last take ended, the
// window-modal sheet that asks what to record, and the mark on a tile while a
// take runs. They show a RecordLook and act only through the closures the
// window hands in.
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <QDialog>
#include <QWidget>

#include "Sources/PanelViews/DesignKit.h"
#include "Sources/Vantry/RecordLook.h"
#include "Sources/VantryViews/KeyButton.h"

class QLabel;
class QTimer;

namespace mirola {

// The capsule of the record controls: 13-point semibold text, 16 points of
// padding at each end, 32 points high.
void recordCapsule(QPainter& p, const QRectF& rect, Swatch fill);

class RecordBarButton final : public KeyButton {
public:
    using Date = RecorderState::Date;
    RecordBarButton(std::function<void()> record, std::function<void()> stop, QWidget* parent);
    void set(const RecordLook& look);
    RecordWords::Bar shows() const { return shows_; }
    // The clock as now shown; empty unless a take records.
    QString clockText() const { return clock_; }
    // The wall clock the running clock reads (the system clock by default).
    void setWall(std::function<Date()> wall) { wall_ = std::move(wall); }
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent*) override;

private:
    void tick();
    std::function<void()> record_, stop_;
    std::function<Date()> wall_;
    RecordWords::Bar shows_ = RecordWords::Bar::nothing;
    Date since_{};
    QString clock_;
    QTimer* timer_ = nullptr;
};

class RecordLine final : public QWidget {
public:
    using Reveal = std::function<void(const std::filesystem::path&)>;
    RecordLine(Reveal reveal, QWidget* parent);
    void set(const RecordLook& look, const std::string& shownRoot);
    QString text() const;
    // The file manager button; hidden when the line offers none.
    PaintButton* finderButton() const { return finder_; }

private:
    Reveal reveal_;
    QLabel* text_ = nullptr;
    PaintButton* finder_ = nullptr;
    std::optional<std::filesystem::path> folder_;
};

// Sits on a tile's picture; clicks go through to the picture.
class TileMarkView final : public QWidget {
public:
    explicit TileMarkView(QWidget* parent);
    void set(TileMark mark);
    TileMark mark() const { return mark_; }

protected:
    void paintEvent(QPaintEvent*) override;

private:
    TileMark mark_ = TileMark::none;
};

class RecordSheet final : public QDialog {
public:
    // Whole minutes of recording the disk holds for a choice now.
    using Room = std::function<int64_t(RecordChoice)>;
    RecordSheet(Room room, std::function<void(RecordChoice)> record, std::function<void()> cancel, QWidget* parent);
    RecordChoice choice() const { return choice_; }
    void choose(RecordChoice choice);
    // The choices read as radio buttons, the current one checked; arrow
    // keys move among them and pick, as among radio buttons.
    KeyButton* row(RecordChoice choice) const;
    QLabel* warning() const { return warning_; }
    // "What to record", read as the sheet's heading.
    QLabel* heading() const { return heading_; }
    PaintButton* recordButton() const { return record_; }
    PaintButton* cancelButton() const { return cancel_; }
    // Asks the room again for the current choice.
    void refresh();

    void reject() override;

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void paintEvent(QPaintEvent*) override;
    void showEvent(QShowEvent* event) override;

private:
    void go();
    // From the choice the keyboard is on to the one `by` rows away; false
    // when the keyboard is on no choice.
    bool step(int by);
    Room room_;
    std::function<void(RecordChoice)> recordAction_;
    std::function<void()> cancelAction_;
    RecordChoice choice_ = preselectedChoice;
    std::vector<KeyButton*> rows_;
    QLabel* heading_ = nullptr;
    QLabel* warning_ = nullptr;
    PaintButton* record_ = nullptr;
    PaintButton* cancel_ = nullptr;
};

// Shows the item selected in the desktop's file manager (FileManager1
// ShowItems on the session bus); when no file manager answers, opens the
// folder that holds it with `open`. Returns at once; main thread.
void revealInFileManager(const std::filesystem::path& item);
void revealInFileManager(const std::filesystem::path& item, const QString& busAddress,
                         std::function<bool(std::string_view)> open);

}  // namespace mirola
