/*
 * Measures how pictures travel through a virtual camera and reports the result as JSON with a
 * one-line summary. cameraTestMain parses the options, may cut the program to the phone's own
 * camera, opens a frame source and hands both to runCameraTest. There one thread posts numbered,
 * stamped pictures while the calling thread reads frames and feeds an accumulator. The two share
 * the stamps, the error list and a few atomics that tell the reader when to stop. The poster is
 * joined before the report is built.
 */
#include "tools/CameraTest/CameraTestRun.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "CameraCore/TestKit/CamTestAccumulator.h"
#include "CameraCore/TestKit/TestPattern.h"
#include "Platform/Clock/Clock.h"
#include "Platform/MediaIO/CameraBus.h"
#include "Platform/Paths/Paths.h"
#include "tools/CameraTest/CameraBusFrameSource.h"
#include "tools/CameraTest/OwnCameraCut.h"

namespace mirola {

namespace {

// Accepts digits only, so a sign or a blank is refused. The limit of 18 digits keeps the sum
// within int64_t, whose largest value has 19, so the range check sees a true number.
std::optional<int64_t> parseInteger(const std::string& s, int64_t lo, int64_t hi) {
    if (s.empty() || s.size() > 18) return std::nullopt;
    int64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + (c - '0');
    }
    if (v < lo || v > hi) return std::nullopt;
    return v;
}

// The number must use up the whole text: "30" reaches the end while being read, but "30fps" stops
// at the f and is refused. Infinite values and NaN are refused too.
std::optional<double> parseNumber(const std::string& s, double lo, double hi) {
    std::istringstream in(s);
    double v = 0;
    if (!(in >> v) || !in.eof() || !std::isfinite(v) || v < lo || v > hi) return std::nullopt;
    return v;
}

// Splits at the first x. "1280x720" gives 1280 and 720, while "1280x720x2" fails because its
// second part is not all digits.
std::optional<std::pair<int64_t, int64_t>> parseSize(const std::string& s) {
    const auto x = s.find('x');
    if (x == std::string::npos) return std::nullopt;
    const auto w = parseInteger(s.substr(0, x), 1, PixelBuffer::maxEdge);
    const auto h = parseInteger(s.substr(x + 1), 1, PixelBuffer::maxEdge);
    if (!w || !h) return std::nullopt;
    return std::pair{*w, *h};
}

// "host:port", "[v6]:port"; the operator's own choice of where to post.
std::optional<PostTarget> parseTarget(const std::string& s) {
    // The last colon parts host and port, since an IPv6 host has colons of its own. "[::1]:7000"
    // gives the host "[::1]" and the port 7000.
    const auto colon = s.rfind(':');
    if (colon == std::string::npos || colon == 0) return std::nullopt;
    std::string host = s.substr(0, colon);
    if (host.front() == '[') {
        // A bracketed host needs its closing bracket and at least one character inside, so "[]" is
        // refused. The brackets are then dropped and "[::1]" becomes "::1".
        if (host.back() != ']' || host.size() < 3) return std::nullopt;
        host = host.substr(1, host.size() - 2);
    }
    const auto port = parseInteger(s.substr(colon + 1), 1, 65535);
    if (!port || !FramePoster::headerSafe(host)) return std::nullopt;
    PostTarget t;
    t.host = host;
    t.port = static_cast<uint16_t>(*port);
    return t;
}

double wallMilliseconds() { return clocks::wall() * 1000; }

// How often the camera's state is read during a run: as often as it beats.
constexpr double stateInterval = 1;

// One byte more than allowed is asked for, so that a file that is too long is seen as such and
// refused instead of being used cut short.
std::optional<std::string> readFile(const std::string& path, size_t limit) {
    auto data = paths::readFile(path, limit + 1);
    if (!data || data->size() > limit) return std::nullopt;
    return data;
}

// Ordering of the strip numbers as they arrive, for the summary line.
struct SequenceTally {
    // Counts every step forward, including the first number and jumps: 1, 2, 5 gives three in
    // order. Missing numbers are not counted in this tally.
    int64_t inOrder = 0;
    int64_t repeated = 0;
    int64_t outOfOrder = 0;
    // Holds each number once however often it was shown. Its size is later set against the number
    // of pictures posted to tell how many were lost.
    std::set<uint32_t> seen;
    std::optional<uint32_t> last;

