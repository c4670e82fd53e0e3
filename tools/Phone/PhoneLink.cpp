/*
 * Keeps the phone's view of its link, driven by heartbeat answers, and the phone's own copy of a
 * take. heard() turns each answer into a presence state, then into microphone events, switch
 * changes, restarts, mounts and record orders. order() opens or ends the copy's folder, and sent()
 * writes each picture into it. The sending side asks sendsPictures() and sendsSound() whether to
 * go on. Public methods take lock_ and the private helpers expect it held; once forgotten_ is set
 * it stays set.
 */
#include "tools/Phone/PhoneLink.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <system_error>

#include <nlohmann/json.hpp>

#include "CameraCore/Takes/TakeFolders.h"

namespace mirola::phonetool {

namespace {

constexpr std::string_view recordHeader = "x-mirola-record";

std::optional<std::string> stringMember(const nlohmann::json& j, const char* name) {
    // A body that failed to parse is not an object, so it reads as having no members. The name is
    // checked before indexing because a const lookup of a missing key is not allowed.
    if (!j.is_object() || !j.contains(name) || !j[name].is_string()) return std::nullopt;
    return j[name].get<std::string>();
}

}  // namespace

PhoneLink::PhoneLink(Setup setup) : setup_(std::move(setup)) {
    presence_.paired();
    // The phone's user asked for sound; it goes out once the computer answers.
    if (setup_.soundAsked) mic_.handle(MicEvent::userAsked, false, true, false);
}

// Runs with lock_ held, and the mutex is not recursive, so the say function must not call back
// into this object.
void PhoneLink::sayLocked(const std::string& line) const {
    if (setup_.say) setup_.say(line);
}

double PhoneLink::steadyNow() const {
    if (setup_.now) return setup_.now();
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// 200 counts as answered and 401 as refused; everything else, such as 500 or no answer at all,
// counts as nothing heard. After a refusal further beats are ignored.
void PhoneLink::heard(const Beat& beat) {
    std::lock_guard g(lock_);
    if (forgotten_) return;
    const double at = steadyNow();
    // The states before and after are compared, so the steps below run once per change and not on
    // each beat.
    const MacLinkState before = presence_.state();
    presence_.heard(beat.status == 200 ? MacAnswer::answered : beat.status == 401 ? MacAnswer::refused : MacAnswer::nothing);
    const MacLinkState now = presence_.state();
    // A 503 reads "it answered 503"; status 0 has only the transport's error to tell.
    const std::string cause = beat.status ? "it answered " + std::to_string(beat.status) : beat.error;
    if (beat.status == 200) {
        lastAnswer_ = at;
    } else if (beat.status != 401) {
        // Each cause is told once, when it begins, as the pictures' are.
        if (cause != failing_ && setup_.warn) setup_.warn("heartbeat not answered: " + cause);
        failing_ = cause;
    }
    if (LinkSwitches::linkBegan(before, now, std::nullopt, std::nullopt)) switches_.linked();
    if (now != before) {
        if (now == MacLinkState::connected) {
            mic_.handle(MicEvent::macConnected, true, true, false);
            sayLocked(before == MacLinkState::away ? "computer: answering again" : "computer: connected");
        } else if (now == MacLinkState::away) {
            mic_.handle(MicEvent::macLost, false, true, false);
            sayLocked("computer: not answering (" + cause + "); waiting for it");
        } else if (now == MacLinkState::refused) {
            // A refusal is final: the copy is let go and the answer's body is not looked at.
            mic_.handle(MicEvent::macForgotten, false, true, false);
            forgotten_ = true;
            closeCopy();
            return;
        }
    }
    if (beat.status == 200 && failing_) {
        // When the computer was away, the change of state above has already told of its return.
        if (before != MacLinkState::away) sayLocked("heartbeat: answered again");
        failing_.reset();
    }
    // Only a 200 carries a body to act on. A short silence leaves a recording copy alone; it ends
    // once the state is away and the last answer is at least goneAfterSeconds old.
    if (beat.status != 200) {
        // A copy began with an answer, so there is always one to count from.
        if (copy_ && lastAnswer_ && state_ == PhoneRecordState::recording && now == MacLinkState::away &&
            at - *lastAnswer_ >= goneAfterSeconds)
            endCopy("the computer has not answered for " + std::to_string(static_cast<int>(at - *lastAnswer_)) + " s");
        return;
    }

    // Parsing with exceptions off turns bad JSON into a value without members. The camera then
    // counts as on, since only the exact text "off" turns it off.
    const auto body = nlohmann::json::parse(beat.body, nullptr, false);
    // The computer's camera switch counts when it turns over, so the phone's
    // own switch keeps its say in between.
    const bool cameraOff = stringMember(body, "camera") == "off";
    if (cameraOff != computerCameraOff_) {
        computerCameraOff_ = cameraOff;
        switches_.setCamera(!cameraOff);
        sayLocked(cameraOff ? "camera: off (switched off on the computer)" : "camera: on (switched on on the computer)");
    }
    if (auto launch = stringMember(body, "launch"); launches_.isNew(launch)) {
        // The first launch id seen is only noted; a different one after it means a restart.
        if (sawLaunch_) {
            restarted_ = true;
            sayLocked("computer: its Mirola started again");
            // The new run knows nothing of the take this phone was copying,
            // and will neither stop it nor ask about it.
            if (copy_ && state_ == PhoneRecordState::recording) endCopy("the computer's Mirola started again");
            // endCopy() runs only for a copy still recording, so this also lets go of one whose
            // writing had failed. With take_ cleared, an order in this same answer is treated as
            // new.
            closeCopy();
            take_.reset();
        }
        sawLaunch_ = true;
    }
    // An answer without a mount leaves an earlier one waiting for takeMount(); a newer one
    // replaces it.
    if (auto m = stringMember(body, "mount"); m && !m->empty()) mount_ = m;

    auto header = beat.headers.find(std::string(recordHeader));
    // A missing header is not a stop: a take still recording goes on, and only one already stopped
    // is dropped.
    if (header != beat.headers.end()) {
        if (auto o = RecordOrder::parse(header->second)) order(*o);
    } else if (take_ && state_ == PhoneRecordState::stopped) {
        take_.reset();  // the computer has heard the stop
    }
}

// Applies a start or stop order so that repeating it changes nothing. A stop for a take this phone
// never recorded is still noted as stopped, so recordState() can confirm it.
void PhoneLink::order(const RecordOrder& o) {
    if (o.stop) {
        if (take_ && *take_ != o.take) closeCopy();
        if (take_ == o.take && state_ == PhoneRecordState::stopped) return;
        const bool had = take_ == o.take && copy_;
        // Read before closeCopy() clears them, for the message below.
        const uint64_t kept = kept_;
        const auto folder = copy_;
        closeCopy();
        take_ = o.take;
        state_ = PhoneRecordState::stopped;
        if (had)
            sayLocked("record: take " + o.take + " stopped; " + std::to_string(kept) + " pictures kept in " +
                      folder->string());
        return;
    }
    // Holds also for a take that has stopped or failed, so a repeated order never opens a second
    // folder for it.
    if (take_ == o.take) return;
    closeCopy();
    take_ = o.take;
    kept_ = 0;
    // The copy is the pictures this phone sends, as they went out.
    const std::string name = TakeName(std::chrono::system_clock::now()).phone(o.name.value_or(setup_.phoneName));
    std::filesystem::path folder = setup_.copies / name;
    std::error_code ec;
    std::filesystem::create_directories(setup_.copies, ec);
    // Names go by the minute: a second take in one gets " 2", and so on,
    // as the computer's own take folders do, never a folder already used.
    for (int n = 2; !ec; ++n) {
        // mkdir both tests and creates in one step, so two takes cannot share a folder. If "A"
        // exists, the next tries are "A 2" and then "A 3"; an error other than "exists" ends the
        // loop through ec.
        if (::mkdir(folder.c_str(), 0755) == 0) break;
        if (errno != EEXIST) ec = std::error_code(errno, std::generic_category());
        else folder = setup_.copies / (name + " " + std::to_string(n));
    }
    if (ec) {
        // take_ stays set, so the failure is told through recordState() and the same order is not
        // tried again.
        state_ = ec == std::errc::no_space_on_device ? PhoneRecordState::noSpace : PhoneRecordState::failed;
        sayLocked("record: take " + o.take + " ordered, but no copy can be kept in " + folder.string() + ": " +
                  ec.message());
        return;
    }
    copy_ = folder;
    state_ = PhoneRecordState::recording;
    sayLocked("record: take " + o.take + " recording; a copy goes to " + folder.string());
}

// Needs copy_ to be set, as both callers check, and tells the count and folder before closeCopy()
// clears them.
void PhoneLink::endCopy(const std::string& why) {
    sayLocked("record: take " + take_.value_or("") + " ended, " + why + "; " + std::to_string(kept_) +
              " pictures kept in " + copy_->string());
    closeCopy();
    // Told as stopped if the computer asks about that take again: a
    // phone's stop is final for its take.
    state_ = PhoneRecordState::stopped;
}

// Only forgets the folder and the count; the pictures stay on disk, and take_ and state_ are left
// to the caller.
void PhoneLink::closeCopy() {
    copy_.reset();
    kept_ = 0;
}

void PhoneLink::sent(const Picture& picture) {
    std::lock_guard g(lock_);
    // A failed write changes state_, so later pictures are skipped until a new take is ordered.
    if (!copy_ || state_ != PhoneRecordState::recording) return;
    char name[32];
    // Numbers start at 1: with nothing kept yet the file is 000001.jpg. Even the largest count
    // fits the buffer, at 20 digits plus ".jpg".
    std::snprintf(name, sizeof name, "%06llu.jpg", static_cast<unsigned long long>(kept_ + 1));
    const std::filesystem::path file = *copy_ / name;
    // The "x" makes opening fail if the file exists, so a kept picture is never overwritten.
    std::FILE* f = std::fopen(file.c_str(), "wbx");
    bool ok = f != nullptr;
    if (f) {
        ok = std::fwrite(picture.jpeg.data(), 1, picture.jpeg.size(), f) == picture.jpeg.size();
        // Closing flushes buffered bytes and can fail as well, so it counts towards success; it
        // stands before "&& ok" so the file is closed even after a short write.
        ok = std::fclose(f) == 0 && ok;
    }
    if (ok) {
        ++kept_;
        return;
    }
    const int failure = errno;
    // copy_ stays set, so a later stop can still tell how many pictures were kept and where.
    state_ = failure == ENOSPC ? PhoneRecordState::noSpace : PhoneRecordState::failed;
    sayLocked("record: the copy stopped at " + std::to_string(kept_) + " pictures: " + std::strerror(failure));
}

// Has the same lasting effect as a refused heartbeat, for when a picture's answer brings the
// refusal first.
void PhoneLink::pictureRefused() {
    std::lock_guard g(lock_);
    presence_.heard(MacAnswer::refused);
    mic_.handle(MicEvent::macForgotten, false, true, false);
    forgotten_ = true;
    closeCopy();
}

void PhoneLink::toggleCamera() {
    std::lock_guard g(lock_);
    // The computer's switch sets this same value in heard(), so whichever side changed it last
    // decides.
    switches_.setCamera(!switches_.cameraWanted());
    sayLocked(switches_.cameraWanted() ? "camera: on (this phone's switch)" : "camera: off (this phone's switch)");
}

void PhoneLink::toggleMic() {
    std::lock_guard g(lock_);
    switches_.setMic(!switches_.micWanted());
    sayLocked(switches_.micWanted() ? "microphone: on (this phone's switch)" : "microphone: off (this phone's switch)");
}

bool PhoneLink::sendsPictures() const {
    std::lock_guard g(lock_);
    return !forgotten_ && MacLinkStates::maySend(presence_.state()) && switches_.cameraWanted();
}

bool PhoneLink::sendsSound() const {
    std::lock_guard g(lock_);
    return !forgotten_ && mic_.sends() && switches_.micWanted();
}

bool PhoneLink::forgotten() const {
    std::lock_guard g(lock_);
    return forgotten_;
}

bool PhoneLink::everAnswered() const {
    std::lock_guard g(lock_);
    return lastAnswer_.has_value();
}

bool PhoneLink::computerGone() const {
    std::lock_guard g(lock_);
    if (presence_.state() != MacLinkState::away) return false;
    return !lastAnswer_ || steadyNow() - *lastAnswer_ >= goneAfterSeconds;
}

std::optional<std::string> PhoneLink::takeMount() {
    std::lock_guard g(lock_);
    return std::exchange(mount_, std::nullopt);
}

bool PhoneLink::takeRestart() {
    std::lock_guard g(lock_);
    return std::exchange(restarted_, false);
}

std::optional<std::string> PhoneLink::recordState() const {
    std::lock_guard g(lock_);
    // Stopped and failed takes are reported too; heard() drops a stopped one once an answer comes
    // without a record header.
    if (!take_) return std::nullopt;
    return PhoneRecordStates::header(*take_, state_);
}

}  // namespace mirola::phonetool
