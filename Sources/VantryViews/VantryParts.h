#pragma once
// The pieces the Vantry window places: the program view with its drop
// spots, the device tiles with their switches and delay row, the add-device
// tile and the layout row.
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <QImage>
#include <QWidget>

#include "Sources/PanelViews/DesignKit.h"
#include "Sources/VantryViews/KeyButton.h"
#include "Sources/Vantry/VantryLook.h"
#include "CameraCore/Takes/RecordOrders.h"
#include "Sources/Vantry/VantryModel.h"

class QLabel;
class QMenu;
class QSlider;
class QToolButton;

namespace mirola {

class VantryView;
class TileMarkView;
struct RecordLook;

// Starts a drag of a device id as plain text with a lime name label.
void dragDevice(QWidget* source, const std::string& id, const std::string& name);

class PreviewSpotView final : public QWidget {
public:
    PreviewSpotView(VantryView& view, QWidget* parent);
    void set(const PreviewSpot& spot, bool hasBigSpot, std::vector<std::string> known);
    const PreviewSpot& spot() const { return spot_; }
    bool targeted() const { return targeted_; }
    // The drop rule on plain-text items; true when accepted.
    bool drop(const QString& text);
    // The spot's moves as a menu at the spot, as its keys open it; none when it has none.
    QMenu* openMenu();

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    void paintEvent(QPaintEvent*) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragLeaveEvent(QDragLeaveEvent* event) override;
    void dropEvent(QDropEvent* event) override;

private:
    VantryView& view_;
    PreviewSpot spot_;
    std::vector<std::string> known_;
    bool hasBigSpot_ = false;
    bool targeted_ = false;
    FocusRing ring_;
    QPoint pressAt_;
};

class VantryProgramView final : public QWidget {
public:
    VantryProgramView(VantryView& view, QWidget* parent);
    void refresh();
    // The 16:9 picture area inside the view.
    QRectF pictureRect() const;
    std::vector<PreviewSpotView*> spots() const { return views_; }

protected:
    void paintEvent(QPaintEvent*) override;
    void resizeEvent(QResizeEvent*) override;

private:
    void place();
    VantryView& view_;
    std::vector<PreviewSpot> spots_;
    std::vector<PreviewSpotView*> views_;
    QImage label_;  // the program's label, drawn once per pixel ratio
};

class VantryTileView final : public QWidget {
public:
    VantryTileView(VantryView& view, QWidget* parent);
    void set(const VantryDevice& device, int key, bool onProgram);
    const VantryDevice& device() const { return device_; }
    QSlider* delaySlider() const { return slider_; }
    // The Auto pill, the slider and the value, dimmed and disabled as one while the mic is off.
    QWidget* delayRow() const { return delayRow_; }
    PaintButton* cameraSwitch() const { return camera_; }
    PaintButton* micSwitch() const { return mic_; }
    PaintButton* picture() const { return picture_; }
    void setMark(TileMark mark);
    TileMarkView* markView() const { return mark_; }
    // Its controls in reading order, shown or not.
    std::vector<QWidget*> controls() const;

protected:
    void paintEvent(QPaintEvent*) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;

private:
    void paintPicture(QPainter& p, const QRectF& r);
    VantryView& view_;
    VantryDevice device_;
    int key_ = 0;
    bool onProgram_ = false;
    PaintButton* picture_ = nullptr;
    PaintButton* camera_ = nullptr;
    PaintButton* mic_ = nullptr;
    QWidget* delayRow_ = nullptr;
    PaintButton* autoPill_ = nullptr;
    QSlider* slider_ = nullptr;
    QLabel* delayText_ = nullptr;
    QToolButton* cameras_ = nullptr;
    QLabel* line_ = nullptr;
    TileMarkView* mark_ = nullptr;
    QPoint pressAt_;
};

class AddDeviceTile final : public QWidget {
public:
    explicit AddDeviceTile(QWidget* parent);
    void set(const std::string& code, const std::string& invite);

protected:
    void paintEvent(QPaintEvent*) override;

private:
    std::string code_, invite_;
};

// The device tiles in a row, in the model's order, and the add-device tile.
class VantryTileRow final : public QWidget {
public:
    VantryTileRow(VantryView& view, QWidget* parent);
    void refresh();
    void refreshMarks(const RecordLook& look);
    std::vector<VantryTileView*> tiles() const;
    AddDeviceTile* addTile() const { return add_; }

private:
    VantryView& view_;
    std::map<std::string, VantryTileView*> byId_;
    AddDeviceTile* add_ = nullptr;
};

class VantryLayoutRow final : public QWidget {
public:
    VantryLayoutRow(VantryView& view, QWidget* parent);
    void refresh();
    PaintButton* layoutButton(LayoutKind kind) const { return layouts_.at(static_cast<size_t>(kind)); }
    PaintButton* autoButton() const { return auto_; }
    PaintButton* cornerButton(Corner corner) const { return corners_.at(static_cast<size_t>(corner)); }
    // Its controls in reading order, shown or not.
    std::vector<QWidget*> controls() const;

private:
    VantryView& view_;
    std::vector<PaintButton*> layouts_;
    PaintButton* auto_ = nullptr;
    QLabel* cornerLabel_ = nullptr;
    std::vector<PaintButton*> corners_;
};

}  // namespace mirola