    // The difference is taken as signed so that it holds across the wrap at 32 bits. After 5, a 3
    // gives -2 and is out of order. After 4294967295, a 1 gives 2 and is in order.
    void add(uint32_t seq) {
        if (last && seq == *last)
            ++repeated;
        else if (last && static_cast<int32_t>(seq - *last) < 0)
            ++outOfOrder;
        else
            ++inOrder;
        seen.insert(seq);
        // The newest arrival becomes the mark even when it was out of order. After 5, 3, 4 only
        // the 3 counts as out of order.
        last = seq;
    }
};

std::string formatName(PixelFormat f) { return f == PixelFormat::bgra ? "BGRA" : "2vuy"; }

}  // namespace

// A count that was given wins, even 0. Otherwise the planned time decides: 10 seconds at 30
// pictures a second make 300.
int64_t CameraTestOptions::pictureCount() const {
    if (count >= 0) return count;
    return static_cast<int64_t>(std::llround(static_cast<double>(seconds) * postFps));
}

double CameraTestOptions::cameraSeconds() const {
    // Posting: the run ends the reading once the last picture had its time;
    // this only bounds a poster that never finishes.
    if (!post) return static_cast<double>(seconds);
    // With 300 pictures at 30 a second the posting takes 10 s, so a planned run of 10 s is bounded
    // at 10 + 20 + 60 = 90 s. At rate 0 there is nothing to divide by, and the bound is the
    // planned time plus 60 s.
    const double posting = postFps > 0 ? static_cast<double>(pictureCount()) / postFps : 0;
    return static_cast<double>(seconds) + 2 * posting + 60;
}

// Only the low 32 bits are kept, so the value wraps after about 49.7 days, and times must be
// compared by their difference. 0 is never returned, as 1 takes its place.
uint32_t sharedMilliseconds() {
    const auto ms = static_cast<uint64_t>(std::llround(CameraClock::now() * 1000));
    const auto wrapped = static_cast<uint32_t>(ms);
    return wrapped == 0 ? 1 : wrapped;
}

// The defaults named here are plain text, so a default changed in the options has to be changed
// here as well.
std::string cameraTestUsage() {
    return "usage: mirola-camera-test [options]\n"
           "  --post HOST:PORT       post numbered test pictures to a frame port\n"
           "  --token-file FILE      pairing token to present (kept off the command line)\n"
           "  --command-port PORT    the command port of the --post host: with several phones in the\n"
           "                         program the strips are read only while this phone fills the camera,\n"
           "                         so the run first posts plain pictures until its camera is in the\n"
           "                         remote desk's list, cuts to it there as a phone may, and shows what\n"
           "                         the program showed before once the run is over (needs --token-file\n"
           "                         and --phone-name)\n"
           "  --phone-name NAME      the name the token's phone paired with: its camera's name in the\n"
           "                         remote desk's list\n"
           "  --count N              pictures to post (default: seconds x post rate)\n"
           "  --post-fps F           pictures a second; 0 posts back to back (default 30)\n"
           "  --picture-size WxH     posted picture size (default 1280x720)\n"
           "  --quality Q            JPEG quality 0...1 (default 0.8)\n"
           "  --frames FILE|-        raw frames delivered by the camera, back to back\n"
           "  --format bgra|2vuy     their pixel format (default bgra)\n"
           "  --frame-size WxH       their size (default 1920x1080)\n"
           "  --frame-rate F         their presentation rate (default 30)\n"
           "  --camera NAME|UID      read a virtual camera on the camera bus (MIROLA_CAMERA_BUS)\n"
           "                         as a call app does, for the planned seconds (when posting, on until\n"
           "                         the last picture has had time to come through)\n"
           "  --max-frames N         stop reading the camera after N frames\n"
           "  --reference FILE       raw BGRA 1920x1080 placeholder to compare with\n"
           "  --seconds N            planned run length (default 10)\n"
           "  --output FILE|-        where the JSON report goes (default -)\n";
}

