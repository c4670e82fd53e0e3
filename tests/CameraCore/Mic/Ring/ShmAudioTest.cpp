/*
 * Tests a ring of audio frames kept in a file, from its slot arithmetic up to its behaviour on
 * disk. The first tests exercise pure rules: where a count lands, which existing file is
 * acceptable, and when sound remains to be wiped. The fixture tests then map a real file in a
 * temporary folder, write blocks through the object and read the file back separately, so they
 * check what another process would see. Setup must come before writing; until it succeeds, and
 * again after retiring, blocks are dropped and the write index stays put.
 */
#include "CameraCore/Mic/Ring/ShmAudio.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <vector>

#include "Platform/Log/Log.h"

namespace mirola {
namespace {
namespace fs = std::filesystem;

// Gives an empty vector when the file can't be opened, so callers check the size before using an
// offset.
std::vector<unsigned char> readAll(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Copies four bytes in the machine's own byte order. The caller must ensure that offset + 4 lies
// within the bytes. The tests read the write index at offset 12 and the reader's index at 16.
uint32_t word(const std::vector<unsigned char>& bytes, size_t offset) {
    uint32_t v;
    std::memcpy(&v, bytes.data() + offset, 4);
    return v;
}

// A slot holds one 4-byte float for each of two channels, so slot 1, channel 1 starts at 32 + 8 +
// 4 = 44.
float sample(const std::vector<unsigned char>& bytes, uint32_t slot, int channel) {
    float v;
    std::memcpy(&v, bytes.data() + MicRing::headerBytes + 8 * slot + 4 * channel, 4);
    return v;
}

// Compares raw bytes, not sample values, so even a negative zero counts as sound. Input no longer
// than the header has no audio bytes and gives true.
bool audioSilent(const std::vector<unsigned char>& bytes) {
    for (size_t i = MicRing::headerBytes; i < bytes.size(); ++i) {
        if (bytes[i] != 0) return false;
    }
    return true;
}

// Overwrites four bytes in place. Opening for both reading and writing keeps the rest of the file,
// where writing alone would truncate it. The stream closes on return, so the change has reached
// the file before the test goes on.
void putWord(const fs::path& p, size_t offset, uint32_t v) {
    std::fstream f(p, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(long(offset));
    f.write(reinterpret_cast<const char*>(&v), 4);
}

// Each test gets its own new folder with no ring file in it, so setup starts from nothing unless
// the test puts something at the path first.
class ShmAudioTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/mirola-ring-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        path_ = dir_ / MicRing::fileName;
    }
    void TearDown() override { fs::remove_all(dir_); }

    fs::path dir_;
    fs::path path_;
};

// The slot is the count modulo 96000: 96101 gives slot 101, at byte 32 + 8 * 101 = 840. The
// largest count gives 4294967295 - 44739 * 96000 = 23295. As 2^32 is no multiple of 96000, the
// slot jumps from there to 0 on wrapping instead of going on to 23296.
TEST(MicRingTest, SlotsFollowTheThirtyTwoBitCount) {
    struct Case {
        uint32_t count;
        uint32_t slot;
    } cases[] = {{0, 0}, {479, 479}, {95999, 95999}, {96000, 0}, {96101, 101}, {4294967295u, 23295}};
    for (auto c : cases) {
        EXPECT_EQ(MicRing::slot(c.count), c.slot) << c.count;
        EXPECT_EQ(MicRing::slotOffset(c.count), 32u + 8u * c.slot) << c.count;
    }
    // After the counter wraps the next frame goes to slot 0.
    EXPECT_EQ(MicRing::slot(uint32_t(4294967295u + 1u)), 0u);
    EXPECT_EQ(MicRing::fileBytes, 768032u);
}

// Acceptance needs a regular file, a matching owner and exactly one link. Permission bits don't
// matter here: 0644 passes as 0600 does, and setup tightens the mode later.
TEST(MicRingTest, AcceptsOnlyAPlainFileOfOursWithOneLink) {
    struct Case {
        uint16_t mode;
        uid_t uid;
        uint16_t links;
        bool accepted;
    } cases[] = {
        {S_IFREG | 0600, 1000, 1, true},  {S_IFREG | 0644, 1000, 1, true}, {S_IFREG | 0600, 1001, 1, false},
        {S_IFREG | 0600, 1000, 2, false}, {S_IFREG | 0600, 1000, 0, false}, {S_IFIFO | 0600, 1000, 1, false},
        {S_IFLNK | 0777, 1000, 1, false}, {S_IFDIR | 0700, 1000, 1, false},
    };
    for (auto c : cases) {
        EXPECT_EQ(MicRing::acceptsExisting(c.mode, c.uid, c.links, 1000), c.accepted)
            << std::oct << c.mode << std::dec << " uid " << c.uid << " links " << c.links;
    }
}

// An empty write leaves no sound. A wipe is put off while its argument is true, then falls due
// once, and asking again gives false until more sound is written. Retiring reports whether sound
// was left and is final: later writes no longer mark any.
TEST(MicRingTest, ResidueTracksSoundUntilWipedOrRetired) {
    MicRingResidue r(false);
    r.wrote(0);
    EXPECT_FALSE(r.holdsSound);
    r.wrote(480);
    EXPECT_TRUE(r.holdsSound);
    EXPECT_FALSE(r.wipeDue(true));
    EXPECT_TRUE(r.holdsSound);
    EXPECT_TRUE(r.wipeDue(false));
    EXPECT_FALSE(r.wipeDue(false));
    r.wrote(1);
    EXPECT_TRUE(r.retire());
    EXPECT_FALSE(r.acceptsWrites);
    EXPECT_FALSE(r.holdsSound);
    r.wrote(480);
    EXPECT_FALSE(r.holdsSound);
    EXPECT_FALSE(r.retire());
}

TEST_F(ShmAudioTest, FreshSetupCreatesAPrivateRingWithItsHeader) {
    ShmAudio ring(path_);
    log::CaptureLines lines;
    ring.setup();
    ASSERT_TRUE(ring.isMapped());
    EXPECT_TRUE(lines.contains("ShmAudio: ring ready at " + path_.string() + " (768032 bytes)"));

    struct stat st {};
    ASSERT_EQ(lstat(path_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u) << "the ring is for this user only";
    auto bytes = readAll(path_);
    ASSERT_EQ(bytes.size(), 768032u);
    // The bytes not listed are zero, so this also expects both indices, at 12 and 16, to start at
    // 0. Bytes 8 to 11 read as 0x00017700 in little-endian order, which is 96000, the number of
    // slots.
    const unsigned char header[32] = {0x58, 0x56, 0x52, 0x4F, 0x02, 0, 0, 0, 0x00, 0x77, 0x01};
    EXPECT_EQ(std::memcmp(bytes.data(), header, 32), 0);
    EXPECT_TRUE(audioSilent(bytes));
}

TEST_F(ShmAudioTest, ExistingFileIsResizedResetAndSilenced) {
    // A ring left by an earlier run: wrong size, indices and old sound.
    {
        std::ofstream f(path_, std::ios::binary);
        // The filler is nonzero throughout, so the zero indices found after setup prove a reset
        // and not leftover content.
        std::vector<char> junk(1000, 0x5A);
        f.write(junk.data(), long(junk.size()));
    }
    // Set explicitly because the umask would otherwise decide the mode the file was created with.
    chmod(path_.c_str(), 0666);
    ShmAudio ring(path_);
    ring.setup();
    ASSERT_TRUE(ring.isMapped());
    auto bytes = readAll(path_);
    ASSERT_EQ(bytes.size(), 768032u);
    EXPECT_EQ(word(bytes, 0), MicRing::magic);
    EXPECT_EQ(word(bytes, 12), 0u);
    EXPECT_EQ(word(bytes, 16), 0u);
    EXPECT_TRUE(audioSilent(bytes));
    struct stat st {};
    ASSERT_EQ(stat(path_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u) << "a world-writable ring is made private";
}

TEST_F(ShmAudioTest, RefusesWhatIsNotAPlainFileOfOurs) {
    const fs::path target = dir_ / "elsewhere";
    struct Case {
        const char* name;
        std::function<void()> make;
        const char* line;
    } cases[] = {
        {"symbolic link",
         [&] {
             std::ofstream(target) << "keep";
             fs::create_symlink(target, path_);
         },
         "ShmAudio: open failed"},
        {"two hard links",
         [&] {
             std::ofstream(target) << "keep";
             fs::create_hard_link(target, path_);
         },
         "not a plain file of ours"},
        {"named pipe", [&] { mkfifo(path_.c_str(), 0600); }, "not a plain file of ours"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Removing the path deletes a link itself, not what it points to. Both names must be gone
        // before the next case, since creating a link fails if its name is already taken.
        fs::remove(path_);
        fs::remove(target);
        c.make();
        ShmAudio ring(path_);
        log::CaptureLines lines;
        ring.setup();
        EXPECT_FALSE(ring.isMapped());
        EXPECT_TRUE(lines.contains(c.line));
        // The pipe case makes no target, so only the two link cases check that the four bytes of
        // "keep" survive.
        if (fs::exists(target)) {
            EXPECT_EQ(fs::file_size(target), 4u) << "nothing is written through the path";
        }
        float block[4] = {0.5f, 0.5f, 0.5f, 0.5f};
        ring.write(block, 4);  // no ring: nothing happens
        EXPECT_EQ(ring.writeIndex(), 0u);
    }
    // Giving a file to another user needs root, so this part runs only there.
    if (getuid() == 0) {
        // Another user's file is refused and left alone.
        fs::remove(path_);
        std::ofstream(path_) << "theirs";
        ASSERT_EQ(chown(path_.c_str(), 65534, 65534), 0);
        ShmAudio ring(path_);
        log::CaptureLines lines;
        ring.setup();
        EXPECT_FALSE(ring.isMapped());
        EXPECT_TRUE(lines.contains("uid 65534, links 1): not a plain file of ours"));
        EXPECT_EQ(fs::file_size(path_), 6u);
    }
}

TEST_F(ShmAudioTest, WritesLandInBothChannelsAndPublishTheIndex) {
    ShmAudio ring(path_);
    float early = 0.25f;
    ring.write(&early, 1);  // before setup: nothing
    ring.setup();
    std::vector<float> block(480);
    // Dividing by 1024 is exact in a float, so the samples can be compared for equality. Starting
    // at 1 keeps slot 0 distinct from silence.
    for (size_t i = 0; i < block.size(); ++i) block[i] = float(i + 1) / 1024.0f;
    ring.write(block.data(), 0);
    EXPECT_EQ(ring.writeIndex(), 0u);
    ring.write(block.data(), block.size());
    auto bytes = readAll(path_);
    EXPECT_EQ(word(bytes, 12), 480u);
    for (uint32_t s = 0; s < 480; ++s) {
        ASSERT_EQ(sample(bytes, s, 0), block[s]) << s;
        ASSERT_EQ(sample(bytes, s, 1), block[s]) << s;
    }
    EXPECT_EQ(sample(bytes, 480, 0), 0.0f);
}

// Frames past the ring's last slot go on from its first, in one block or
// across blocks; a block longer than the ring leaves its last ring's worth.
TEST_F(ShmAudioTest, BlocksWrapAtTheRingsEnd) {
    ShmAudio ring(path_);
    ring.setup();
    const uint32_t n = MicRing::capacity;
    std::vector<float> block(n + 10);
    for (size_t i = 0; i < block.size(); ++i) block[i] = float(i + 1);
    ring.write(block.data(), n - 5);
    ring.write(block.data() + (n - 5), 15);  // across the end
    auto bytes = readAll(path_);
    EXPECT_EQ(word(bytes, 12), n + 10);
    for (uint32_t s : {n - 6, n - 5, n - 1, 0u, 9u, 10u}) {
        // The two writes put down n + 10 frames, so the last ten overwrite slots 0 to 9: slot 0
        // holds frame n, with value 96001. Slot 10 still holds its first value, 11.
        const float want = s < 10 ? float(n + s + 1) : float(s + 1);
        EXPECT_EQ(sample(bytes, s, 0), want) << s;
        EXPECT_EQ(sample(bytes, s, 1), want) << s;
    }
    ring.write(block.data(), block.size());  // longer than the ring, from slot 10
    bytes = readAll(path_);
    EXPECT_EQ(word(bytes, 12), 2 * (n + 10));
    for (uint32_t s : {10u, 19u, 20u, n - 1, 0u, 9u}) {
        // Slot s took frame i where (10 + i) mod n == s; the last such i wins.
        const uint32_t i = (s + n - 10) % n + (s >= 10 && s < 20 ? n : 0);
        EXPECT_EQ(sample(bytes, s, 0), block[i]) << s;
    }
}

// A reader that cannot write its index back leaves it at 0. The write index
// must still run on, never jump back: a jump makes every reader start over.
TEST_F(ShmAudioTest, WriteIndexNeverMovesBackForAReaderBehind) {
    ShmAudio ring(path_);
    ring.setup();
    std::vector<float> block(4800, 0.1f);
    uint32_t previous = 0;
    for (int i = 0; i < 45; ++i) {  // more than two rings' worth
        ring.write(block.data(), block.size());
        // Reads the index from the file, as a reader would, not from the writer's own object.
        uint32_t now = word(readAll(path_), 12);
        ASSERT_EQ(now, previous + 4800) << "pass " << i;
        previous = now;
    }
    // A reader whose index jumped ahead of the writer changes nothing either.
    putWord(path_, 16, 100);
    ring.write(block.data(), 1);
    EXPECT_EQ(ring.writeIndex(), previous + 1);
    EXPECT_EQ(sample(readAll(path_), MicRing::slot(previous), 0), 0.1f);
}

// Someone else changed the file under the mapping: blocks are dropped, and a
// file cut short never brings the app down with SIGBUS.
TEST_F(ShmAudioTest, DamagedRingDropsBlocks) {
    struct Case {
        const char* what;
        std::function<void()> damage;
    } cases[] = {
        {"magic overwritten", [&] { putWord(path_, 0, 0xDEADBEEF); }},
        {"cut to 1000 bytes", [&] { fs::resize_file(path_, 1000); }},
        {"cut to nothing", [&] { fs::resize_file(path_, 0); }},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(path_);
        ShmAudio ring(path_);
        ring.setup();
        // The damage comes after setup, so the ring is already mapped when the file changes
        // beneath it. Writing, wiping and retiring must all cope with that.
        c.damage();
        std::vector<float> block(480, 0.5f);
        ring.write(block.data(), block.size());
        EXPECT_EQ(ring.writeIndex(), 0u);
        ring.wipe(false);
        ring.retire();
        auto bytes = readAll(path_);
        EXPECT_TRUE(bytes.size() < MicRing::headerBytes || audioSilent(bytes));
    }
}

TEST_F(ShmAudioTest, WipeAndRetireSilenceTheRing) {
    ShmAudio ring(path_);
    ring.setup();
    std::vector<float> block(480, 0.5f);
    ring.write(block.data(), block.size());
    {
        log::CaptureLines lines;
        ring.wipe(true);
        EXPECT_FALSE(audioSilent(readAll(path_))) << "the clock still writes: keep the sound";
        ring.wipe(false);
        // The second call finds nothing left to wipe, so the log line appears once.
        ring.wipe(false);
        EXPECT_TRUE(audioSilent(readAll(path_)));
        EXPECT_EQ(lines.count("ShmAudio: ring wiped"), 1u);
    }
    // Sound is written again so that retiring has something to erase.
    ring.write(block.data(), block.size());
    ring.retire();
    EXPECT_TRUE(audioSilent(readAll(path_)));
    uint32_t index = ring.writeIndex();
    ring.write(block.data(), block.size());
    EXPECT_EQ(ring.writeIndex(), index);
    EXPECT_TRUE(audioSilent(readAll(path_)));
}

TEST(ShmAudioSharedTest, LivesInThePrivateRuntimeFolder) {
    char tmpl[] = "/tmp/mirola-ring-home-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    // The variable must be set before the path is first asked for, so that both lookups below
    // resolve inside the temporary folder.
    setenv("MIROLA_HOME", tmpl, 1);
    EXPECT_EQ(MicRing::path(), fs::path(tmpl) / "runtime" / "orvanex_audio.shm");
    EXPECT_EQ(ShmAudio::shared().path(), MicRing::path());
    fs::remove_all(tmpl);
}

}  // namespace
}  // namespace mirola
