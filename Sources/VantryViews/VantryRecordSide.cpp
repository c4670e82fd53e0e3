/*
 * Wraps a recorder in the callbacks, observer list and folder text through which the window shows
 * and drives recording.
 */
#include "Sources/Vantry/VantryRecorder.h"
#include "Sources/VantryViews/VantryWindow.h"

namespace mirola {

VantryRecordSide VantryRecordSide::of(const std::shared_ptr<VantryRecorder>& recorder) {
    VantryRecordSide side;
    if (!recorder) return side;
    // The callbacks hold the recorder weakly, so once it is gone they yield a blank look, zero
    // minutes or nothing.
    std::weak_ptr<VantryRecorder> weak = recorder;
    side.look = [weak] {
        auto r = weak.lock();
        return r ? RecordLook::of(*r) : RecordLook{};
    };
    side.room = [weak](RecordChoice choice) {
        auto r = weak.lock();
        return r ? r->roomMinutes(choice) : int64_t(0);
    };
    side.start = [weak](RecordChoice choice) {
        if (auto r = weak.lock()) r->start(choice);
    };
    side.stop = [weak] {
        if (auto r = weak.lock()) r->stop();
    };
    // Points into the recorder, which must outlive VantryView's destructor, where the token is
    // removed.
    side.observers = &recorder->observers;
    side.keep = recorder;
    side.shownRoot = takesRootShown(recorder->folder().root());
    return side;
}

}  // namespace mirola