// Every option but help takes exactly one value, so the words are read in pairs. An empty
// CameraTestUsage means that help was asked for, and one with a text is an error. Reading stops at
// the first of either, and a later option replaces an earlier one of the same name.
std::variant<CameraTestOptions, CameraTestUsage> parseCameraTestArguments(const std::vector<std::string>& args) {
    CameraTestOptions o;
    auto bad = [](std::string text) { return CameraTestUsage{std::move(text)}; };
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--help" || a == "-h") return CameraTestUsage{};
        // This comes before the name is looked at, so an unknown option at the very end is
        // reported as lacking a value.
        if (i + 1 >= args.size()) return bad("missing value after " + a);
        const std::string& v = args[++i];
        if (a == "--post") {
            o.post = parseTarget(v);
            if (!o.post) return bad("--post wants HOST:PORT");
        } else if (a == "--token-file") {
            o.tokenFile = v;
        } else if (a == "--command-port") {
            const auto port = parseInteger(v, 1, 65535);
            if (!port) return bad("--command-port wants a port number");
            o.commandPort = static_cast<uint16_t>(*port);
        } else if (a == "--phone-name") {
            if (v.empty()) return bad("--phone-name wants the name the phone paired with");
            o.phoneName = v;
        } else if (a == "--count") {
            const auto n = parseInteger(v, 0, 100000000);
            if (!n) return bad("--count wants a whole number");
            o.count = *n;
        } else if (a == "--post-fps") {
            const auto f = parseNumber(v, 0, 1000);
            if (!f) return bad("--post-fps wants a rate from 0 to 1000");
            o.postFps = *f;
        } else if (a == "--picture-size") {
            const auto s = parseSize(v);
            // Posted pictures have a lower limit that delivered frames do not: --frame-size below
            // accepts any edge from 1 up.
            if (!s || s->first < TestPattern::minEdge || s->second < TestPattern::minEdge)
                return bad("--picture-size wants WxH, each at least 64");
            o.pictureWidth = s->first;
            o.pictureHeight = s->second;
        } else if (a == "--quality") {
            const auto q = parseNumber(v, 0, 1);
            if (!q) return bad("--quality wants a number from 0 to 1");
            o.quality = *q;
        } else if (a == "--frames") {
            o.frames = v;
        } else if (a == "--camera") {
            if (v.empty()) return bad("--camera wants a camera name or UID");
            o.camera = v;
        } else if (a == "--max-frames") {
            const auto n = parseInteger(v, 1, 100000000);
            if (!n) return bad("--max-frames wants a whole number above 0");
            o.maxFrames = *n;
        } else if (a == "--format") {
            if (v == "bgra")
                o.layout.format = PixelFormat::bgra;
            else if (v == "2vuy")
                o.layout.format = PixelFormat::yuv422;
            else
                return bad("--format wants bgra or 2vuy");
        } else if (a == "--frame-size") {
            const auto s = parseSize(v);
            if (!s) return bad("--frame-size wants WxH");
            o.layout.width = s->first;
            o.layout.height = s->second;
        } else if (a == "--frame-rate") {
            const auto f = parseNumber(v, 0.001, 1000);
            if (!f) return bad("--frame-rate wants a rate above 0");
            o.layout.framesPerSecond = *f;
        } else if (a == "--reference") {
            o.reference = v;
        } else if (a == "--seconds") {
            // The longest run is 31 days, or 2678400 seconds.
            const auto n = parseInteger(v, 0, 31 * 24 * 3600);
            if (!n) return bad("--seconds wants a whole number");
            o.seconds = *n;
        } else if (a == "--output") {
            o.output = v;
        } else {
            return bad("unknown option " + a);
        }
    }
    // Options that depend on each other are checked only after all have been read, so their order
    // on the command line does not matter.
    if (!o.post && !o.frames && !o.camera) return bad("nothing to do: give --post, --frames or --camera");
    if (o.frames && o.camera) return bad("give --frames or --camera, not both");
    if (o.maxFrames >= 0 && !o.camera) return bad("--max-frames needs --camera");
    if (o.tokenFile && !o.post) return bad("--token-file needs --post");
    // A token file without --post was refused just above, so a command port that gets past these
    // checks comes with a post target, a token file and a phone name. cameraTestMain reads those
    // values without asking again.
    if (o.commandPort && !o.tokenFile) return bad("--command-port needs --post and --token-file");
    if (o.commandPort && !o.phoneName) return bad("--command-port needs --phone-name");
    if (o.phoneName && !o.commandPort) return bad("--phone-name needs --command-port");
    // Posting back to back has no rate from which to work out a count, and pictureCount would come
    // to 0.
    if (o.post && o.postFps == 0 && o.count < 0) return bad("--post-fps 0 needs --count");
    return o;
}

