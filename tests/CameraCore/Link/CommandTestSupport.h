/*
 * Client sends text made by request and hands all the bytes received so far to parse, again after
 * each arrival, until the Reply is complete. Each fake either gives back fields a test has set or
 * records the calls it gets. Recording is done under a mutex, since the server calls from its own
 * thread while the test reads. FakeRemoteDesk also holds the answers back, so a test decides when,
 * and how often, a request is completed.
 */
#pragma once
// A phone's side of the command port for tests: one request per real TCP
// connection on 127.0.0.1, the reply read back and its body parsed as JSON;
// and small fakes of the services the routes read.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "CameraCore/Link/CommandServices.h"
#include "CameraCore/Link/ServiceAdvert.h"

namespace mirola::commandtest {

// A reply that was cut short can still hold its status and headers, because parse fills them in
// before it checks the body's length. The body stays empty until complete is true.
struct Reply {
    int status = 0;
    std::string reason;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    bool complete = false;  // a whole head and Content-Length bytes of body

    // Compares names exactly, letter case included, and gives the first match.
    std::optional<std::string> header(std::string_view name) const {
        for (const auto& [n, v] : headers)
            if (n == name) return v;
        return std::nullopt;
    }
    // The body as JSON; a test failure when it does not parse.
    nlohmann::json json() const {
        // The last argument turns exceptions off: bad text gives a discarded value, which the next
        // line reports as a test failure.
        auto parsed = nlohmann::json::parse(body, nullptr, false);
        EXPECT_FALSE(parsed.is_discarded()) << "not JSON: " << body;
        return parsed;
    }
};

// A connected client socket; bound first so its local port can be
// registered as the cable bridge's before it connects.
class Client {
public:
    Client() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        // The port stays zero, so bind picks a free one; getsockname below then tells which.
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
        socklen_t len = sizeof local;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &len);
        localPort_ = ntohs(local.sin_port);
    }
    ~Client() {
        if (fd_ >= 0) ::close(fd_);
    }
    // A copy would close the same descriptor a second time.
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    uint16_t localPort() const { return localPort_; }

    bool connect(uint16_t port) {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return ::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
    }
    void send(std::string_view bytes) {
        while (!bytes.empty()) {
            // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL makes a
            // connection closed by the server an error here and not a signal that would end the
            // test program.
            const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0) return;
            bytes.remove_prefix(static_cast<size_t>(n));
        }
    }
    // Ends only the sending direction; replies can still be read.
    void shutdownWrite() { ::shutdown(fd_, SHUT_WR); }

    // Reads until the reply is whole, the server closes, or `limit` seconds
    // pass (a safety net against a hang, not a measurement).
    Reply read(double limit = 10) {
        std::string raw;
        Reply reply;
        while (!reply.complete) {
            // The limit is counted afresh for each wait, so a reply that arrives in pieces may
            // take longer in total.
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(limit * 1000)) <= 0) break;
            char buffer[4096];
            const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
            // Zero means the server ended the stream, a negative value an error such as a reset.
            // Both are remembered for closedByServer.
            if (n <= 0) {
                closed_ = true;
                break;
            }
            raw.append(buffer, static_cast<size_t>(n));
            // Parses from the start each time, so it does not matter where the stream was split.
            reply = parse(raw);
        }
        return reply;
    }
    // True when the server closes the connection (EOF or reset) in time.
    bool closedByServer(double limit = 10) {
        if (closed_) return true;
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(limit * 1000)) <= 0) return false;
        char buffer[256];
        // Makes a single read, so reply bytes that are still unread give false. Read the whole
        // reply first.
        return ::recv(fd_, buffer, sizeof buffer, 0) <= 0;
    }

    static Reply parse(const std::string& raw) {
        Reply r;
        const size_t end = raw.find("\r\n\r\n");
        if (end == std::string::npos) return r;
        const std::string head = raw.substr(0, end);
        size_t lineEnd = head.find("\r\n");
        const std::string status = head.substr(0, lineEnd);
        // Twelve is the nine characters of "HTTP/1.1 " plus three digits. In "HTTP/1.1 200 OK" the
        // code is at 9 to 11 and the reason starts at 13.
        if (status.rfind("HTTP/1.1 ", 0) != 0 || status.size() < 12) return r;
        r.status = std::atoi(status.substr(9, 3).c_str());
        r.reason = status.size() > 13 ? status.substr(13) : "";
        // Without a Content-Length the body counts as empty, and the reply is complete once its
        // head is in.
        size_t length = 0;
        while (lineEnd != std::string::npos) {
            const size_t start = lineEnd + 2;
            // Moved on before the line is examined, so skipping a line without ": " still makes
            // progress. At the last line it becomes npos and the loop ends.
            lineEnd = head.find("\r\n", start);
            const std::string line = head.substr(start, lineEnd == std::string::npos ? std::string::npos : lineEnd - start);
            const size_t colon = line.find(": ");
            if (colon == std::string::npos) continue;
            r.headers.emplace_back(line.substr(0, colon), line.substr(colon + 2));
            if (line.substr(0, colon) == "Content-Length") length = std::strtoul(line.c_str() + colon + 2, nullptr, 10);
        }
        // The body starts four bytes after end, behind the blank line. Until length bytes are
        // there the reply stays incomplete and read goes on.
        if (raw.size() < end + 4 + length) return r;
        r.body = raw.substr(end + 4, length);
        r.complete = true;
        return r;
    }

private:
    int fd_ = -1;
    uint16_t localPort_ = 0;
    bool closed_ = false;
};

