/*
 * Answers remote requests with JSON, either the present state or the outcome of an action.
 * answer() hands each request to the main queue and sets a timer that replies with a failure if
 * the main queue takes too long. On the main queue answerNow() takes a snapshot with state(), lets
 * RemoteDecision judge the action against it, performs it on the model or recorder and replies
 * with a fresh snapshot. Model and recorder are held weakly, so a reply is still made when they
 * are gone.
 */
#include "Sources/Vantry/RemoteDesk.h"

#include <mutex>

#include "Platform/Dispatch/SerialQueue.h"
#include "Platform/Log/Log.h"
#include "Sources/Vantry/VantryModel.h"
#include "Sources/Vantry/VantryRecorder.h"

namespace mirola {

namespace {

// One request in flight: the main thread's answer and the give-up timer race
// to claim it; only the winner answers, and only a main-thread winner acts.
struct PendingAsk {
    std::mutex lock;
    bool claimed = false;
    std::function<void(std::string)> done;
    std::shared_ptr<TimerSource> giveUp;

    // Test and set happen under one lock; otherwise both sides could see false and done would be
    // called twice.
    bool claim() {
        std::lock_guard g(lock);
        if (claimed) return false;
        claimed = true;
        return true;
    }
};

}  // namespace

std::shared_ptr<RemoteDesk> RemoteDesk::create(Setup setup) {
    // A queue of its own, so the give-up timer can fire while the main queue is stuck.
    if (!setup.waiting) setup.waiting = SerialQueue::create("orvanex.remote");
    return std::make_shared<RemoteDesk>(Pass{}, std::move(setup));
}

RemoteDesk::RemoteDesk(Pass, Setup setup) : setup_(std::move(setup)) {}

void RemoteDesk::answer(std::string route, std::string query, std::function<void(std::string)> done) {
    auto pending = std::make_shared<PendingAsk>();
    pending->done = std::move(done);
    // The ask owns the timer, so a strong reference in the timer's block would form a circle and
    // the ask would never be freed.
    std::weak_ptr<PendingAsk> weakPending = pending;
    pending->giveUp = setup_.waiting->makeTimer([weakPending] {
        auto p = weakPending.lock();
        if (!p || !p->claim()) return;
        p->done(RemoteState::failed(RemoteWords::computerNotReachable).json());
    });
    pending->giveUp->schedule(setup_.wait);
    // The main block holds the ask until it runs, so the timer finds it too.
    setup_.main->async([weakSelf = weak_from_this(), pending, route = std::move(route),
                        query = std::move(query)] {
        // Claimed before anything is done: the remote has already been told that a late request
        // failed, so a cut or a recording must not follow afterwards.
        if (!pending->claim()) {
            log::info("Mirola remote: a request came too late to the main thread; not acted on");
            return;
        }
        // If the timer's block has already begun, cancelling comes too late, but its claim() fails
        // and it leaves without answering.
        pending->giveUp->cancel();
        auto self = weakSelf.lock();
        std::string text = self ? self->answerNow(route, query)
                                : RemoteState::failed(RemoteWords::computerNotReachable).json();
        pending->done(std::move(text));
    });
}

RemoteState RemoteDesk::state() const {
    RemoteState s;
    s.host = "mac";
    s.name = setup_.computerName ? setup_.computerName() : std::string();
    if (s.name.empty()) s.name = "Mac";
    auto model = vantry_.lock();
    // Without a model the reply carries just the host and name; the recorder is not asked either,
    // even if it still exists.
    if (!model) return s;

    const auto& devices = model->devices();
    std::vector<std::pair<std::string, std::string>> tiles;
    tiles.reserve(devices.size());
    for (const auto& d : devices) tiles.emplace_back(d.id, d.name);
    const VantryScene& scene = model->scene();
    s.cameras = RemoteCameras::list(tiles, scene.cameras);
    if (scene.cut) {
        // on is the camera's position counted from 1, so a cut to the third device (i = 2) gives
        // 3. If the cut device is no longer listed, on keeps its initial value.
        for (size_t i = 0; i < devices.size(); ++i)
            if (devices[i].id == *scene.cut) s.on = static_cast<int64_t>(i) + 1;
    }
    if (auto recorder = recorder_.lock()) {
        s.canRecord = recorder->canRecord();
        const RecorderState& rs = recorder->state();
        s.recording = rs.isRecording();
        // Seconds since the clock's epoch with fractions, filled in only while a take records.
        if (s.recording)
            s.recordingSince = std::chrono::duration<double>(rs.since.time_since_epoch()).count();
    }
    return s;
}

std::string RemoteDesk::answerNow(std::string_view route, std::string_view query) {
    RemoteState current = state();
    // Any other route just reads the state; actions are taken on doPath alone.
    if (route != RemoteWire::doPath) return current.json();
    auto act = RemoteWire::act(query);
    if (!act) {
        current.ok = false;
        current.why = "Unknown action";
        return current.json();
    }
    auto recorder = recorder_.lock();
    // The snapshot carries canRecord and whether a take records, not that one is being saved, so
    // the recorder is asked directly to give this reason.
    if (act->kind == RemoteAct::Kind::record && recorder && recorder->state().kind == RecorderState::Kind::saving) {
        current.ok = false;
        current.why = "Still saving the last take";
        return current.json();
    }
    auto decision = RemoteDecision::apply(*act, current);
    auto model = vantry_.lock();
    // With no model nothing is performed, not even record or stop, and the decision's own reply
    // goes back.
    if (!decision.perform || !model) return decision.reply.json();

    switch (act->kind) {
    case RemoteAct::Kind::cut:
        model->cut(act->n);
        break;
    case RemoteAct::Kind::all:
        model->control().uncut();
        model->apply();
        model->syncAuto();
        break;
    case RemoteAct::Kind::record:
        if (recorder) recorder->start(RecordChoice::programAndCameras);
        break;
    case RemoteAct::Kind::stop:
        if (recorder) recorder->stop();
        break;
    case RemoteAct::Kind::live:
    case RemoteAct::Kind::endLive:
        break;
    }
    // Read again because the action may have changed the cut or the recording. The verdict is
    // copied over from the decision, since state() knows nothing of it.
    RemoteState after = state();
    after.ok = decision.reply.ok;
    after.why = decision.reply.why;
    return after.json();
}

}  // namespace mirola
