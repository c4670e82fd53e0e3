#pragma once
// The remote-control desk: a paired phone's view of the Vantry ("/remote/state")
// and its acts ("/remote/do"), computed on the main thread against the model.
// The command server asks from its own queue and never waits on it: the desk
// answers through a callback, either the main thread's answer or, once its
// wait has run out, "Computer not reachable". Whichever comes first wins; an
// act the main thread reaches after that is dropped, so the phone is never
// told "not reachable" about an act that did happen.
#include <functional>
#include <memory>
#include <string>

#include "CameraCore/Link/CommandServices.h"
#include "CameraCore/Link/RemoteControl.h"
#include "Platform/Dispatch/Queue.h"

namespace mirola {

class VantryModel;
class VantryRecorder;

class RemoteDesk final : public CommandRemoteDesk, public std::enable_shared_from_this<RemoteDesk> {
    struct Pass {};

public:
    static constexpr double defaultWait = 1.0;

    struct Setup {
        std::shared_ptr<Queue> main;     // where the model lives
        std::shared_ptr<Queue> waiting;  // runs the give-up timers; a new one when none
        double wait = defaultWait;
        std::function<std::string()> computerName;  // "Mac" when none or empty
    };

    static std::shared_ptr<RemoteDesk> create(Setup setup);
    RemoteDesk(Pass, Setup setup);

    // Main thread. Held weakly: a gone model gives the empty state.
    void setVantry(std::weak_ptr<VantryModel> vantry) { vantry_ = std::move(vantry); }
    // Main thread. None: nothing can record from here.
    void setRecorder(std::weak_ptr<VantryRecorder> recorder) { recorder_ = std::move(recorder); }

    // Any thread but the main one; `done` is called once, from either queue.
    void answer(std::string route, std::string query, std::function<void(std::string)> done) override;

    // Main thread: the answer text computed directly, and the current state.
    std::string answerNow(std::string_view route, std::string_view query);
    RemoteState state() const;

private:
    const Setup setup_;
    std::weak_ptr<VantryModel> vantry_;
    std::weak_ptr<VantryRecorder> recorder_;
};

}  // namespace mirola
