// A phone on a cable, as one process: a fake usbmuxd on the given socket path
// announces one USB phone and tunnels connections to its cable port, where a
// loopback listener hands them to a phone end that trusts one Mac key. The
// test drives it line by line on standard input; each command answers one
// line on standard output.
//
//   cable_test_phone <usbmuxd socket path> <approved Mac key hex> <phone id>
//   up                      -> "up" once a Mac is live (waits up to 10 s), else "down"
//   frame <n>               -> the Mac's status for one picture, or "none"
//   mic <seq>               -> "ok" (10 ms of a steady tone, session 7)
//   request <method> <path> -> "<status> <body>", or "none"
//   detach                  -> "ok" (the phone leaves the cable)
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "CameraCore/Cable/USBSocketStream.h"
#include "CameraCore/Phone/USBLoopbackListener.h"
#include "CameraCore/Phone/USBPhoneEnd.h"
#include "tests/Support/FakeUSBMux/FakeUSBMux.h"

using namespace mirola;
using namespace std::chrono_literals;

namespace {

// Waits for one completion that runs on the phone's queue.
template <class T>
struct Waiter {
    std::mutex m;
    std::condition_variable cv;
    std::optional<T> value;
    void set(T v) {
        std::lock_guard lock(m);
        value = std::move(v);
        cv.notify_all();
    }
    std::optional<T> get() {
        std::unique_lock lock(m);
        cv.wait_for(lock, 10s, [&] { return value.has_value(); });
        return value;
    }
};

std::vector<uint8_t> micBody(uint32_t session, uint32_t seq) {
    std::vector<uint8_t> b;
    for (uint32_t v : {session, seq}) {
        for (int shift = 24; shift >= 0; shift -= 8) b.push_back(static_cast<uint8_t>(v >> shift));
    }
    for (int i = 0; i < 480; ++i) {
        const int16_t s = 8000;
        b.push_back(static_cast<uint8_t>(static_cast<uint16_t>(s)));
        b.push_back(static_cast<uint8_t>(static_cast<uint16_t>(s) >> 8));
    }
    return b;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: cable_test_phone <socket> <mac key> <phone id>\n");
        return 2;
    }
    testing::FakeUSBMux mux(argv[1]);
    if (!mux.ok()) return 1;
    auto queue = SerialQueue::create("cable-test-phone");
    auto phone = USBPhoneEnd::create(queue, USBHello::make("Test Pad", argv[3], "", "iPad"),
                                     {{argv[2], "MAC", "Mac", std::nullopt}});
    auto listener = USBLoopbackListener::create(0, queue, 0.05);
    listener->setOnAccept([queue, weak = std::weak_ptr<USBPhoneEnd>(phone)](int fd) {
        auto p = weak.lock();
        if (!p) return;
        p->adopt(USBSocketStream::create(fd, queue));
    });
    listener->start();
    auto until = std::chrono::steady_clock::now() + 10s;
    while (!listener->boundPort() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
    if (!listener->boundPort()) return 1;
    mux.attach(1, *listener->boundPort());
    std::cout << "ready" << std::endl;

    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream in(line);
        std::string command;
        in >> command;
        if (command == "up") {
            auto end = std::chrono::steady_clock::now() + 10s;
            while (!phone->isUp() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(1ms);
            std::cout << (phone->isUp() ? "up" : "down") << std::endl;
        } else if (command == "frame") {
            std::string n;
            in >> n;
            const std::string jpeg = "\xFF\xD8picture " + n + "\xFF\xD9";
            Waiter<std::optional<int>> w;
            phone->sendFrame("pu", "nominal", "nominal", {jpeg.begin(), jpeg.end()},
                             [&w](std::optional<int> s) { w.set(s); });
            auto s = w.get();
            std::cout << (s && *s ? std::to_string(**s) : "none") << std::endl;
        } else if (command == "mic") {
            uint32_t seq = 0;
            in >> seq;
            phone->sendMic(micBody(7, seq));
            queue->sync([] {});
            std::cout << "ok" << std::endl;
        } else if (command == "request") {
            std::string method, path;
            in >> method >> path;
            Waiter<std::pair<std::optional<int>, std::optional<std::vector<uint8_t>>>> w;
            phone->request(method, path, [&w](std::optional<int> s, std::optional<std::vector<uint8_t>> b) {
                w.set({s, std::move(b)});
            });
            auto r = w.get();
            if (r && r->first) {
                std::string body;
                if (r->second) body.assign(r->second->begin(), r->second->end());
                std::cout << *r->first << " " << body << std::endl;
            } else {
                std::cout << "none" << std::endl;
            }
        } else if (command == "detach") {
            mux.detach(1);
            std::cout << "ok" << std::endl;
        } else {
            std::cout << "?" << std::endl;
        }
    }
    listener->stop();
    queue->sync([&] { phone->close(); });
    return 0;
}
