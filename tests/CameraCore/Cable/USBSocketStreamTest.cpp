#include "CameraCore/Cable/USBSocketStream.h"

#include "CameraCore/Cable/USBMessage.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "tests/Support/SocketHelpers.h"

using namespace mirola;
using namespace std::chrono_literals;

namespace {

using test::eventually;

bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

// Everything the far end reads until end of file, on its own thread.
std::future<USBBytes> drain(int fd) {
    return std::async(std::launch::async, [fd] {
        USBBytes all;
        uint8_t buf[65536];
        for (;;) {
            ssize_t n = ::read(fd, buf, sizeof buf);
            if (n <= 0) break;
            all.insert(all.end(), buf, buf + n);
        }
        ::close(fd);
        return all;
    });
}

}  // namespace

TEST(USBSocketStream, WriteQueueKeepsOrderAndItsCapOnlyWhileSomethingIsPending) {
    constexpr size_t MiB = 1024 * 1024;
    struct Send {
        size_t bytes;
        bool accepted;
    };
    struct Case {
        const char* name;
        std::vector<Send> sends;
    };
    const Case cases[] = {
        // An idle stream takes one send larger than the cap; with that
        // backlog, even a tiny send is refused.
        {"over the cap when idle", {{8 * MiB, true}, {16, false}}},
        // A partly written send leaves a backlog; the next joins it; one
        // that would pass the cap is refused and the others still go out.
        {"joins then refused", {{4 * MiB, true}, {1 * MiB, true}, {2 * MiB, false}}},
    };
    for (const auto& c : cases) {
        auto queue = SerialQueue::create("test.cable.stream");
        int fds[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        auto stream = USBSocketStream::create(fds[0], queue, 6 * MiB);
        USBBytes expected;
        queue->sync([&] {
            stream->start();
            uint8_t fill = 1;
            for (const auto& s : c.sends) {
                USBBytes chunk(s.bytes, fill++);
                EXPECT_EQ(stream->send(chunk), s.accepted) << c.name << " " << s.bytes;
                if (s.accepted) expected.insert(expected.end(), chunk.begin(), chunk.end());
                EXPECT_GT(stream->queuedBytes(), 0u) << c.name;  // the socket cannot take megabytes at once
            }
        });
        auto received = drain(fds[1]);
        ASSERT_TRUE(eventually([&] {
            size_t left = 1;
            queue->sync([&] { left = stream->queuedBytes(); });
            return left == 0;
        })) << c.name;
        queue->sync([&] { stream->close(); });
        ASSERT_EQ(received.wait_for(10s), std::future_status::ready) << c.name;  // end of file: socket closed
        EXPECT_TRUE(received.get() == expected) << c.name;
    }
}

TEST(USBSocketStream, PeerCloseEndsTheStreamOnceAndLaterSendsAreRefused) {
    auto queue = SerialQueue::create("test.cable.peer");
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    auto stream = USBSocketStream::create(fds[0], queue);
    std::atomic<int> closedCalls{0};
    USBBytes got;
    queue->sync([&] {
        stream->setOnBytes([&](std::span<const uint8_t> b) { got.insert(got.end(), b.begin(), b.end()); });
        stream->setOnClosed([&] { ++closedCalls; });
        stream->start();
    });
    ASSERT_EQ(::write(fds[1], "hello", 5), 5);
    ::close(fds[1]);
    ASSERT_TRUE(eventually([&] { return closedCalls.load() == 1; }));
    queue->sync([&] {
        EXPECT_EQ(std::string(got.begin(), got.end()), "hello");
        EXPECT_TRUE(stream->isClosed());
        const uint8_t b = 1;
        EXPECT_FALSE(stream->send(std::span<const uint8_t>(&b, 1)));
    });
    queue->sync([] {});  // the read source's cancel has finished
    EXPECT_FALSE(isOpen(fds[0]));
    EXPECT_EQ(closedCalls.load(), 1);
}

TEST(USBSocketStream, DescriptorIsClosedOnceAfterItsSourcesHowEverTheStreamEnds) {
    enum class End { closeWithBacklog, dropWithBacklog, closeUnstarted };
    for (End end : {End::closeWithBacklog, End::dropWithBacklog, End::closeUnstarted}) {
        auto queue = SerialQueue::create("test.cable.fd");
        int fds[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        auto stream = USBSocketStream::create(fds[0], queue);
        int calls = 0;
        queue->sync([&] {
            stream->setOnClosed([&] { ++calls; });
            if (end != End::closeUnstarted) {
                stream->start();
                USBBytes big(4 * 1024 * 1024, 7);
                EXPECT_TRUE(stream->send(big));
                EXPECT_GT(stream->queuedBytes(), 0u);  // read and write sources both live
            }
            if (end == End::dropWithBacklog) {
                stream.reset();
            } else {
                stream->close();
                stream->close();
            }
        });
        queue->sync([] {});
        queue->sync([] {});
        EXPECT_FALSE(isOpen(fds[0]));
        // A new descriptor that takes the freed number must survive: nothing
        // closes the old number a second time.
        int reused = ::dup(fds[1]);
        queue->sync([] {});
        queue->sync([] {});
        EXPECT_TRUE(isOpen(reused));
        EXPECT_EQ(calls, 0);  // close() and dropping report nothing
        // Every duplicate is gone too: after what was sent, the peer reads
        // end of file rather than "nothing yet".
        ::fcntl(fds[1], F_SETFL, O_NONBLOCK);
        char buf[65536];
        ssize_t n;
        while ((n = ::read(fds[1], buf, sizeof buf)) > 0) {
        }
        EXPECT_EQ(n, 0);
        ::close(reused);
        ::close(fds[1]);
    }
}
