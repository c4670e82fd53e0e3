// The camera test driver run as its own process against a small frame port
// on 127.0.0.1 that plays the camera road: it decodes each posted picture,
// fits it onto the landscape camera and hands the frames to the driver's
// standard input, losing, repeating and interleaving frames on a script.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <thread>

#include "CameraCore/Camera/Compositor.h"
#include "CameraCore/Link/HTTPHead.h"
#include "CameraCore/TestKit/CamTestReport.h"
#include "CameraCore/TestKit/TestPattern.h"
#include "Shared/PlaceholderArt.h"
#include "tools/CameraTest/HTTPReply.h"
#include "tools/CameraTest/OwnCameraCut.h"

// posix_spawn takes the environment as an argument; passing this one gives the driver the same
// variables as the test.
extern char** environ;

namespace mirola {
namespace {

// Owns a fresh directory for one test and deletes it with its contents when the test's scope ends,
// also after a failed ASSERT. Files named through file() are not created by it, only given a path.
class TempDir {
public:
    TempDir() {
        // mkdtemp replaces the six X's in place, so it needs a writable string that is still alive
        // when the result is copied into path_.
        std::string pattern = (std::filesystem::temp_directory_path() / "cameratest-XXXXXX").string();
        path_ = ::mkdtemp(pattern.data());
    }
    ~TempDir() { std::filesystem::remove_all(path_); }
    std::string file(const char* name) const { return (path_ / name).string(); }

private:
    std::filesystem::path path_;
};

// One request as the port received it, copied out of the connection's buffer. The optionals keep a
// header that was not sent apart from one sent empty.
struct Posted {
    std::string seq;
    std::optional<std::string> token;
    std::optional<std::string> contentType;
    std::vector<uint8_t> body;
};

// Serves POST "/frame" on one connection at a time, answering like the
// frame receiver: 200 "ok", kept alive when asked, or a fixed refusal.
class FakeFramePort {
public:
    // A refuseWith of 0 accepts pictures; another number is the status sent for each complete
    // request, and onPicture is then not called. The callback runs on the port's own thread, so
    // what it captures must outlive this object.
    FakeFramePort(int refuseWith, std::function<void(const Posted&)> onPicture)
        : refuseWith_(refuseWith), onPicture_(std::move(onPicture)) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The address still has port 0 here, so the kernel picks a free one and tests running side
        // by side don't collide; getsockname below reads back which it was.
        EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        EXPECT_EQ(::listen(listener_, 4), 0);
        socklen_t len = sizeof addr;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        // Started last, once the listener and the port number are set, because serve() uses the
        // listener straight away.
        thread_ = std::thread([this] { serve(); });
    }
    // The flag has to be set before the join, since both loops end only by seeing it or, for a
    // connection, by finishing. They wake at least every 50 ms while waiting for data. The
    // listener is closed after the join so that the thread never polls a closed descriptor.
    ~FakeFramePort() {
        stop_ = true;
        thread_.join();
        ::close(listener_);
    }
    uint16_t port() const { return port_; }
    int connections() const { return connections_; }

private:
    // Accepts a connection and stays with it until it ends, so a second client would wait in the
    // listen backlog meanwhile. The poll timeout is what lets the loop notice stop_ when nobody
    // connects.
    void serve() {
        while (!stop_) {
            pollfd p{listener_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            ++connections_;
            serveConnection(fd);
            ::close(fd);
        }
    }

    // Parses what has been gathered before reading more, so a further request already in the
    // buffer is answered without waiting for new bytes. Returning ends the connection, and serve()
    // closes the descriptor.
    void serveConnection(int fd) {
        std::string data;
        while (!stop_) {
            const auto r = HTTPHeadParser::parseAll(data, 16384);
            if (r.kind == HTTPHeadResult::Kind::head) {
                const size_t length = static_cast<size_t>(r.head.contentLength.value_or(0));
                // A complete head with a short body falls through to the read below and is parsed
                // again from the start next time. With a body of 100 bytes and 60 received,
                // nothing is consumed yet.
                if (data.size() - r.bodyStart >= length) {
                    Posted posted{r.head.pairingField("X-Mirola-Seq").value_or(""), r.head.pairingField("X-Mirola-Token"),
                                  r.head.contentType,
                                  std::vector<uint8_t>(data.begin() + static_cast<std::ptrdiff_t>(r.bodyStart),
                                                       data.begin() + static_cast<std::ptrdiff_t>(r.bodyStart + length))};
                    // Drops just this request; bytes of a following one stay at the front for the
                    // next pass. It must come after the body was copied into posted.
                    data.erase(0, r.bodyStart + length);
                    const bool keep = r.head.pairingField("X-Mirola-Keep-Alive").has_value() && refuseWith_ == 0;
                    // Runs before the reply is sent, so by the time the driver reads its 200 the
                    // frames for this picture have gone into the pipe. A frame is 1920 x 1080 x 4
                    // = 8294400 bytes, far more than a pipe usually holds, so the driver has to
                    // read frames while it waits for the answer.
                    if (refuseWith_ == 0) onPicture_(posted);
                    const std::string reply =
                        refuseWith_ == 0
                            ? "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 2\r\nConnection: " +
                                  std::string(keep ? "keep-alive" : "close") + "\r\n\r\nok"
                            : "HTTP/1.1 " + std::to_string(refuseWith_) +
                                  " Refused\r\nContent-Type: text/plain\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
                    ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
                    if (!keep) return;
                    continue;
                }
            } else if (r.kind != HTTPHeadResult::Kind::needMore) {
                return;
            }
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            char chunk[65536];
            const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
            // Zero means the driver closed its side, a negative value an error; either way the
            // connection is over and an unfinished request is dropped.
            if (n <= 0) return;
            data.append(chunk, static_cast<size_t>(n));
        }
    }

    int listener_ = -1;
    uint16_t port_ = 0;
    int refuseWith_;
    std::function<void(const Posted&)> onPicture_;
    std::atomic<bool> stop_{false};
    std::atomic<int> connections_{0};
    std::thread thread_;
};

// Carries the number runDriver returns, which is the process id of the started driver. Tests pass
// it to waitFor, and the exit code is what waitFor gives back.
struct Child {
    int exitCode = -1;
};

// Runs the driver with its standard input on `stdinFd`; waits for it, but
// never forever.
Child runDriver(const std::vector<std::string>& args, int stdinFd, const std::string& stderrPath = "/dev/null") {
    std::vector<std::string> all{MIROLA_CAMERA_TEST_PATH};
    all.insert(all.end(), args.begin(), args.end());
    // The pointers lead into the strings of `all`, so that vector must be complete before this
    // loop and stay unchanged until the spawn. The closing null pointer marks the end of the
    // arguments.
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The copy on standard input loses the close-on-exec flag, while the test's own pipe ends keep
    // theirs and vanish in the driver. Were the write end to survive there, the driver would never
    // see its input end.
    posix_spawn_file_actions_adddup2(&actions, stdinFd, STDIN_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, stderrPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    EXPECT_EQ(rc, 0);
    // Returns as soon as the process is started; the waiting and its time limit are in waitFor,
    // which lets a caller close its copy of stdinFd in between.
    return Child{pid};
}

// Polls every 5 ms for up to 60 seconds, then kills the driver and collects it so that no zombie
// is left. Gives the exit code, or -1 for a timeout or a death by signal, which matches none of
// the codes the tests expect.
int waitFor(pid_t pid) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    int status = 0;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A missing or empty file yields empty text, which decode refuses, so the caller sees nullopt just
// as for a malformed report.
std::optional<CamTestReport> readReport(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return CamTestReport::decode(text.str());
}

// A write to a pipe may take only part of the bytes, so it goes on from where the last one
// stopped. On an error it gives up silently, and the loss shows in the frame counts of the report.
void writeAll(int fd, const uint8_t* p, size_t n) {
    while (n > 0) {
        const ssize_t w = ::write(fd, p, n);
        if (w <= 0) return;
        p += w;
        n -= static_cast<size_t>(w);
    }
}

TEST(CameraTestDriverTest, EndToEndReportCountsWhatArrived) {
    TempDir dir;
    // The file ends in a line break, but the header checked below must carry the token without it.
    std::ofstream(dir.file("token")) << "0123456789abcdef\n";
    int pipeFds[2];
    ASSERT_EQ(::pipe2(pipeFds, O_CLOEXEC), 0);
    // Set to -1 once the callback has closed it, so the clean-up after the run closes it only if
    // the last picture never came.
    int toDriver = pipeFds[1];

    std::vector<uint8_t> placeholder(CameraContract::placeholderByteCount);
    PlaceholderArt::paint(placeholder.data(), 1920, 1080, 7680);
    Compositor compositor;
    std::vector<Posted> posted;
    constexpr int count = 8;
    // Another phone sending the same test pattern, numbered as it numbers
    // its own: shown, but not a picture of the run.
    const auto stranger = Compositor::decode(*TestPattern::jpeg(7, 1234, 1080, 1440, 0.8));
    ASSERT_TRUE(stranger);
    auto cameraRoad = [&](const Posted& p) {
        posted.push_back(p);
        // The first picture is preceded by two frames that are not of the run, the placeholder and
        // the other phone's. That phone's picture has sequence 7, which the run uses too, so the
        // number alone can't tell them apart.
        if (posted.size() == 1) {
            writeAll(toDriver, placeholder.data(), placeholder.size());
            const auto frame = compositor.compose(*stranger, PixelSize{1920, 1080});
            ASSERT_TRUE(frame);
            writeAll(toDriver, frame->data(), frame->byteCount());
        }
        const int seq = std::stoi(p.seq);
        const auto image = Compositor::decode(p.body);
        // A failed ASSERT leaves only this callback: the port still answers 200 and the test goes
        // on to its checks with fewer frames.
        ASSERT_TRUE(image);
        const auto frame = compositor.compose(*image, PixelSize{1920, 1080});
        ASSERT_TRUE(frame);
        ASSERT_EQ(frame->bytesPerRow(), 7680u);
        // 4 is lost on the way; 6 is shown twice.
        for (int copies = seq == 4 ? 0 : seq == 6 ? 2 : 1; copies > 0; --copies)
            writeAll(toDriver, frame->data(), frame->byteCount());
        // Closing the write end after the last picture is what gives the driver the end of its
        // input.
        if (seq == count) {
            ::close(toDriver);
            toDriver = -1;
        }
    };
    // Declared after everything the callback captures, so it is destroyed first and its thread has
    // ended before those objects go.
    FakeFramePort port(0, cameraRoad);
    const auto child = runDriver({"--post", "127.0.0.1:" + std::to_string(port.port()), "--token-file", dir.file("token"),
                                  "--count", std::to_string(count), "--post-fps", "0", "--picture-size", "1080x1440",
                                  "--frames", "-", "--seconds", "2", "--output", dir.file("report.json")},
                                 pipeFds[0], dir.file("stderr"));
    ::close(pipeFds[0]);
    const int exitCode = waitFor(child.exitCode);
    // Reached with the pipe open when fewer than eight pictures arrived or a check in the callback
    // failed on the last one.
    if (toDriver >= 0) ::close(toDriver);
    EXPECT_EQ(exitCode, 0);

    ASSERT_EQ(posted.size(), static_cast<size_t>(count));
    EXPECT_EQ(port.connections(), 1);  // one kept-alive connection
    for (size_t i = 0; i < posted.size(); ++i) {
        EXPECT_EQ(posted[i].seq, std::to_string(i + 1));
        EXPECT_EQ(posted[i].token, "0123456789abcdef");
        EXPECT_EQ(posted[i].contentType, "image/jpeg");
    }

    const auto report = readReport(dir.file("report.json"));
    ASSERT_TRUE(report);
    EXPECT_FALSE(report->error) << *report->error;
    EXPECT_EQ(report->seconds, 2);
    EXPECT_EQ(report->deliveredFrames, 10);  // placeholder, the other phone's, 1-3, 5, 6 twice, 7, 8
    // 8 + 1 + 1 accounts for the ten frames: the run's own, the placeholder and the other phone's.
    EXPECT_EQ(report->classes, (CamTestClasses{8, 0, 0, 1, 0, 1}));
    EXPECT_EQ(report->distinctBy, "sequence");
    // The sequences seen are 1, 2, 3, 5, 6, 7 and 8. The second showing of 6 adds nothing, and the
    // step from 3 to 5 is the single gap.
    EXPECT_EQ(report->distinctFrames, 7);
    EXPECT_EQ(report->sequenceGaps, 1);
    EXPECT_EQ(report->stripMismatches, 0);
    EXPECT_EQ(report->quadrants, (CamTestQuadrants{"pass", 8, 0}));
    // A 1080 x 1440 picture scaled to the height of 1080 is 810 wide, and (1920 - 810) / 2 = 555
    // puts it in the middle.
    EXPECT_EQ(report->contentRects, (std::map<std::string, int64_t>{{"555,0,810,1080", 8}}));
    ASSERT_TRUE(report->endToEndMs);
    EXPECT_LT(report->endToEndMs->max, 60000);  // stamped with the clock the reader reads
    EXPECT_TRUE(report->firstStripAgeMs);
    EXPECT_EQ(report->size, (CamTestSize{1920, 1080}));
    EXPECT_EQ(report->pixelFormat, "BGRA");
    ASSERT_TRUE(report->timeline);
    // Ten frames make three entries: the placeholder, the other phone's frame and the unbroken row
    // of numbered ones.
    EXPECT_EQ(report->timeline->size(), 3u);

    std::ifstream err(dir.file("stderr"));
    std::string summary;
    std::getline(err, summary);
    EXPECT_NE(summary.find("10 frames arrived, 8 numbered (7 in order, 1 repeated, 0 out of order)"), std::string::npos)
        << summary;
    EXPECT_NE(summary.find("1 of 8 posted lost, 1 sequence gaps"), std::string::npos) << summary;
}

// No frames are read here, so the outcome rests on posting alone: the run ends with exit code 1
// yet still writes a report that says why.
TEST(CameraTestDriverTest, RefusedPicturesFailTheRun) {
    TempDir dir;
    FakeFramePort port(401, [](const Posted&) {});
    const int devNull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    const auto child = runDriver({"--post", "127.0.0.1:" + std::to_string(port.port()), "--count", "5", "--post-fps",
                                  "0", "--picture-size", "64x64", "--output", dir.file("report.json")},
                                 devNull);
    ::close(devNull);
    EXPECT_EQ(waitFor(child.exitCode), 1);
    const auto report = readReport(dir.file("report.json"));
    ASSERT_TRUE(report);
    ASSERT_TRUE(report->error);
    EXPECT_EQ(*report->error, "picture 1: the frame port answered 401");  // stops at the first refusal
    EXPECT_EQ(report->deliveredFrames, 0);
    // Five pictures were asked for, so a second connection would mean that the driver had tried
    // again after the refusal.
    EXPECT_EQ(port.connections(), 1);
}

// Exit code 2 sets a command line that can't be run apart from a run that failed, which gives 1.
// The table covers missing values, numbers out of range, such as port 70000 above 65535, and
// options that need or exclude one another.
TEST(CameraTestDriverTest, UsageErrors) {
    TempDir dir;
    // A token goes into a header line, so a line break inside it would start another header; the
    // driver has to refuse the file.
    std::ofstream(dir.file("two-lines")) << "abc\r\nX-Injected: 1\n";
    // A well-formed token, so that the row using it is refused for the lacking phone name and not
    // for the token.
    std::ofstream(dir.file("token")) << std::string(64, 'a') << "\n";
    const int devNull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    const std::vector<std::vector<std::string>> cases{
        {},
        {"--post", "127.0.0.1"},
        {"--post", "127.0.0.1:70000"},
        {"--frames", "-", "--format", "rgb"},
        {"--frames", "-", "--frame-size", "1920"},
        {"--frames", "-", "--format", "2vuy", "--frame-size", "1081x1440"},
        {"--frames", "/nonexistent/frames"},
        {"--post", "127.0.0.1:9", "--quality", "1.5"},
        {"--post", "127.0.0.1:9", "--post-fps", "0"},
        {"--post", "127.0.0.1:9", "--token-file", dir.file("two-lines")},
        {"--frames", "-", "--seconds"},
        {"--frames", "-", "--camera", "Mirola Camera"},
        {"--post", "127.0.0.1:9", "--max-frames", "5"},
        {"--camera", "Mirola Camera", "--max-frames", "0"},
        {"--post", "127.0.0.1:9", "--command-port", "8793"},  // the desk needs the phone's token
        {"--post", "127.0.0.1:9", "--token-file", dir.file("two-lines"), "--command-port", "0"},
        {"--post", "127.0.0.1:9", "--token-file", dir.file("token"), "--command-port", "8793"},  // and the phone's name
        {"--post", "127.0.0.1:9", "--phone-name", "Test"},
        {"--bogus", "1"},
    };
    for (const auto& args : cases) {
        const auto child = runDriver(args, devNull);
        // Shows the first and last argument of the failing row; the empty row is handled apart
        // because it has neither.
        EXPECT_EQ(waitFor(child.exitCode), 2) << (args.empty() ? "" : args[0] + " " + args.back());
    }
    ::close(devNull);
}

// The driver's own camera is the one named as its phone paired, also when
// an earlier run left it listed; of two cameras of that name, the one whose
// phone joined since the run began.
TEST(CameraTestDriverTest, ItsOwnCameraIsTheOneOfItsPhonesName) {
    auto state = [](std::vector<RemoteState::Camera> cameras) {
        RemoteState s;
        s.cameras = std::move(cameras);
        return s;
    };
    // `named` counts the cameras of the name in `now`, whether or not one could be chosen. That
    // keeps two empty answers apart: 0 means not there yet, 2 means there is no telling which.
    struct Case {
        const char* what;
        RemoteState before, now;
        std::optional<int64_t> own;
        size_t named;
    };
    const Case cases[] = {
        {"joined beside a phone", state({{1, "Ana"}}), state({{1, "Ana"}, {2, "Test"}}), 2, 1},
        {"joined before the others' numbers", state({{2, "Ana"}}), state({{1, "Test"}, {2, "Ana"}}), 1, 1},
        {"not there yet", state({{1, "Ana"}}), state({{1, "Ana"}}), std::nullopt, 0},
        {"listed from an earlier run, beside another", state({{1, "Test"}, {2, "Bo"}}), state({{1, "Test"}, {2, "Bo"}}),
         1, 1},
        {"a stranger joined, ours listed from before", state({{1, "Test"}}), state({{1, "Test"}, {2, "Bo"}}), 1, 1},
        {"two of its name, one joined", state({{1, "Test"}}), state({{1, "Test"}, {2, "Test"}}), 2, 2},
        {"two of its name from before", state({{1, "Test"}, {2, "Test"}}), state({{1, "Test"}, {2, "Test"}}),
         std::nullopt, 2},
    };
    for (const auto& c : cases) {
        // With camera 1 named Test before and cameras 1 and 2 so named now, only 2 is new and is
        // chosen. With both there from before, neither is. A sole match is chosen even if it was
        // listed earlier, and a newcomer of another name changes nothing.
        const auto found = OwnCamera::find("Test", c.before, c.now);
        EXPECT_EQ(found.camera, c.own) << c.what;
        EXPECT_EQ(found.named, c.named) << c.what;
    }
}

TEST(HTTPReplyTest, ReadsTheFramePortsAnswers) {
    // A row holds the bytes received so far and what parse must make of them. Header names and the
    // Connection value count in any letter case, an absent length differs from a length of 0, and
    // lengths that are negative, too big for 64 bits or contradictory make the reply malformed. An
    // unfinished head asks for more only until it passes maxHeadBytes.
    struct Case {
        std::string data;
        HTTPReply::Kind kind;
        int status;
        std::optional<int64_t> length;
        bool keepAlive;
    } cases[] = {
        {"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 2\r\nConnection: keep-alive\r\n\r\nok",
         HTTPReply::Kind::reply, 200, 2, true},
        {"HTTP/1.1 401 Unauthorized\r\ncontent-length:0\r\nCONNECTION: Close\r\n\r\n", HTTPReply::Kind::reply, 401, 0,
         false},
        {"HTTP/1.0 200\r\n\r\n", HTTPReply::Kind::reply, 200, std::nullopt, false},
        {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n", HTTPReply::Kind::needMore, 0, std::nullopt, false},
        {"HTTP/1.1 2x0 OK\r\n\r\n", HTTPReply::Kind::malformed, 0, std::nullopt, false},
        {"HTTP/2 200 OK\r\n\r\n", HTTPReply::Kind::malformed, 0, std::nullopt, false},
        {"HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n", HTTPReply::Kind::malformed, 0, std::nullopt, false},
        {"HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999\r\n\r\n", HTTPReply::Kind::malformed, 0,
         std::nullopt, false},
        {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\n", HTTPReply::Kind::malformed, 0,
         std::nullopt, false},
        {"HTTP/1.1 200 OK\r\nno colon\r\n\r\n", HTTPReply::Kind::malformed, 0, std::nullopt, false},
        {"HTTP/1.1 200 OK\r\nX: " + std::string(HTTPReply::maxHeadBytes, 'a'), HTTPReply::Kind::tooLarge, 0,
         std::nullopt, false},
    };
    for (const auto& c : cases) {
        const auto r = HTTPReply::parse(c.data);
        EXPECT_EQ(r.kind, c.kind) << c.data.substr(0, 60);
        // The other fields are compared only for a full reply; in the remaining rows they are
        // fillers.
        if (c.kind != HTTPReply::Kind::reply) continue;
        EXPECT_EQ(r.status, c.status) << c.data;
        EXPECT_EQ(r.contentLength, c.length) << c.data;
        EXPECT_EQ(r.keepAlive, c.keepAlive) << c.data;
        // The body begins right after the first blank line, so the four bytes of \r\n\r\n are
        // skipped: "ok" in the first row, nothing in those without a body.
        EXPECT_EQ(c.data.substr(r.bodyStart), c.data.substr(c.data.find("\r\n\r\n") + 4));
    }
}

}  // namespace
}  // namespace mirola