// Each field is a whole "Name: value" line without its line ending. The text ends with the blank
// line, so a caller can append a body directly.
inline std::string request(std::string_view method, std::string_view path,
                           const std::vector<std::string>& fields = {}) {
    std::string text = std::string(method) + " " + std::string(path) + " HTTP/1.1\r\nHost: mac\r\n";
    for (const auto& f : fields) text += f + "\r\n";
    return text + "\r\n";
}

// ---- Fakes -----------------------------------------------------------------

class FakeHub final : public CommandMicHub {
public:
    HubStatsReading reading;
    bool active = false;
    bool missing = false;
    std::vector<bool> sessions;
    std::vector<double> delays;
    // Mutable so that the const getters can take it. It guards sessions and delays; the other
    // fields are set by the test between requests.
    mutable std::mutex lock;

    HubStatsReading stats() const override { return reading; }
    bool micActive() const override { return active; }
    bool driverMissing() const override { return missing; }
    void setSession(bool on) override {
        std::lock_guard g(lock);
        sessions.push_back(on);
    }
    // Keeps the value as given, so a test can see what the server passed on before any clamping.
    void setDelay(double ms) override {
        std::lock_guard g(lock);
        delays.push_back(ms);
    }
    std::vector<double> delaysSet() const {
        std::lock_guard g(lock);
        return delays;
    }
    std::vector<bool> sessionsSet() const {
        std::lock_guard g(lock);
        return sessions;
    }
};

class FakeDevices final : public CommandAudioDevices {
public:
    std::vector<AudioDeviceReading> in, out;
    std::optional<uint32_t> defaultIn, defaultOut;
    std::vector<uint32_t> running;
    std::optional<std::string> call;
    std::string phone;  // the phone's microphone, while it stands for a phone

    std::vector<AudioDeviceReading> inputs() const override { return in; }
    std::vector<AudioDeviceReading> outputs() const override { return out; }
    std::optional<uint32_t> defaultInput() const override { return defaultIn; }
    std::optional<uint32_t> defaultOutput() const override { return defaultOut; }
    std::optional<bool> isRunningSomewhere(uint32_t id) const override {
        if (id == 666) return std::nullopt;  // unreadable
        // An id that is not listed counts as idle, which differs from the unreadable case above.
        return std::find(running.begin(), running.end(), id) != running.end();
    }
    std::optional<std::string> callAppRunning() const override { return call; }
    std::string phoneMic() const override { return phone; }
};

class FakeCamera final : public CommandCamera {
public:
    std::optional<std::string> target;
    bool streaming = false;
    std::optional<std::string> mountTarget() const override { return target; }
    bool isStreaming() const override { return streaming; }
};

class FakeBook final : public CommandRecorderBook {
public:
    struct Call {
        std::optional<std::string> device;
        bool onWiFi = false;
        std::optional<std::string> state;
        // Lets a test compare the whole list of calls at once.
        bool operator==(const Call&) const = default;
    };
    std::vector<Call> calls;
    std::mutex lock;

    CommandHeaders heartbeatHeaders(const std::optional<std::string>& device, bool onWiFi,
                                    const std::optional<std::string>& state, double now) override {
        std::lock_guard g(lock);
        calls.push_back({device, onWiFi, state});
        // The call is recorded before this check, so a request without a known phone can still be
        // seen by the test.
        if (!device) return {};
        return {{"X-Mirola-Record", "rec"}, {"X-Mirola-Host-Time", std::to_string(static_cast<int64_t>(now * 1e6))}};
    }
    std::vector<Call> taken() {
        std::lock_guard g(lock);
        return calls;
    }
};

// Keeps each completion until the test releases it, as a busy main thread would.
class FakeRemoteDesk final : public CommandRemoteDesk {
public:
    // Returns without calling done. Both lists grow together under the lock, so an index names the
    // same request in each.
    void answer(std::string route, std::string query, std::function<void(std::string)> done) override {
        std::lock_guard g(lock_);
        asked_.push_back(route + "?" + query);
        waiting_.push_back(std::move(done));
        cv_.notify_all();
    }
    bool waitForAsks(size_t count) {
        std::unique_lock g(lock_);
        // Gives false when ten seconds pass without enough requests.
        return cv_.wait_for(g, std::chrono::seconds(10), [&] { return asked_.size() >= count; });
    }
    void release(size_t index, std::string text) {
        std::function<void(std::string)> done;
        {
            std::lock_guard g(lock_);
            // Copied and not moved out, so the same request can be completed twice. An index that
            // was never asked makes at throw.
            done = waiting_.at(index);
        }
        // Called after the lock is released, so a completion that leads back into this desk does
        // not block on it.
        done(std::move(text));
    }
    std::vector<std::string> asked() {
        std::lock_guard g(lock_);
        return asked_;
    }

private:
    std::mutex lock_;
    std::condition_variable cv_;
    std::vector<std::string> asked_;
    std::vector<std::function<void(std::string)>> waiting_;
};

class FakeAdvert final : public ServiceAdvertising {
public:
    void publish(uint16_t port, std::string macID) override {
        std::lock_guard g(lock);
        // Tests compare this text literally, so a change of its form has to be made there too.
        events.push_back("publish " + std::to_string(port) + " id=" + macID);
    }
    void withdraw() override {
        std::lock_guard g(lock);
        events.push_back("withdraw");
    }
    std::vector<std::string> seen() {
        std::lock_guard g(lock);
        return events;
    }
    std::mutex lock;
    std::vector<std::string> events;
};

}  // namespace mirola::commandtest
