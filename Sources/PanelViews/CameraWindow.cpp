/*
 * Shows the camera model's picture in a card over a waving strip, with a status capsule, and runs
 * the model while the window is open. The view keeps no copy of the model's state: each paint
 * reads it afresh, and two child widgets speak for it to assistive tools. Two observer lists drive
 * it, one for status changes, which refresh the spoken texts and repaint everything, and one for
 * new pictures, which repaint the picture area. The controller builds the window at the first
 * show, starts the model before bringing it forward and stops it as the window closes.
 */
#include "Sources/PanelViews/CameraWindow.h"

#include <QPainter>

#include "Sources/PanelViews/AppPresence.h"
#include "Sources/PanelViews/DesignKit.h"
#include "Sources/PanelViews/HitArea.h"
#include "Sources/PanelViews/KeptWindow.h"
#include "Sources/PanelViews/Marks.h"

namespace mirola {

namespace {
QString q(const std::string& s) { return QString::fromStdString(s); }

// place() and paintEvent() both build the capsule's rectangle from these, so the spoken element
// stays over the drawn one; change the two together.
constexpr double capsuleHeight = 32;
constexpr double capsuleInset = 12;

QFont capsuleFont() { return Kit::font(13, QFont::DemiBold); }

// The capsule's width for its words.
double capsuleWidth(const QString& status, const QString& size) {
    QFontMetricsF m(capsuleFont());
    // Left padding, dot, gap, words, right padding: a status 60 wide gives 108, and a size text 70
    // wide adds 8 + 70 for 186.
    double w = 16 + 8 + 8 + m.horizontalAdvance(status) + 16;
    if (!size.isEmpty()) w += 8 + m.horizontalAdvance(size);
    return w;
}
}  // namespace

CameraWindowView::CameraWindowView(std::shared_ptr<CameraWindowModel> model, QWidget* parent)
    : QWidget(parent), model_(std::move(model)), reduceMotion_(reduceMotionWanted()) {
    setMinimumSize(CameraWindowLook::minWidth, CameraWindowLook::minHeight);
    // Qt no longer clears the widget before a paint, so paintEvent() has to cover every pixel
    // itself.
    setAttribute(Qt::WA_OpaquePaintEvent);
    picture_ = new QWidget(this);
    // It lies over the drawn picture, so the mouse has to reach the view beneath.
    picture_->setAttribute(Qt::WA_TransparentForMouseEvents);
    picture_->setAccessibleName(CameraWindowLook::pictureLabel);
    // The window's one stop for the keyboard, which it takes as the window
    // opens, so a screen reader says what the window shows.
    capsule_ = new ReadArea(this, QAccessible::StaticText);
    capsule_->setFocusPolicy(Qt::TabFocus);
    // The callbacks hold a bare this, so each token is kept beside its list for the destructor to
    // remove.
    watching_.push_back({&model_->changes(), model_->changes().add([this] { changed(); })});
    // A new picture repaints only the picture area.
    watching_.push_back({&model_->pictureChanges(), model_->pictureChanges().add([this] {
                             update(pictureArea().toAlignedRect());
                         })});
    // Only the band below the card moves; the picture is not redrawn for it.
    connect(&waves_, &QTimer::timeout, this, [this] { update(0, height() - 64, width(), 64); });
    // Sets the first texts and geometry without waiting for a notice; both children must exist by
    // now.
    changed();
}

void CameraWindowView::showEvent(QShowEvent* e) {
    QWidget::showEvent(e);
    // 50 ms is about 20 repaints of the band a second, none under reduced motion or a fixed time.
    if (!reduceMotion_ && !fixedTime_) waves_.start(50);
}

void CameraWindowView::hideEvent(QHideEvent* e) {
    QWidget::hideEvent(e);
    waves_.stop();
}

CameraWindowView::~CameraWindowView() {
    // The model is shared and may outlive the view, and a callback left behind would run on a
    // destroyed one. model_ is still held while this body runs, so the lists are there.
    for (auto& [observers, token] : watching_) observers->remove(token);
}

void CameraWindowView::setFixedTime(std::optional<double> t) {
    fixedTime_ = t;
    // Passing nullopt later does not restart the timer; the next showEvent() does.
    if (t) waves_.stop();
    update();
}

QString CameraWindowView::statusText() const {
    QString text = q(CameraWindowModel::statusText(model_->live(), model_->fps(), model_->connected()));
    if (model_->resolution()) text += " " + q(*model_->resolution());
    return text;
}

// A view of 1000 x 640 gives a card of 968 x 576 at (16, 8) and an area of 952 x 560 at (24, 16).
QRectF CameraWindowView::pictureArea() const {
    // The card: 8 from the top, 16 from the sides, 56 from the bottom; the area 8 inside it.
    return QRectF(rect()).adjusted(16, 8, -16, -56).adjusted(8, 8, -8, -8);
}

QRectF CameraWindowView::pictureRect() const {
    const ImageRef& image = model_->picture();
    const QRectF area = pictureArea();
    // No picture, a zero side or no room gives an empty rect, which also keeps the divisions below
    // off zero.
    if (!image || image->width() <= 0 || image->height() <= 0 || area.isEmpty()) return {};
    // Aspect fit, letterboxed.
    const double scale = std::min(area.width() / double(image->width()), area.height() / double(image->height()));
    // A 1920 x 1080 picture in a 952 x 560 area is bound by its width: 952 x 535.5, with 12.25
    // free above and below. Small pictures are scaled up likewise.
    const QSizeF size(double(image->width()) * scale, double(image->height()) * scale);
    return QRectF(area.center().x() - size.width() / 2, area.center().y() - size.height() / 2, size.width(), size.height());
}

void CameraWindowView::changed() {
    const bool live = model_->live();
    picture_->setVisible(live);
    const QString status = q(CameraWindowModel::statusText(live, model_->fps(), model_->connected()));
    const QString size = model_->resolution() ? q(*model_->resolution()) : QString();
    // The rate, which moves every second, is no part of the name: a screen
    // reader would say the whole line again at each move.
    const QString steady = q(CameraWindowModel::statusText(live, std::nullopt, model_->connected()));
    capsule_->setAccessibleName(size.isEmpty() ? steady : steady + ", " + size);
    // Without a rate the two texts are equal, and the description stays empty rather than repeat
    // the name.
    capsule_->setAccessibleDescription(status == steady ? QString() : status);
    // The capsule's width follows its words, so new words need a new geometry.
    place();
    update();
}

void CameraWindowView::resizeEvent(QResizeEvent*) { place(); }

// The accessible stand-ins over the picture area and the capsule.
void CameraWindowView::place() {
    const QRectF area = pictureArea();
    picture_->setGeometry(area.toAlignedRect());
    const QString status = q(CameraWindowModel::statusText(model_->live(), model_->fps(), model_->connected()));
    const QString size = model_->resolution() ? q(*model_->resolution()) : QString();
    capsule_->setGeometry(QRectF(area.left() + capsuleInset, area.bottom() - capsuleInset - capsuleHeight,
                                 capsuleWidth(status, size), capsuleHeight)
                              .toAlignedRect());
}

void CameraWindowView::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF all = rect();
    Waves::backdrop(p, all, WaveStyle::strip, 520, 200, 0, fixedTime_ ? *fixedTime_ : animationTime(), reduceMotion_);
    // The same margins as the card in pictureArea(), which insets them by 8 more.
    const QRectF card = all.adjusted(16, 8, -16, -56);
    Kit::tideCard(p, card, 24, Theme::card, true);

