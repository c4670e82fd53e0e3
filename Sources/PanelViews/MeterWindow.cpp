/*
 * Shows the live microphone level in a fixed-size window that is built on first use and then kept,
 * while the view inside it is dropped and made again. The view copies the controller's model into
 * three labels on each reported change, and the waves fetch the level for themselves through a
 * callback. show() makes whatever is absent and then starts the meter. Closing stops the meter at
 * once and leaves dropping the view to work handed to AppPresence, which checks that this object
 * still exists and that the window is still hidden.
 */
#include "Sources/PanelViews/MeterWindow.h"

#include <QLabel>
#include <QPainter>
#include <QRadialGradient>
#include <QVBoxLayout>

#include "Sources/PanelViews/AppPresence.h"
#include "Sources/PanelViews/DesignKit.h"
#include "Sources/PanelViews/KeptWindow.h"
#include "Sources/PanelViews/VoiceWavesView.h"

namespace mirola {

namespace {
QString q(const std::string& s) { return QString::fromStdString(s); }

// The swatch is resolved once, as the label is made, and the label keeps that colour until its
// palette is set again.
QLabel* label(QWidget* parent, double points, QFont::Weight weight, Swatch colour) {
    auto* l = new QLabel(parent);
    l->setFont(Kit::font(points, weight));
    QPalette palette = l->palette();
    palette.setColor(QPalette::WindowText, colour.resolve());
    l->setPalette(palette);
    return l;
}

constexpr int sideInset = 24;
}  // namespace

MeterView::MeterView(std::shared_ptr<MeterController> meter, QWidget* parent) : QWidget(parent), meter_(std::move(meter)) {
    setFixedSize(MeterLook::width, MeterLook::height);
    // Qt no longer clears the background before painting, so paintEvent must cover the whole
    // rectangle itself.
    setAttribute(Qt::WA_OpaquePaintEvent);

    // Behind the texts, along the bottom: the waves, 190 high.
    std::weak_ptr<MeterController> weak = meter_;
    // The callback holds the controller weakly and reads 0 once it is gone. Made before the
    // labels, the waves stay below them, since Qt stacks later siblings on top.
    waves_ = new VoiceWavesView(
        [weak] {
            auto m = weak.lock();
            return m ? m->model().level : 0.0;
        },
        this);
    waves_->setGeometry(0, MeterLook::height - 190, MeterLook::width, 190);
    waves_->setAccessibleName({});

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(sideInset, 16, sideInset, 0);
    column->setSpacing(16);
    auto* top = new QVBoxLayout;
    top->setSpacing(4);
    QLabel* input = label(this, 13, QFont::DemiBold, Theme::muted);
    input->setText(MeterLook::inputLabel);
    top->addWidget(input);
    device_ = label(this, 20, QFont::DemiBold, Theme::paper);
    // The window's one stop for the keyboard, which it takes as the window
    // opens, so a screen reader says which input the meter listens to (not
    // the readout, which changes ten times a second).
    device_->setFocusPolicy(Qt::TabFocus);
    device_->setAccessibleDescription(MeterLook::inputLabel);
    top->addWidget(device_);
    column->addLayout(top);
    auto* middle = new QVBoxLayout;
    middle->setSpacing(4);
    readout_ = label(this, 15, QFont::Medium, Theme::paper);
    hint_ = label(this, 13, QFont::Medium, Theme::muted);
    middle->addWidget(readout_);
    middle->addWidget(hint_);
    column->addLayout(middle);
    // The stretch takes the spare height, so both groups of text stay at the top.
    column->addStretch(1);

    // The observer captures this, so the destructor must hand the token back. The refresh after it
    // fills the labels now instead of at the first change.
    token_ = meter_->changes().add([this] { refresh(); });
    refresh();
}

MeterView::~MeterView() { meter_->changes().remove(token_); }

QString MeterView::deviceText() const { return device_->text(); }
QString MeterView::readoutText() const { return readout_->text(); }
QString MeterView::hintText() const { return hint_->text(); }
QWidget* MeterView::deviceLine() const { return device_; }

void MeterView::refresh() {
    const MeterModel& m = meter_->model();
    const QString device = q(m.device);
    // One line, shortened in the middle so both ends of a long name show.
    device_->setText(device_->fontMetrics().elidedText(device, Qt::ElideMiddle, MeterLook::width - 2 * sideInset));
    // The shown text may be cut to 520 - 2 * 24 = 472; the accessible name stays whole.
    device_->setAccessibleName(device);
    readout_->setText(q(m.readout));
    hint_->setText(q(m.hint));
}

void MeterView::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF all = rect();
    p.fillRect(all, Theme::ground.resolve());
    // A lilac glow rising from the bottom edge, 200 high.
    p.save();
    // From here one unit is 260 across and 200 high, with the origin in the middle of the bottom
    // edge. The radius of 0.72 becomes an ellipse that fades out 187 to each side and 144 up.
    p.translate(all.center().x(), all.bottom());
    p.scale(all.width() / 2, 200);
    QRadialGradient glow(QPointF(0, 0), 0.72);
    glow.setColorAt(0, Theme::lilac.resolve(0.14));
    glow.setColorAt(1, Theme::lilac.resolve(0));
    p.fillRect(QRectF(-1, -1, 2, 1), glow);
    p.restore();
}

MeterWindow::MeterWindow(std::shared_ptr<MeterController> meter, std::function<void()> closed)
    : meter_(std::move(meter)), closed_(std::move(closed)) {}

MeterWindow::~MeterWindow() { delete window_; }

MeterView* MeterWindow::view() const {
    return window_ ? static_cast<MeterView*>(static_cast<KeptWindow*>(window_)->content()) : nullptr;
}

void MeterWindow::show() {
    auto* window = static_cast<KeptWindow*>(window_);
    if (!window) {
        window = new KeptWindow(MeterLook::title, [this] { windowWillClose(); }, KeptWindow::Frame::closeOnly);
        window->setContent(new MeterView(meter_));
        window->fit({{MeterLook::width, MeterLook::height}, {}, true});
        window_ = window;
    } else if (!window->content()) {
        // Reopened after the close work ran, the window needs a new view; reopened before that, it
        // still has the old one and keeps it.
        window->setContent(new MeterView(meter_));
    }
    AppPresence::shared().becomeRegular();
    window->bringForward();
    meter_->start();
}

void MeterWindow::windowWillClose() {
    // The meter stops here and not in the posted work, which may run after show() has started it
    // again.
    meter_->stop();
    // When this object is destroyed alive_ goes with it, so the posted work finds the handle
    // expired and returns before it touches a member.
    std::weak_ptr<bool> alive = alive_;
    AppPresence::shared().windowClosed([this, alive] {
        if (alive.expired()) return;
        // Unless it was shown again meanwhile, the content goes, and the waves with it.
        if (window_ && !window_->isVisible()) static_cast<KeptWindow*>(window_)->dropContent();
        if (closed_) closed_();
    });
}

}  // namespace mirola
