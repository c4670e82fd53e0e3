/*
 * Checks how a channel turns a byte stream into messages, keeps the link alive with beats and ends
 * it. Bytes go in through MemoryStream, decoded messages come out at the Fixture's handler, and
 * what the channel writes gathers in the stream until a test decodes it again. Time is the
 * ManualQueue's and moves only when a test advances it, so the limits can be checked to the
 * millisecond. An ending the channel finds for itself calls the closed handler once, while one
 * asked for through close calls none.
 */
#include "CameraCore/Cable/USBChannel.h"

#include <gtest/gtest.h>

#include "Platform/Dispatch/ManualQueue.h"

using namespace mirola;

namespace {

// The far end of a channel, in memory: the channel's timing is tested on a
// ManualQueue, which a socket's read source cannot run on. Real sockets are
// in USBSocketStreamTest and the phone-side handshake tests.
class MemoryStream final : public USBByteStream {
public:
    void setOnBytes(BytesHandler h) override { onBytes = std::move(h); }
    void setOnClosed(ClosedHandler h) override { onClosed = std::move(h); }
    void start() override { started = true; }
    bool send(std::span<const uint8_t> bytes) override {
        if (closed) return false;
        sent.insert(sent.end(), bytes.begin(), bytes.end());
        return true;
    }
    void close() override { closed = true; }

    void deliver(const USBBytes& bytes) {
        // A channel that has ended takes its handlers back, so bytes arriving late go nowhere.
        if (onBytes) onBytes(bytes);
    }
    // Messages the channel wrote, beats included.
    std::vector<USBMessage> sentMessages() {
        // Empties `sent` afterwards, so each call reports only what was written since the one
        // before.
        auto r = reader.append(sent);
        sent.clear();
        EXPECT_FALSE(r.error);
        return r.messages;
    }

    BytesHandler onBytes;
    ClosedHandler onClosed;
    bool started = false;
    bool closed = false;
    USBBytes sent;
    USBDecoder reader;
};

struct Fixture {
    // Both handlers are in place before a test calls start, so nothing is missed.
    Fixture() {
        channel = USBChannel::create(stream, queue, USBTiming::standard(), queue->clock());
        channel->setOnMessage([this](const USBMessage& m) { got.push_back(m); });
        channel->setOnClosed([this] { ++closedCalls; });
    }
    std::shared_ptr<ManualQueue> queue = ManualQueue::create();
    std::shared_ptr<MemoryStream> stream = std::make_shared<MemoryStream>();
    std::shared_ptr<USBChannel> channel;
    std::vector<USBMessage> got;
    int closedCalls = 0;
};

size_t beats(const std::vector<USBMessage>& messages) {
    return static_cast<size_t>(
        std::count_if(messages.begin(), messages.end(), [](const auto& m) { return m.template is<USBMessage::Beat>(); }));
}

}  // namespace

TEST(USBChannel, BeatsEverySecondWhileHeardAndClosesOnceAfterFourSilentSeconds) {
    Fixture f;
    f.channel->start();
    EXPECT_TRUE(f.stream->started);

    // One byte every 3.9 s keeps the peer alive: it need not be a whole
    // message (here the bytes of one beat, dribbled).
    const USBBytes beat = USBMessage{USBMessage::Beat{}}.encoded();
    // A beat is five bytes long, so the loop ends at 5 x 3.9 = 19.5 s. Each gap stays just under
    // the four seconds allowed.
    for (uint8_t b : beat) {
        f.queue->advance(3.9);
        f.stream->deliver({b});
    }
    EXPECT_FALSE(f.channel->isClosed());
    EXPECT_EQ(beats(f.stream->sentMessages()), 19u);  // ticks at 1 ... 19 s

    // Last byte at 19.5 s: the tick at 23 s still beats, the one at 24 s
    // (4.5 s of silence) ends the channel.
    f.queue->advance(23.5 - 19.5);
    EXPECT_FALSE(f.channel->isClosed());
    f.queue->advance(1);
    EXPECT_TRUE(f.channel->isClosed());
    EXPECT_TRUE(f.stream->closed);
    EXPECT_EQ(f.closedCalls, 1);
    // Running on shows that the closed handler is not called a second time.
    f.queue->advance(10);
    EXPECT_EQ(f.closedCalls, 1);
    EXPECT_EQ(f.queue->pendingCount(), 0u);  // the beat timer is gone
}

TEST(USBChannel, SilenceFromTheStartEndsAtExactlyFourSeconds) {
    Fixture f;
    f.channel->start();
    // The start counts as the last sign of life, and the limit itself is already too long: the
    // tick at 4 s finds exactly four seconds of silence.
    f.queue->advance(3.999);
    EXPECT_FALSE(f.channel->isClosed());
    f.queue->advance(0.001);
    EXPECT_TRUE(f.channel->isClosed());
    EXPECT_EQ(f.closedCalls, 1);
}

