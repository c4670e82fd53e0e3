// The frame port against nginx on the same work: 300 KB posts on kept-alive
// loopback connections (1 and 8), nginx reading each body into memory
// (mirror_request_body into one 1 MB buffer) with one worker, as the frame
// port has one queue. Rounds alternate between the two so the load of a
// shared machine falls on both alike; the medians are printed.
//   bench_frame_load [seconds per round, default 3] [rounds, default 3]
#include <dirent.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "CameraCore/Link/FrameReceiver.h"
#include "Platform/Log/Log.h"
#include "bench/FrameLoad/PostLoad.h"
#include "bench/Support/Usage.h"
#include "tests/Support/SocketHelpers.h"

extern char** environ;

using namespace mirola;
namespace fs = std::filesystem;

namespace {

constexpr size_t bodyBytes = 300 * 1000;
// The gate in main() accepts this token and the request carries it, so both must use the same one.
const PairingToken token = *PairingToken::fromBytes(std::vector<uint8_t>(32, 0x5A));

// CPU seconds of the threads of `pid` whose name starts with `prefix` (all
// threads when empty).
double cpuOf(pid_t pid, const std::string& prefix = "") {
    double ticks = 0;
    std::error_code ec;
    // With the error code given, a process that is gone yields no entries and a sum of 0 rather
    // than an exception. Only threads alive at this moment are listed, so the ticks of ended ones
    // are not in the sum.
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        // Matches only at the start of the name, and an empty prefix matches each thread. Linux
        // keeps at most 15 characters of a thread's name, so a longer prefix could match nothing;
        // "mirola.receiver" is exactly 15.
        if (name.rfind(prefix, 0) != 0) continue;
        std::ifstream stat(task.path() / "stat");
        std::string line;
        std::getline(stat, line);
        std::istringstream rest(line.substr(line.rfind(')') + 2));
        std::string field;
        for (int i = 3; i <= 15 && rest >> field; ++i) {
            if (i == 14 || i == 15) ticks += std::stod(field);
        }
    }
    return ticks / double(::sysconf(_SC_CLK_TCK));
}

// Owns one nginx process and the temporary folder with its configuration and logs. start() fills
// both in, and the destructor clears up whatever start() got to, also when it returned false.
class Nginx {
public:
    static constexpr const char* binary = "/usr/sbin/nginx";

