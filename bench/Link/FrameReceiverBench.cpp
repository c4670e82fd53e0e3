// The frame port over loopback: 300 KB pictures posted with keep-alive on 1
// or 8 connections. Prints pictures/s, bytes/s, and the time from the last
// body byte read to the frame-available signal (p50/p99, microseconds).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <thread>

#include <benchmark/benchmark.h>

#include "CameraCore/Link/FrameReceiver.h"
#include "tests/Support/SocketHelpers.h"

using namespace mirola;

namespace {

// Runs a real receiver in this process and drives it from one client thread per connection, all
// posting the same prepared request. The receiver's callback adds each picture's delay to a shared
// list under a mutex, while the threads only note whether their posts succeeded. Connections are
// opened once, before the timed loop, so connecting is not measured. The list is sorted only after
// the receiver has been stopped and its queue has run empty.
constexpr size_t kBodyBytes = 300 * 1000;
// With 8 connections one iteration posts 320 pictures, 96 MB of bodies.
constexpr int kPicturesPerConnection = 40;

// Used by both the gate and the request header, so the posts match the one sender the gate knows.
const PairingToken kToken = *PairingToken::fromBytes(std::vector<uint8_t>(32, 0x5A));

// Without TCP_NODELAY the short last piece of a picture could be held back until earlier data is
// acknowledged, and that wait would be measured. A failed connect is passed on for the caller to
// count.
int connectTo(uint16_t port) {
    const int fd = test::connectTo(port);
    const int one = 1;
    if (fd >= 0) ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

// Posts `count` pictures on one kept-alive connection, each waiting for its answer.
bool postPictures(int fd, const std::string& request, int count) {
    char reply[4096];
    for (int i = 0; i < count; ++i) {
        std::string_view rest = request;
        while (!rest.empty()) {
            // send may take only part of the rest, hence the loop. MSG_NOSIGNAL turns a closed
            // connection into an error here instead of a SIGPIPE that ends the process.
            const ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
            if (n <= 0) return false;
            rest.remove_prefix(static_cast<size_t>(n));
        }
        // The answer is small and comes in one piece on loopback; it ends with "ok".
        size_t got = 0;
        while (got < 2 || std::string_view(reply, got).substr(got - 2) != "ok") {
            const ssize_t n = ::recv(fd, reply + got, sizeof reply - got, 0);
            if (n <= 0) return false;
            got += static_cast<size_t>(n);
            // A full buffer starts over: recv with no room left would return 0, which reads as a
            // closed connection.
            if (got == sizeof reply) got = 0;
        }
    }
    return true;
}

void BM_FrameReceiver(benchmark::State& state) {
    const int connections = static_cast<int>(state.range(0));
    SenderGate gate{false, [](const PairingToken& t) -> std::optional<std::string> {
                        if (t == kToken) return "phone-1";
                        return std::nullopt;
                    }};
    auto receiver = Receiver::create(0, ReceiverLimits::standard(), true, gate);
    std::mutex mutex;
    std::vector<double> latencies;
    latencies.reserve(1 << 16);
    receiver->setOnFrameAvailable([&] {
        // Read before the frames are taken, so the cost of taking them stays out of the latency.
        const double now = CameraClock::now();
        for (const auto& f : receiver->takeLatestFrames()) {
            std::lock_guard g(mutex);
            latencies.push_back(now - f.receivedAt);
        }
    });
    receiver->start();
    // An empty block run with sync returns after the work queued before it, so whatever start()
    // queued is done before the port is asked.
    receiver->queue()->sync([] {});
    const uint16_t port = receiver->boundPort().value_or(0);

    std::string request = "POST /frame HTTP/1.1\r\nContent-Type: image/jpeg\r\nContent-Length: " +
                          std::to_string(kBodyBytes) + "\r\nX-Mirola-Token: " + kToken.hex() +
                          "\r\nX-Mirola-Keep-Alive: 1\r\n\r\n";
    request += std::string(kBodyBytes, '\xAB');

    std::vector<int> fds;
    for (int i = 0; i < connections; ++i) fds.push_back(connectTo(port));
    if (std::count(fds.begin(), fds.end(), -1) > 0) {
        state.SkipWithError("cannot connect");
        return;
    }

    bool ok = true;
    for (auto _ : state) {
        std::vector<std::thread> threads;
        // char and not bool: vector<bool> packs its flags into shared words, and threads writing
        // neighbouring flags would race.
        std::vector<char> results(static_cast<size_t>(connections), 1);
        for (int i = 0; i < connections; ++i) {
            threads.emplace_back([&, i] { results[static_cast<size_t>(i)] = postPictures(fds[static_cast<size_t>(i)], request, kPicturesPerConnection); });
        }
        for (auto& t : threads) t.join();
        ok = ok && std::count(results.begin(), results.end(), 0) == 0;
    }
    for (int fd : fds) ::close(fd);
    receiver->stop();
    receiver->queue()->sync([] {});
    if (!ok) {
        state.SkipWithError("a post failed");
        return;
    }

    const int64_t pictures = state.iterations() * connections * kPicturesPerConnection;
    state.SetItemsProcessed(pictures);
    state.SetBytesProcessed(pictures * static_cast<int64_t>(kBodyBytes));
    state.counters["pictures/s"] = benchmark::Counter(static_cast<double>(pictures), benchmark::Counter::kIsRate);
    std::lock_guard g(mutex);
    std::sort(latencies.begin(), latencies.end());
    if (!latencies.empty()) {
        // With 1000 values, 0.50 picks index 500. The min keeps the index inside the list for any
        // q up to 1, and 1e6 turns seconds into microseconds.
        auto at = [&](double q) { return latencies[std::min(latencies.size() - 1, static_cast<size_t>(q * static_cast<double>(latencies.size())))] * 1e6; };
        state.counters["signal_p50_us"] = at(0.50);
        state.counters["signal_p99_us"] = at(0.99);
    }
    state.counters["stored"] = static_cast<double>(receiver->snapshot().frames);
}
// Wall time is used because the posting happens in other threads, whose work the main thread's CPU
// time would not show.
BENCHMARK(BM_FrameReceiver)->Arg(1)->Arg(8)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