// Runs the test to its end and always gives an outcome. What goes wrong on the way is gathered as
// error texts beside the numbers measured. Without a source it only posts, and without a post
// target it only reads.
CameraTestOutcome runCameraTest(const CameraTestOptions& options, FrameSource* source, std::string sourceName,
                                std::optional<std::string> sourceUID) {
    CameraTestOutcome outcome;
    std::mutex errorsLock;
    auto addError = [&](std::string e) {
        // Both threads report errors, hence the lock. Only the first ten are kept, so a long run
        // of failures cannot swell the report.
        std::lock_guard lock(errorsLock);
        if (outcome.errors.size() < 10) outcome.errors.push_back(std::move(e));
    };

    std::vector<uint8_t> reference;
    // A reference that cannot be read or has the wrong size is noted as an error, but the run goes
    // on with an empty one.
    if (options.reference) {
        auto bytes = readFile(*options.reference, static_cast<size_t>(CameraContract::placeholderByteCount));
        if (bytes && bytes->size() == static_cast<size_t>(CameraContract::placeholderByteCount))
            reference.assign(bytes->begin(), bytes->end());
        else
            addError("the reference is not a raw BGRA 1920x1080 picture: " + *options.reference);
    }

    CamTestAccumulator accumulator(options.seconds);
    accumulator.markSessionStart(wallMilliseconds());

    // While posting, the camera is read for the planned time and on until the
    // last picture posted has been seen, or has had its time to come through:
    // a few times the slowest trip seen, at least a second. A slow machine
    // then loses nothing at the end.
    const double readStart = clocks::uptime();
    // A negative value means that posting is still going on. The poster replaces it with the time
    // it finished, which readEnough waits for.
    std::atomic<double> postedUntil{options.post ? -1.0 : readStart};
    std::atomic<uint32_t> lastPosted{0};
    double slowestTrip = 0;
    std::optional<uint32_t> newestSeen;
    // Tells whether reading may stop. Posting must be over and the planned time must have passed.
    // After that, either the last picture has been seen or its time to arrive has run out.
    auto readEnough = [&] {
        const double posted = postedUntil.load();
        if (posted < 0) return false;
        const double now = clocks::uptime();
        if (now < readStart + static_cast<double>(options.seconds)) return false;
        // With a slowest trip of 0.2 s the wait after posting is 1 s, and with 0.5 s it is 1.5 s.
        return (newestSeen && *newestSeen == lastPosted.load()) || now >= posted + std::max(1.0, 3 * slowestTrip);
    };

    // The stamp each of its pictures carries, by number: a numbered picture
    // the camera shows is the run's own only when it carries the stamp the
    // run gave that number (another phone may send the same test pattern).
    std::mutex stampsLock;
    std::map<uint32_t, uint32_t> stamps;
    // A run that does not post has no stamps to compare, so it takes every numbered picture as its
    // own. Otherwise a picture without a number, or with one not yet posted, is not the run's.
    auto own = [&](const FrameObservation& o) {
        if (!options.post) return true;
        std::lock_guard lock(stampsLock);
        const auto it = o.seq ? stamps.find(*o.seq) : stamps.end();
        return it != stamps.end() && o.ms == it->second;
    };

    std::thread poster;
    if (options.post) {
        // The thread works on this function's local variables by reference, so it must be joined
        // before they go away. It alone writes outcome.posted, which is read only after the join.
        poster = std::thread([&] {
            FramePoster client(*options.post);
            const int64_t count = options.pictureCount();
            const auto start = std::chrono::steady_clock::now();
            int64_t failures = 0;
            auto last = start;
            for (int64_t i = 0; i < count; ++i) {
                if (options.postFps > 0) {
                    // Never closer than the rate's spacing: after a stalled post the
                    // next ones do not rush to catch up, as a burst would measure
                    // the poster rather than the road.
                    const auto spacing = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                        std::chrono::duration<double>(1 / options.postFps));
                    // Each due time is worked out from the start and the picture's index, so
                    // rounding does not add up over a long run.
                    const auto planned = start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                     std::chrono::duration<double>(static_cast<double>(i) / options.postFps));
                    // At 10 pictures a second, picture 5 is due at 500 ms. If the one before it
                    // went out at 900 ms, this one waits until 1000 ms.
                    std::this_thread::sleep_until(i == 0 ? planned : std::max(planned, last + spacing));
                    last = std::chrono::steady_clock::now();
                }
                // Numbers begin at 1, which leaves 0 in lastPosted to mean that no picture has
                // been accepted yet.
                const auto seq = static_cast<uint32_t>(i + 1);
                const uint32_t ms = sharedMilliseconds();
                {
                    // The stamp is stored before the picture is posted, because the camera may
                    // show it before the post has returned. The reader would otherwise take it for
                    // another phone's.
                    std::lock_guard lock(stampsLock);
                    stamps[seq] = ms;
                }
                const auto jpeg =
                    TestPattern::jpeg(seq, ms, options.pictureWidth, options.pictureHeight, options.quality);
                if (!jpeg) {
                    addError("a test picture could not be made");
                    break;
                }
                // This second time is taken after the JPEG was made, while the stamp drawn in the
                // picture is from before. The latency measured from the stamp therefore includes
                // the encoding.
                const auto micros = static_cast<uint64_t>(std::llround(CameraClock::now() * 1e6));
                const auto result = client.post(*jpeg, seq, micros);
                if (result.status == 200) {
                    ++outcome.posted;
                    // Only a picture answered with 200 becomes the one the reader waits for, so a
                    // refused last picture does not hold up the end.
                    lastPosted.store(seq);
                    continue;
                }
                // Status 401 or 0 ends the posting at once. Other failures are counted over the
                // whole run, not in a row, and the tenth one ends it.
                addError("picture " + std::to_string(seq) + ": " + result.error);
                // A port that refuses or is gone will not come round.
                if (result.status == 401 || result.status == 0 || ++failures >= 10) break;
            }
            // Set however the loop ended, also after a failure, since readEnough would otherwise
            // never let the reader stop by itself.
            postedUntil.store(clocks::uptime());
        });
    }

    SequenceTally tally;
    std::optional<CameraFrame> first;
    // The camera's published state, at the start, about once a second while
    // frames come, and at the end.
    double stateReadAt = -1;
    // With due set the state is read whatever the interval, which the first and last readings use.
    // In between, a call less than a second after the last reading does nothing.
    auto readState = [&](bool due) {
        if (!source || !source->hasState()) return;
        const double now = clocks::uptime();
        if (!due && now - stateReadAt < stateInterval) return;
        stateReadAt = now;
        auto raw = source->readState();
        accumulator.addState(raw, wallMilliseconds());
    };
    readState(true);
    if (source) {
        while (auto frame = source->next()) {
            readState(false);
            // Both times are taken before the picture is examined, so the work of reading the
            // strip does not count as latency.
            const double arrival = wallMilliseconds();
            const uint32_t nowMs = sharedMilliseconds();
            FrameReading reading = CameraFrames::read(*frame, reference);
            // A live picture, but not one of the run's.
            if (reading.observation.frameClass == FrameClass::strip && !own(reading.observation))
                reading.observation = FrameObservation{};
            // Another phone's picture goes in with an empty observation. It still counts as a
            // frame that arrived, but not towards the run's numbers or its latency.
            accumulator.add(reading.observation, reading.hash, frame->ptsSeconds, arrival, nowMs);
            if (reading.placeholderMatch) accumulator.addPlaceholderMatch(*reading.placeholderMatch);
            if (reading.observation.frameClass == FrameClass::strip && reading.observation.seq) {
                tally.add(*reading.observation.seq);
                newestSeen = std::max(newestSeen.value_or(0), *reading.observation.seq);
            }
            if (reading.observation.frameClass == FrameClass::strip && reading.observation.ms) {
                // Both ends share the millisecond clock; it wraps, so the difference is taken as such.
                const auto trip = static_cast<int32_t>(nowMs - *reading.observation.ms);
                // A stamp of 4294967290 read at 10 gives 16 ms despite the wrap. Trips of zero or
                // less are left out. The value is turned into seconds, the unit readEnough works
                // in.
                if (trip > 0) slowestTrip = std::max(slowestTrip, trip / 1000.0);
            }
            // The first frame is kept for its size and format only, and its pixels are dropped: a
            // BGRA picture of 1920x1080 takes 8294400 bytes. The frame is moved away here, so
            // nothing below in the loop may use it.
            if (!first) {
                first = std::move(frame);
                first->bytes.clear();
            }
            // Asked only after a frame has been counted, so the frame that completes the run is
            // still in the report. When no frames come, the source's own limits end the loop.
            if (options.post && readEnough()) break;
        }
        if (!source->error().empty()) addError(sourceName + ": " + source->error());
        readState(true);
    }
    // Reading may end before the posting does, for instance at --max-frames. The join then waits
    // for the remaining pictures. A thread still joinable at its destruction would end the whole
    // program.
    if (poster.joinable()) poster.join();

    CamTestReport& r = outcome.report;
    r = accumulator.report();
    if (source) {
        r.device = CamTestDevice{sourceName, std::move(sourceUID), true};
        if (options.camera) {
            // A camera says what it delivers by delivering it.
            if (first) {
                // Size and format come from the first frame that arrived. The rate is not measured
                // here but taken from the options.
                r.formats = std::vector<CamTestFormat>{{first->width, first->height, formatName(first->format),
                                                        options.layout.framesPerSecond,
                                                        options.layout.framesPerSecond}};
                r.pixelFormat = formatName(first->format);
            }
        } else {
            r.formats = std::vector<CamTestFormat>{{options.layout.width, options.layout.height,
                                                    formatName(options.layout.format), options.layout.framesPerSecond,
                                                    options.layout.framesPerSecond}};
            r.pixelFormat = formatName(options.layout.format);
        }
        if (first) r.size = CamTestSize{first->width, first->height};
    }
    // The lock is no longer needed, as the poster has been joined and this is the only thread left
    // that touches the errors.
    if (!outcome.errors.empty()) {
        std::string joined;
        for (const auto& e : outcome.errors) joined += (joined.empty() ? "" : "; ") + e;
        r.error = joined;
    }
    outcome.inOrder = tally.inOrder;
    outcome.repeated = tally.repeated;
    outcome.outOfOrder = tally.outOfOrder;
    outcome.distinctNumbers = static_cast<int64_t>(tally.seen.size());
    return outcome;
}

