// A Mac end and a phone end of the cable, each on its own queue, over a
// socket pair and over TCP through the phone's loopback listener: hello,
// challenge, proof, the phone's approvals, pictures, beats and silence.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "CameraCore/Cable/USBChannel.h"
#include "CameraCore/Cable/USBProof.h"
#include "CameraCore/Cable/USBSocketStream.h"
#include "CameraCore/Phone/USBApprovals.h"
#include "CameraCore/Phone/USBLoopbackListener.h"
#include "Platform/Clock/Clock.h"
#include "Platform/Crypto/Crypto.h"
#include "tests/Support/QueueTeardown.h"
#include "tests/Support/SocketHelpers.h"

using namespace mirola;
using namespace std::chrono_literals;

namespace {

using test::connectTo;
using test::eventually;

// Short beats, with a silence limit that thirty beats fit in: on a loaded
// machine a thread can stall for a few hundred milliseconds, which must not
// drop a healthy link.
USBTiming quick() {
    USBTiming t;
    t.beatEvery = 0.05;
    t.deadAfter = 1.5;
    return t;
}

// Short beats under the standard silence limit, for a link that must stay
// up over several limits: a loaded machine can stall every thread for well
// over a second, which must not drop a healthy link.
USBTiming steady() {
    USBTiming t;
    t.beatEvery = 0.05;
    return t;
}

USBTiming neverBeats() {
    USBTiming t;
    t.beatEvery = 1000;
    t.deadAfter = 1000;
    return t;
}

// The Mac's side of one tunnel: its hello first, then a proof for the
// phone's challenge, signed with `signer` (the announced key, or a forger's).
class MacPeer : public std::enable_shared_from_this<MacPeer> {
public:
    MacPeer(std::shared_ptr<USBByteStream> stream, std::shared_ptr<Queue> queue, USBTiming timing, USBMacKey key,
            USBMacKey signer)
        : channel(USBChannel::create(std::move(stream), queue, timing)),
          hello(USBMacKeys::hello(key, "Studio Mac", "MAC-1", "mac")),
          signer(std::move(signer)) {}

    void start() {
        std::weak_ptr<MacPeer> weak = weak_from_this();
        channel->setOnMessage([weak](const USBMessage& m) {
            if (auto self = weak.lock()) self->received(m);
        });
        channel->setOnClosed([weak] {
            if (auto self = weak.lock()) self->closed = true;
        });
        channel->start();
        // Taken before the send: the phone may hear the bytes before a busy
        // machine lets this thread read the clock again.
        lastSent = clocks::uptime();
        channel->send(USBMessage{USBMessage::Hello{hello}});
    }

    void received(const USBMessage& m) {
        if (auto c = m.as<USBMessage::Challenge>()) {
            auto proof = USBMacKeys::proof(signer, c->nonce, hello);
            lastSent = clocks::uptime();
            if (proof) channel->send(USBMessage{USBMessage::Proof{USBBytes(proof->begin(), proof->end())}});
        } else if (auto h = m.as<USBMessage::Hello>()) {
            std::lock_guard lock(mutex);
            phoneHello = h->hello;
        } else if (m.is<USBMessage::AskingOwner>()) {
            askingOwner = true;
        } else if (m.is<USBMessage::Declined>()) {
            declined = true;
        } else if (auto f = m.as<USBMessage::Frame>()) {
            pictureBytes += f->frame.jpeg.size();
            channel->send(USBMessage{USBMessage::FrameAck{f->frame.seq, 200}});
        }
    }

    std::optional<USBHello> helloFromPhone() {
        std::lock_guard lock(mutex);
        return phoneHello;
    }

    const std::shared_ptr<USBChannel> channel;
    const USBHello hello;
    const USBMacKey signer;
    std::atomic<bool> closed{false};
    std::atomic<bool> askingOwner{false};
    std::atomic<bool> declined{false};
    std::atomic<size_t> pictureBytes{0};
    std::atomic<double> lastSent{0};
    std::mutex mutex;
    std::optional<USBHello> phoneHello;
};

// The phone's side: waits for the Mac's hello, challenges it, checks the
// proof against the announced key and lets its approvals decide.
class PhonePeer : public std::enable_shared_from_this<PhonePeer> {
public:
    PhonePeer(std::shared_ptr<USBByteStream> stream, std::shared_ptr<Queue> queue, USBTiming timing,
              USBApprovals approvals)
        : channel(USBChannel::create(std::move(stream), queue, timing)), approvals(std::move(approvals)) {}