    const QRectF area = pictureArea();
    const QPainterPath well = Kit::roundedRect(area, 16);
    p.fillPath(well, Theme::slate.resolve());
    const bool live = model_->live();
    if (live) {
        const QRectF at = pictureRect();
        if (!at.isEmpty()) {
            p.save();
            // A letterboxed picture gets rounded corners of its own, and one that fills the area
            // still stays inside the well.
            p.setClipPath(Kit::roundedRect(at, 16).intersected(well));
            p.setRenderHint(QPainter::SmoothPixmapTransform);
            p.drawImage(at, Kit::wrap(model_->picture()));
            p.restore();
        }
    } else {
        NoPicture::draw(p, area, model_->connected(), 40, 20);
    }

    // The status capsule at the area's bottom-leading corner.
    const QString status = q(CameraWindowModel::statusText(live, model_->fps(), model_->connected()));
    const QString size = model_->resolution() ? q(*model_->resolution()) : QString();
    const QRectF capsule(area.left() + capsuleInset, area.bottom() - capsuleInset - capsuleHeight,
                         capsuleWidth(status, size), capsuleHeight);
    p.setPen(Qt::NoPen);
    p.setBrush(Theme::ground.resolve(0.78));
    p.drawRoundedRect(capsule, capsuleHeight / 2, capsuleHeight / 2);
    p.setBrush((live ? Theme::lime : Theme::muted).resolve());
    p.drawEllipse(QRectF(capsule.left() + 16, capsule.center().y() - 4, 8, 8));
    const QFont font = capsuleFont();
    QFontMetricsF m(font);
    p.setFont(font);
    double x = capsule.left() + 16 + 8 + 8;
    p.setPen(Theme::paper.resolve());
    p.drawText(QRectF(x, capsule.top(), m.horizontalAdvance(status) + 1, capsuleHeight), Qt::AlignLeft | Qt::AlignVCenter,
               status);
    if (!size.isEmpty()) {
        x += m.horizontalAdvance(status) + 8;
        p.setPen(Theme::muted.resolve());
        p.drawText(QRectF(x, capsule.top(), m.horizontalAdvance(size) + 1, capsuleHeight), Qt::AlignLeft | Qt::AlignVCenter,
                   size);
    }
}

PreviewController::PreviewController(std::shared_ptr<CameraWindowModel> model, std::function<void()> closed)
    : model_(std::move(model)), closed_(std::move(closed)) {}

PreviewController::~PreviewController() { delete window_; }

void PreviewController::build() {
    if (window_) return;
    auto* window = new KeptWindow(CameraWindowLook::title, [this] { windowWillClose(); });
    view_ = new CameraWindowView(model_);
    window->setContent(view_);
    // The window keeps the minimum, lowered on a small screen, and the
    // picture follows it down rather than scroll.
    view_->setMinimumSize(0, 0);
    window->fit({{CameraWindowLook::width, CameraWindowLook::height},
                 {CameraWindowLook::minWidth, CameraWindowLook::minHeight}});
    window_ = window;
}

void PreviewController::show() {
    build();
    AppPresence::shared().becomeRegular();
    // Running first, so the status the keyboard finds is the current one.
    model_->start();
    // build() stores nothing but a KeptWindow in window_, which is what makes this cast hold.
    static_cast<KeptWindow*>(window_)->bringForward();
}

void PreviewController::windowWillClose() {
    // The window itself is kept, so a later show() finds it built and starts the model again.
    model_->stop();
    AppPresence::shared().windowClosed(closed_);
}

}  // namespace mirola