TEST(USBChannel, DeliversMessagesButConsumesBeats) {
    Fixture f;
    f.channel->start();
    USBBytes wire;
    for (const USBMessage& m : {USBMessage{USBMessage::Beat{}}, USBMessage{USBMessage::AskingOwner{}},
                                USBMessage{USBMessage::Beat{}}, USBMessage{USBMessage::Declined{}}}) {
        // All four messages go into one chunk, so the channel has to split it by itself and keep
        // the order.
        auto e = m.encoded();
        wire.insert(wire.end(), e.begin(), e.end());
    }
    f.stream->deliver(wire);
    ASSERT_EQ(f.got.size(), 2u);
    EXPECT_TRUE(f.got[0].is<USBMessage::AskingOwner>());
    EXPECT_TRUE(f.got[1].is<USBMessage::Declined>());
}

TEST(USBChannel, EndsOnBadBytesOrStreamEndWithoutDeliveringTheRest) {
    struct Case {
        const char* name;
        USBBytes tail;  // after a good message in the same chunk
        bool streamEnds;
    };
    // A message starts with the length of its body in four bytes, highest first: {0, 0, 0, 2}
    // announces the two bytes {3, 0}.
    const Case cases[] = {
        {"zero length", {0, 0, 0, 0}, false},
        {"length past the limit", {0, 0x80, 0x10, 0x01}, false},
        {"malformed body", {0, 0, 0, 2, 3, 0}, false},
        {"stream ends", {}, true},
    };
    for (const auto& c : cases) {
        Fixture f;
        f.channel->start();
        if (c.streamEnds) {
            f.stream->onClosed();
        } else {
            // The good message comes first, yet it must not be delivered either: the channel ends
            // before it hands on anything from a chunk with bad bytes.
            USBBytes wire = USBMessage{USBMessage::AskingOwner{}}.encoded();
            wire.insert(wire.end(), c.tail.begin(), c.tail.end());
            f.stream->deliver(wire);
        }
        EXPECT_TRUE(f.got.empty()) << c.name;
        EXPECT_TRUE(f.channel->isClosed()) << c.name;
        EXPECT_EQ(f.closedCalls, 1) << c.name;
        // The channel lets go of the stream's handlers when it ends, and the send below is
        // refused.
        EXPECT_FALSE(f.stream->onBytes) << c.name;
        EXPECT_FALSE(f.channel->send(USBMessage{USBMessage::Beat{}})) << c.name;
    }
}

TEST(USBChannel, CloseStopsBeatsAndCallsNoHandler) {
    Fixture f;
    f.channel->start();
    f.queue->advance(1);
    // Throws away the beat of the first second, so the last check sees only what was written after
    // the close.
    f.stream->sentMessages();
    f.channel->close();
    EXPECT_TRUE(f.stream->closed);
    EXPECT_FALSE(f.stream->onBytes);
    EXPECT_FALSE(f.stream->onClosed);
    f.queue->advance(10);
    EXPECT_EQ(f.closedCalls, 0);
    EXPECT_TRUE(f.got.empty());
    f.stream->closed = false;  // even a stream that would still take bytes gets none
    f.queue->advance(10);
    EXPECT_TRUE(f.stream->sentMessages().empty());
}

TEST(USBChannel, APictureTooBigForTheWireIsRefusedAloneAndTheLinkStays) {
    Fixture f;
    f.channel->start();
    USBFrame big{1, "m", "t", "p", USBBytes(USBWire::maxBodyBytes, 0xAA)};
    // The picture alone fills the largest body allowed, so the other fields push it past the
    // limit. The refusal comes before a single byte is written, which is why the link can go on.
    EXPECT_FALSE(f.channel->send(USBMessage{USBMessage::Frame{big}}));
    EXPECT_FALSE(f.channel->isClosed());
    EXPECT_TRUE(f.stream->sent.empty());

    // The largest picture that fits still goes.
    big.jpeg.resize(USBWire::maxBodyBytes - 1 - 4 - 3 * 2);
    // Beside the picture the body holds 1 + 4 bytes and two for each of the three one-letter
    // strings, 11 in all, so this one is exactly maxBodyBytes long.
    EXPECT_TRUE(f.channel->send(USBMessage{USBMessage::Frame{big}}));
    auto sent = f.stream->sentMessages();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].as<USBMessage::Frame>()->frame, big);
}

TEST(USBChannel, OwnerMayDropTheChannelInsideItsClosedHandler) {
    auto queue = ManualQueue::create();
    auto stream = std::make_shared<MemoryStream>();
    auto channel = USBChannel::create(stream, queue, USBTiming::standard(), queue->clock());
    int calls = 0;
    // Gives up the test's own hold on the channel while the channel is still calling the handler,
    // so it must not rely on its owner to stay alive until the call returns.
    channel->setOnClosed([&] {
        ++calls;
        channel.reset();
    });
    channel->start();
    queue->advance(5);
    EXPECT_EQ(calls, 1);
    EXPECT_FALSE(channel);
    // Anything still queued after the owner has let go must cope with the channel being gone.
    queue->advance(5);
}