    bool start() {
        if (::access(binary, X_OK) != 0) return false;
        // mkdtemp() writes the chosen name over the X's, so this must be a writable array and not
        // a pointer to a literal.
        char folder[] = "/tmp/mirola-nginx-XXXXXX";
        if (!::mkdtemp(folder)) return false;
        dir_ = folder;
        port_ = test::freePort(SOCK_STREAM);
        std::ofstream conf(dir_ / "nginx.conf");
        // Without daemon and master, the spawned process is itself the one that serves, so pid_ is
        // right for the CPU figure, the signal and the wait. The root folder is never created, so
        // a post to /frame ends in an error page that is turned into 200 "ok", the only status
        // postLoad() counts as answered. The 1 MB buffer holds the whole 300 KB body in memory.
        conf << "daemon off;\nmaster_process off;\nworker_processes 1;\npid " << (dir_ / "nginx.pid").string()
             << ";\nerror_log " << (dir_ / "error.log").string() << ";\nevents { worker_connections 64; }\n"
             << "http {\n  access_log off;\n  client_body_temp_path " << (dir_ / "body").string()
             << ";\n  keepalive_requests 1000000;\n  server {\n    listen 127.0.0.1:" << port_
             << ";\n    root " << (dir_ / "none").string()
             << ";\n    client_max_body_size 8m;\n    client_body_buffer_size 1m;\n"
                "    client_body_in_single_buffer on;\n"
                "    location /frame {\n      mirror /read;\n      mirror_request_body on;\n"
                "      log_not_found off;\n      error_page 404 405 =200 @ok;\n    }\n"
                "    location = /read { internal; return 204; }\n"
                "    location @ok { return 200 \"ok\"; }\n  }\n}\n";
        // Flushes the configuration to disk before nginx is spawned to read it.
        conf.close();
        const std::string confPath = (dir_ / "nginx.conf").string();
        const std::string prefix = dir_.string();
        std::vector<std::string> args = {binary, "-c", confPath, "-p", prefix};
        std::vector<char*> argv;
        // These pointers lead into the strings of `args`, which must stay unchanged until the
        // spawn; the list has to end in a null pointer.
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (::posix_spawn(&pid_, binary, nullptr, nullptr, argv.data(), environ) != 0) return false;
        // Tries to connect up to 200 times, 25 ms apart, so about 5 s in all; the first connection
        // accepted means nginx is listening.
        for (int i = 0; i < 200; ++i) {
            if (const int fd = test::connectTo(port_); fd >= 0) {
                ::close(fd);
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        return false;
    }
    // The check on pid_ matters because kill() with -1 would signal every process this user may
    // signal. The folder goes only after the process has been waited for, so nginx is no longer
    // writing there, and the error code keeps remove_all() from throwing out of a destructor.
    ~Nginx() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
        std::error_code ec;
        if (!dir_.empty()) fs::remove_all(dir_, ec);
    }
    uint16_t port() const { return port_; }
    pid_t pid() const { return pid_; }

private:
    fs::path dir_;
    uint16_t port_ = 0;
    pid_t pid_ = -1;
};

struct Round {
    double perSecond = 0;
    double cpuMicrosPerPicture = 0;
    size_t failed = 0;
};

// `cpu` returns CPU seconds used so far and is called just before and just after the load. 0.9 s
// spent over 6000 answered posts gives 150 us a picture. Work on failed posts is in the CPU time
// but not in the divisor, so the figure is only meaningful when few failed.
template <typename CPU>
Round measure(uint16_t port, const std::string& request, int connections, double seconds, CPU cpu) {
    const double c0 = cpu();
    const auto f = bench::postLoad(port, request, connections, seconds);
    Round r;
    r.perSecond = f.perSecond();
    r.failed = f.failed;
    r.cpuMicrosPerPicture = f.answered ? (cpu() - c0) / double(f.answered) * 1e6 : 0;
    return r;
}

// Sorts by throughput and returns one whole round, so its CPU and failure figures belong to the
// same run as its speed. An even count takes the upper middle: index 2 of 4. `rounds` must not be
// empty.
Round median(std::vector<Round> rounds) {
    std::sort(rounds.begin(), rounds.end(), [](const Round& a, const Round& b) { return a.perSecond < b.perSecond; });
    return rounds[rounds.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const bench::Usage usage("bench_frame_load", "[SECONDS [ROUNDS]]",
                             "The frame port against nginx on 300 KB posts over 1 and 8 kept-alive connections,\n"
                             "taking turns for ROUNDS rounds (3) of SECONDS (3); the median pictures a second and CPU\n"
                             "per picture of each.\n");
    if (bench::asksHelp(argc, argv)) return usage.help();
    const auto secondsGiven = bench::numberAt(argc, argv, 1, 3.0);
    const auto roundsGiven = bench::numberAt(argc, argv, 2, 3);
    if (argc > 3 || !secondsGiven || !roundsGiven) return usage.refuse();
    log::setStderrEnabled(false);
    const double seconds = *secondsGiven;
    // At least one round, since median() indexes into the list.
    const int rounds = std::max(1, *roundsGiven);

    SenderGate gate{false, [](const PairingToken& t) -> std::optional<std::string> {
                        if (t == token) return "phone-1";
                        return std::nullopt;
                    }};
    // Port 0 leaves the choice to the system, so the real port is asked for below.
    auto receiver = Receiver::create(0, ReceiverLimits::standard(), true, gate);
    receiver->start();
    // Waits for the receiver's queue to run an empty block after start(), before the bound port is
    // read.
    receiver->queue()->sync([] {});
    const uint16_t receiverPort = receiver->boundPort().value_or(0);
    Nginx nginx;
    if (!nginx.start()) {
        std::printf("nginx (%s) could not be started; only the frame port is measured\n", Nginx::binary);
    }

    std::string body(bodyBytes, '\0');
    // Fills the body with varied bytes that are the same in every run: byte 0 is 0 and byte 1 is
    // 187, the low eight bits of 2654435761 >> 13. It is labelled image/jpeg but is not a picture.
    for (size_t i = 0; i < body.size(); ++i) body[i] = char((i * 2654435761u) >> 13);
    // Built once and sent unchanged to both servers. Content-Length must match the body exactly,
    // or on a kept-alive connection the server would take the start of the next post for body, or
    // body for the next post.
    const std::string request = "POST /frame HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: image/jpeg\r\nContent-Length: " +
                                std::to_string(body.size()) + "\r\nX-Mirola-Token: " + token.hex() +
                                "\r\nX-Mirola-Keep-Alive: 1\r\n\r\n" + body;

    const pid_t self = ::getpid();
    for (int connections : {1, 8}) {
        std::vector<Round> ours, theirs;
        for (int r = 0; r < rounds; ++r) {
            // The threads that generate the load run in this same process, so only those with the
            // receiver's name are charged to the frame port. nginx is a process of its own and is
            // counted whole.
            ours.push_back(measure(receiverPort, request, connections, seconds,
                                   [self] { return cpuOf(self, "mirola.receiver"); }));
            if (nginx.pid() > 0)
                theirs.push_back(measure(nginx.port(), request, connections, seconds,
                                         [&] { return cpuOf(nginx.pid()); }));
        }
        const Round a = median(ours);
        // MB/s counts the bodies alone, in millions of bytes: 2000 pictures/s of 300,000 bytes is
        // 600 MB/s.
        std::printf("%d connection(s), 300 KB posts: frame port %7.0f pictures/s (%5.0f MB/s), %5.1f us CPU/picture, %zu failed\n",
                    connections, a.perSecond, a.perSecond * double(bodyBytes) / 1e6, a.cpuMicrosPerPicture, a.failed);
        if (!theirs.empty()) {
            const Round b = median(theirs);
            std::printf("%d connection(s), 300 KB posts: nginx      %7.0f pictures/s (%5.0f MB/s), %5.1f us CPU/picture, %zu failed\n",
                        connections, b.perSecond, b.perSecond * double(bodyBytes) / 1e6, b.cpuMicrosPerPicture, b.failed);
            // Above 1 the frame port is the faster; 0.00 stands for an nginx round without a
            // single 200 answer.
            std::printf("%d connection(s): frame port / nginx throughput %.2f\n", connections,
                        b.perSecond > 0 ? a.perSecond / b.perSecond : 0.0);
        }
        std::fflush(stdout);
    }
    receiver->stop();
    // As after start(), an empty block is waited for, so the queue has run past this point before
    // the receiver and the gate go out of scope.
    receiver->queue()->sync([] {});
    return 0;
}
