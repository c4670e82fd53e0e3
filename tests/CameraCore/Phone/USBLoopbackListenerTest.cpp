#include "CameraCore/Phone/USBLoopbackListener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "tests/Support/QueueTeardown.h"
#include "tests/Support/SocketHelpers.h"

using namespace mirola;
using namespace std::chrono_literals;

namespace {

using test::connectTo;
using test::eventually;
using test::loopback;

// A listening socket on 127.0.0.1 holding a port; its port through `port`.
int holdPort(uint16_t& port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a = loopback(port);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 1) != 0) {
        ::close(fd);
        return -1;
    }
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    return fd;
}

// Sockets only: the queue's own machinery and the sanitizers' threads open
// other descriptors when they please.
size_t openSockets() {
    size_t n = 0;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
        n += std::filesystem::read_symlink(e.path(), ec).string().starts_with("socket:");
    }
    return n;
}

// The listener's last tasks hold it and it holds its queue: both are let
// finish and dropped here, so neither goes on the queue's own thread.
void drop(std::shared_ptr<USBLoopbackListener>& listener, std::shared_ptr<SerialQueue>& queue) {
    EXPECT_TRUE(test::waitFor(
        [&] {
            queue->sync([] {});
            return listener.use_count() == 1;
        },
        30));
    listener.reset();
    EXPECT_TRUE(test::dropQueue(queue));
}

}  // namespace

TEST(USBLoopbackListener, StartTwiceIsOneSocketAndStopThenStartIsANewOne) {
    auto queue = SerialQueue::create("test.phone.listener");
    auto listener = USBLoopbackListener::create(0, queue, 0.01);
    std::atomic<int> accepted{0};
    listener->setOnAccept([&](int fd) {
        ++accepted;
        ::close(fd);
    });
    queue->sync([] {});
    const size_t before = openSockets();
    listener->start();
    listener->start();
    queue->sync([] {});
    EXPECT_EQ(openSockets(), before + 1);
    auto port = listener->boundPort();
    ASSERT_TRUE(port);
    EXPECT_NE(*port, 0);
    EXPECT_EQ(listener->boundAddress(), "127.0.0.1");

    // Several connections waiting at once are all taken.
    int clients[3];
    for (int& c : clients) {
        c = connectTo(*port);
        ASSERT_GE(c, 0);
    }
    EXPECT_TRUE(eventually([&] { return accepted.load() == 3; }));
    for (int c : clients) ::close(c);

    listener->stop();
    queue->sync([] {});
    EXPECT_FALSE(listener->boundPort());
    EXPECT_FALSE(listener->boundAddress());
    queue->sync([] {});
    EXPECT_EQ(openSockets(), before);
    EXPECT_EQ(connectTo(*port), -1);

    listener->start();
    queue->sync([] {});
    auto again = listener->boundPort();
    ASSERT_TRUE(again);
    int c = connectTo(*again);
    EXPECT_GE(c, 0);
    EXPECT_TRUE(eventually([&] { return accepted.load() == 4; }));
    ::close(c);
    listener->stop();
    drop(listener, queue);
}

TEST(USBLoopbackListener, ReopenRebindsTheConfiguredPortOnlyWhileStarted) {
    uint16_t port = 0;
    ::close(holdPort(port));  // a port that was free a moment ago
    auto queue = SerialQueue::create("test.phone.reopen");
    auto listener = USBLoopbackListener::create(port, queue, 0.01);
    std::atomic<int> accepted{0};
    listener->setOnAccept([&](int fd) {
        ++accepted;
        ::close(fd);
    });

    listener->reopen();
    queue->sync([] {});
    EXPECT_FALSE(listener->boundPort());

    listener->start();
    ASSERT_TRUE(eventually([&] { return listener->boundPort() == port; }));
    listener->reopen();
    // The old socket is closed on the queue's next pass, the new one opened
    // right after.
    queue->sync([] {});
    queue->sync([] {});
    ASSERT_TRUE(eventually([&] { return listener->boundPort() == port; }));
    int c = connectTo(port);
    EXPECT_GE(c, 0);
    EXPECT_TRUE(eventually([&] { return accepted.load() == 1; }));
    ::close(c);
    listener->stop();
    drop(listener, queue);
}

TEST(USBLoopbackListener, ATakenPortIsRetriedUntilItFreesUp) {
    uint16_t port = 0;
    int blocker = holdPort(port);
    ASSERT_GE(blocker, 0);
    auto queue = SerialQueue::create("test.phone.retry");
    auto listener = USBLoopbackListener::create(port, queue, 0.005);
    listener->start();
    queue->sync([] {});
    EXPECT_FALSE(listener->boundPort());
    ::close(blocker);
    EXPECT_TRUE(eventually([&] { return listener->boundPort() == port; }));

    // With no one to take them, connections are closed rather than left open.
    int c = connectTo(port);
    ASSERT_GE(c, 0);
    char byte;
    EXPECT_EQ(::read(c, &byte, 1), 0);
    ::close(c);

    // Stopped, it gives up the port and tries no more. The socket is closed
    // by its watch's cancel, which runs on the queue's pass after the stop.
    listener->stop();
    queue->sync([] {});
    queue->sync([] {});
    blocker = holdPort(port);
    EXPECT_GE(blocker, 0);
    ::close(blocker);
    std::this_thread::sleep_for(50ms);  // ten retry delays
    queue->sync([] {});
    EXPECT_FALSE(listener->boundPort());
    drop(listener, queue);
}