    void start() {
        std::weak_ptr<PhonePeer> weak = weak_from_this();
        channel->setOnMessage([weak](const USBMessage& m) {
            if (auto self = weak.lock()) self->received(m);
        });
        channel->setOnClosed([weak] {
            if (auto self = weak.lock()) {
                self->closed = true;
                self->closedAt = clocks::uptime();
            }
        });
        channel->start();
    }

    void received(const USBMessage& m) {
        if (!macHello) {
            auto h = m.as<USBMessage::Hello>();
            if (!h || !USBProof::isValidKey(h->hello.key)) return refuse();
            macHello = h->hello;
            nonce = crypto::randomBytes(USBProof::nonceBytes);
            channel->send(USBMessage{USBMessage::Challenge{nonce}});
        } else if (!up) {
            auto p = m.as<USBMessage::Proof>();
            if (!p || !USBProof::isValid(p->signature, nonce, *macHello)) return refuse();
            switch (approvals.verdict(macHello->key, true, clocks::uptime())) {
                case USBApprovals::Verdict::allow:
                    channel->send(USBMessage{USBMessage::Hello{USBHello::make("Pad", "PHONE-7", "", "iPad")}});
                    up = true;
                    break;
                case USBApprovals::Verdict::ask: channel->send(USBMessage{USBMessage::AskingOwner{}}); break;
                case USBApprovals::Verdict::refuse:
                    channel->send(USBMessage{USBMessage::Declined{}});
                    refuse();
                    break;
            }
        } else if (auto a = m.as<USBMessage::FrameAck>()) {
            ackedSeq = a->seq;
            ackedStatus = a->status;
        }
    }

    void refuse() {
        refused = true;
        channel->close();
    }

    const std::shared_ptr<USBChannel> channel;
    USBApprovals approvals;
    std::optional<USBHello> macHello;
    USBBytes nonce;
    std::atomic<bool> up{false};
    std::atomic<bool> refused{false};
    std::atomic<bool> closed{false};
    std::atomic<double> closedAt{0};
    std::atomic<uint32_t> ackedSeq{0};
    std::atomic<uint16_t> ackedStatus{0};
};

enum class Transport { socketPair, tcp };

class CableHandshake : public ::testing::TestWithParam<Transport> {
protected:
    void connect(USBTiming macTiming, USBTiming phoneTiming, bool approved, bool forged) {
        USBApprovals approvals;
        if (approved) approvals.approve(macKey.publicHex(), "MAC-1", "Studio Mac", "mac");
        auto signer = forged ? USBMacKeys::generate() : macKey;
        auto makePhone = [=, this](int fd) {
            auto p = std::make_shared<PhonePeer>(USBSocketStream::create(fd, phoneQueue), phoneQueue, phoneTiming,
                                                 approvals);
            p->start();
            std::lock_guard lock(mutex);
            phone = p;
        };
        int macFd = -1;
        if (GetParam() == Transport::socketPair) {
            int fds[2];
            ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
            phoneQueue->sync([&] { makePhone(fds[1]); });
            macFd = fds[0];
        } else {
            listener = USBLoopbackListener::create(0, phoneQueue, 0.01);
            listener->setOnAccept(makePhone);
            listener->start();
            ASSERT_TRUE(eventually([&] { return listener->boundPort().has_value(); }));
            macFd = connectTo(*listener->boundPort());
            ASSERT_GE(macFd, 0);
        }
        mac = std::make_shared<MacPeer>(USBSocketStream::create(macFd, macQueue), macQueue, macTiming, macKey,
                                        signer);
        macQueue->sync([&] { mac->start(); });
        ASSERT_TRUE(eventually([&] { return phonePeer() != nullptr; }));
    }

    std::shared_ptr<PhonePeer> phonePeer() {
        std::lock_guard lock(mutex);
        return phone;
    }

    void TearDown() override {
        if (listener) listener->stop();
        if (mac) macQueue->sync([&] { mac->channel->close(); });
        if (auto p = phonePeer()) phoneQueue->sync([&] { p->channel->close(); });
        listener.reset();
        mac.reset();
        {
            std::lock_guard lock(mutex);
            phone.reset();
        }
        // Each queue ends here, its thread joined with the test that used
        // it rather than at the process's exit.
        for (auto* queue : {&macQueue, &phoneQueue}) EXPECT_TRUE(test::dropQueue(*queue));
    }