std::string cameraTestSummary(const CameraTestOutcome& o) {
    const CamTestReport& r = o.report;
    std::string line = "Mirola camera test: " + std::to_string(r.deliveredFrames) + " frames arrived";
    line += ", " + std::to_string(r.stripFrames) + " numbered (" + std::to_string(o.inOrder) + " in order, " +
            std::to_string(o.repeated) + " repeated, " + std::to_string(o.outOfOrder) + " out of order)";
    line += ", " + std::to_string(r.gapsOver100ms) + " late by over 100 ms";
    // With 300 pictures accepted and 297 different numbers seen, 3 were lost. The result is held
    // at 0, because a picture can be shown although its post was not answered with 200, and then
    // more numbers are seen than were counted as posted.
    if (o.posted > 0)
        line += ", " + std::to_string(std::max<int64_t>(o.posted - o.distinctNumbers, 0)) + " of " +
                std::to_string(o.posted) + " posted lost";
    line += ", " + std::to_string(r.sequenceGaps) + " sequence gaps";
    if (r.endToEndMs) line += ", latency p50 " + std::to_string(std::llround(r.endToEndMs->p50)) + " ms";
    if (r.error) line += "; errors: " + *r.error;
    return line;
}

// Exit code 2 means that the arguments, the token file or the raw frames could not be used. 1
// means that the cut, the camera, the run or the writing of the report failed, and 0 that there
// was no error.
int cameraTestMain(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
    auto parsed = parseCameraTestArguments(args);
    if (auto* usage = std::get_if<CameraTestUsage>(&parsed)) {
        if (!usage->error.empty()) {
            err << "mirola-camera-test: " << usage->error << " (see --help)\n";
            return 2;
        }
        out << cameraTestUsage();
        return 0;
    }
    CameraTestOptions options = std::get<CameraTestOptions>(std::move(parsed));

    if (options.tokenFile) {
        // Tokens stay off the command line, where every user could read them.
        const auto token = readFile(*options.tokenFile, 4096);
        if (!token) {
            err << "mirola-camera-test: cannot read the token file\n";
            return 2;
        }
        // Editors and shell commands often leave a line end in the file, so trailing line ends and
        // blanks are cut off. The rest must then pass as a header value.
        std::string t = *token;
        while (!t.empty() && (t.back() == '\n' || t.back() == '\r' || t.back() == ' ')) t.pop_back();
        if (!FramePoster::headerSafe(t)) {
            err << "mirola-camera-test: the token file holds more than one line\n";
            return 2;
        }
        options.post->token = t;
    }

    // Cut before the camera is read: nothing posted for the cut is measured.
    std::optional<OwnCameraCut> cut;
    if (options.commandPort) {
        OwnCameraCut::Setup setup;
        setup.post = *options.post;
        setup.commandPort = *options.commandPort;
        setup.phoneName = *options.phoneName;
        setup.width = options.pictureWidth;
        setup.height = options.pictureHeight;
        // The rate for the cut is held at 30 pictures a second even when the test itself posts
        // faster. Posting back to back, which has no rate, uses 30 as well.
        setup.fps = options.postFps > 0 ? std::min(options.postFps, 30.0) : 30;
        auto made = OwnCameraCut::cut(setup);
        if (auto* error = std::get_if<std::string>(&made)) {
            err << "mirola-camera-test: cannot cut the program to this phone's camera: " << *error << "\n";
            return 1;
        }
        cut = std::get<OwnCameraCut>(std::move(made));
        err << "mirola-camera-test: the program shows this phone's camera " << cut->camera() << " alone for the run\n";
    }
    // However the run ends, the program shows what it showed before.
    struct PutBack {
        // A reference to cut, which is declared earlier and so outlives this guard. The source is
        // declared later and is destroyed first, so the camera is closed before the program is put
        // back.
        std::optional<OwnCameraCut>& cut;
        std::ostream& err;
        ~PutBack() {
            // Without a command port there was no cut, and there is nothing to restore.
            if (!cut) return;
            if (const std::string error = cut->restore(); !error.empty())
                err << "mirola-camera-test: cannot show the program as it was: " << error << "\n";
        }
    } putBack{cut, err};

    std::unique_ptr<FrameSource> source;
    std::string sourceName;
    std::optional<std::string> sourceUID;
    if (options.frames) {
        std::string error;
        source = RawFrameSource::open(*options.frames, options.layout, &error);
        if (!source) {
            err << "mirola-camera-test: " << error << "\n";
            return 2;
        }
        sourceName = *options.frames == "-" ? "raw frames on standard input" : "raw frames from " + *options.frames;
    } else if (options.camera) {
        // Opened before any picture is posted, so the first ones find a watcher.
        CameraReadLimits limits;
        // The posting time and its reserve are part of this limit, so that the source does not end
        // while pictures are still on their way. The silence limit keeps its default.
        limits.seconds = options.cameraSeconds();
        limits.maxFrames = options.maxFrames;
        std::string error;
        auto camera = CameraBusFrameSource::open(mediaio::CameraBus::socketPath(), *options.camera, limits, &error);
        if (!camera) {
            err << "mirola-camera-test: " << error << "\n";
            return 1;
        }
        // Name and UID are copied out before the source is moved, because the FrameSource pointer
        // it moves into is used only for frames, state and errors.
        sourceName = camera->camera().name;
        sourceUID = camera->camera().uid;
        source = std::move(camera);
    }

    const CameraTestOutcome outcome = runCameraTest(options, source.get(), sourceName, sourceUID);
    const std::string json = outcome.report.json();
    if (json.empty()) {
        err << "mirola-camera-test: the report could not be written as JSON\n";
        return 1;
    }
    if (options.output == "-") {
        std::cout << json << "\n";
        std::cout.flush();
    } else if (!paths::writeFileAtomic(options.output, json + "\n", 0644)) {
        err << "mirola-camera-test: cannot write " << options.output << "\n";
        return 1;
    }
    // The summary goes to err, so that a report written to standard output stays pure JSON for
    // whatever reads it.
    err << cameraTestSummary(outcome) << "\n";
    // The report is written even when the run had errors, and the exit code then tells the caller
    // about them.
    return outcome.errors.empty() ? 0 : 1;
}

}  // namespace mirola