    USBMacKey macKey = USBMacKeys::generate();
    std::shared_ptr<SerialQueue> macQueue = SerialQueue::create("test.cable.mac");
    std::shared_ptr<SerialQueue> phoneQueue = SerialQueue::create("test.cable.phone");
    std::shared_ptr<USBLoopbackListener> listener;
    std::shared_ptr<MacPeer> mac;
    std::mutex mutex;
    std::shared_ptr<PhonePeer> phone;
};

}  // namespace

TEST_P(CableHandshake, ApprovedMacProvesItselfAndBeatsKeepTheLinkUp) {
    connect(steady(), steady(), /*approved=*/true, /*forged=*/false);
    auto p = phonePeer();
    ASSERT_TRUE(eventually([&] { return p->up.load() && mac->helloFromPhone().has_value(); }));
    EXPECT_EQ(mac->helloFromPhone()->id, "PHONE-7");
    phoneQueue->sync([&] { EXPECT_EQ(p->macHello, mac->hello); });

    // A picture of a few megabytes crosses whole and is acknowledged.
    USBFrame picture{41, "upright", "nominal", "nominal", USBBytes(3 * 1024 * 1024 + 17, 0xD8)};
    phoneQueue->sync([&] { EXPECT_TRUE(p->channel->send(USBMessage{USBMessage::Frame{picture}})); });
    ASSERT_TRUE(eventually([&] { return p->ackedSeq.load() == 41; }));
    EXPECT_EQ(p->ackedStatus.load(), 200);
    EXPECT_EQ(mac->pictureBytes.load(), picture.jpeg.size());
    // One too big for the wire is refused on its own; the link stays up.
    picture.seq = 42;
    picture.jpeg.resize(USBWire::maxBodyBytes);
    phoneQueue->sync([&] { EXPECT_FALSE(p->channel->send(USBMessage{USBMessage::Frame{picture}})); });

    // Two silence limits pass with nothing but beats on the wire.
    std::this_thread::sleep_for(std::chrono::duration<double>(2 * steady().deadAfter));
    EXPECT_FALSE(p->closed.load());
    EXPECT_FALSE(mac->closed.load());
    EXPECT_EQ(mac->pictureBytes.load(), 3 * 1024 * 1024 + 17u);

    // The Mac leaving is seen at once as the stream's end.
    macQueue->sync([&] { mac->channel->close(); });
    EXPECT_TRUE(eventually([&] { return p->closed.load(); }));
    EXPECT_FALSE(mac->closed.load());  // close() reports nothing to its own owner
}

TEST_P(CableHandshake, ASilentMacIsDroppedAfterTheSilenceLimit) {
    connect(neverBeats(), quick(), /*approved=*/true, /*forged=*/false);
    auto p = phonePeer();
    ASSERT_TRUE(eventually([&] { return p->closed.load(); }));
    EXPECT_TRUE(p->up.load());
    EXPECT_GE(p->closedAt.load() - mac->lastSent.load(), quick().deadAfter);
    EXPECT_TRUE(eventually([&] { return mac->closed.load(); }));  // and the Mac sees the tunnel end
}

TEST_P(CableHandshake, AForgedProofIsRefusedWithoutAWord) {
    connect(quick(), quick(), /*approved=*/true, /*forged=*/true);
    auto p = phonePeer();
    ASSERT_TRUE(eventually([&] { return mac->closed.load(); }));
    EXPECT_TRUE(p->refused.load());
    EXPECT_FALSE(p->up.load());
    EXPECT_FALSE(mac->helloFromPhone());
    EXPECT_FALSE(mac->declined.load());
    EXPECT_FALSE(mac->askingOwner.load());
}

TEST_P(CableHandshake, AnUnknownMacIsToldTheOwnerIsAsked) {
    connect(quick(), quick(), /*approved=*/false, /*forged=*/false);
    auto p = phonePeer();
    ASSERT_TRUE(eventually([&] { return mac->askingOwner.load(); }));
    EXPECT_FALSE(p->up.load());
    EXPECT_FALSE(mac->closed.load());
}

INSTANTIATE_TEST_SUITE_P(Transports, CableHandshake, ::testing::Values(Transport::socketPair, Transport::tcp),
                         [](const auto& info) { return info.param == Transport::tcp ? "tcp" : "socketPair"; });
