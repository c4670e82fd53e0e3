#include "CameraCore/Mic/Ring/ShmAudio.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Platform/Log/Log.h"

namespace mirola {

namespace {

std::atomic_ref<uint32_t> word(unsigned char* base, size_t offset) {
    return std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(base + offset));
}

// Each of count samples into both channels of consecutive frames. Out of line
// so that the fuzz build can leave this per-frame loop without coverage
// (fuzz/CoverageIgnore.txt).
[[gnu::noinline]] void interleave(unsigned char* frame, const float* mono, size_t count) {
    for (size_t i = 0; i < count; ++i, frame += MicRing::frameBytes) {
        std::memcpy(frame, &mono[i], 4);
        std::memcpy(frame + 4, &mono[i], 4);
    }
}

}  // namespace

ShmAudio& ShmAudio::shared() {
    static ShmAudio* instance = new ShmAudio(MicRing::path());
    return *instance;
}

ShmAudio::ShmAudio(std::filesystem::path path) : path_(std::move(path)) {}

ShmAudio::~ShmAudio() {
    if (base_ != nullptr) munmap(base_, MicRing::fileBytes);
    if (fd_ >= 0) ::close(fd_);
}

bool ShmAudio::intactLocked() const {
    // The size alone, which is all that matters here: cheaper than a stat
    // once a tick. The descriptor's offset is nobody's.
    return base_ != nullptr && ::lseek(fd_, 0, SEEK_END) >= off_t(MicRing::fileBytes);
}

void ShmAudio::setup() {
    // Lines are written once the lock is released: the writer's lock is never
    // held while another is taken.
    Lines lines;
    {
        std::lock_guard guard(lock_);
        setupLocked(lines);
    }
    for (const auto& [isError, line] : lines) {
        if (isError) {
            log::error(line);
        } else {
            log::info(line);
        }
    }
}

void ShmAudio::setupLocked(Lines& lines) {
    if (base_ != nullptr) return;

    // Owner-only: the ring carries what the phone hears, so other users may
    // neither read it nor feed the virtual microphone.
    int fd = ::open(path_.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        lines.emplace_back(true, "ShmAudio: open failed " + std::to_string(errno) + ", Mirola Mic stays silent");
        return;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        lines.emplace_back(true, "ShmAudio: fstat failed " + std::to_string(errno));
        ::close(fd);
        return;
    }
    if (!MicRing::acceptsExisting(static_cast<uint16_t>(st.st_mode), st.st_uid, static_cast<uint16_t>(st.st_nlink),
                                  getuid())) {
        char mode[24];
        std::snprintf(mode, sizeof mode, "%o", static_cast<unsigned>(st.st_mode));
        lines.emplace_back(true, "ShmAudio: refusing " + path_.string() + " (mode " + mode + ", uid " + std::to_string(st.st_uid) +
                   ", links " + std::to_string(st.st_nlink) + "): not a plain file of ours; Mirola Mic stays silent");
        ::close(fd);
        return;
    }
    if (fchmod(fd, 0600) != 0) lines.emplace_back(true, "ShmAudio: fchmod failed " + std::to_string(errno));
    if (ftruncate(fd, MicRing::fileBytes) != 0) {
        lines.emplace_back(true, "ShmAudio: ftruncate failed " + std::to_string(errno));
        ::close(fd);
        return;
    }
    void* map = mmap(nullptr, MicRing::fileBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (map == MAP_FAILED || map == nullptr) {
        lines.emplace_back(true, "ShmAudio: mmap failed " + std::to_string(errno));
        ::close(fd);
        return;
    }
    fd_ = fd;
    base_ = static_cast<unsigned char*>(map);
    word(base_, MicRing::magicOffset).store(MicRing::magic, std::memory_order_relaxed);
    word(base_, MicRing::versionOffset).store(MicRing::version, std::memory_order_relaxed);
    word(base_, MicRing::capacityOffset).store(MicRing::capacity, std::memory_order_relaxed);
    word(base_, MicRing::readIndexOffset).store(0, std::memory_order_relaxed);
    word(base_, MicRing::writeIndexOffset).store(0, std::memory_order_release);
    writeIdx_ = 0;
    if (residue_.holdsSound) {
        residue_.holdsSound = false;
        // A file that was empty is all zeros once sized: nothing to silence.
        if (st.st_size != 0) MicRing::silence(base_);
    }
    lines.emplace_back(false, "ShmAudio: ring ready at " + path_.string() + " (" + std::to_string(MicRing::fileBytes) + " bytes)");
}

void ShmAudio::write(const float* mono, size_t count) {
    std::lock_guard guard(lock_);
    if (base_ == nullptr || count == 0 || mono == nullptr || !residue_.acceptsWrites) return;
    if (!intactLocked()) return;
    if (word(base_, MicRing::magicOffset).load(std::memory_order_relaxed) != MicRing::magic) return;

    // The write index only ever moves forward. A reader that fell more than a
    // ring behind starts again from the write index on its own; pulling the
    // writer back to the reader's index instead would make every reader,
    // including one that may not write its index back, drop out.
    // Runs of consecutive slots: one ends where the ring wraps, or where
    // the 32-bit count does (its next frame goes to slot 0).
    const float* next = mono;
    for (size_t left = count; left > 0;) {
        const uint64_t toWrap = (uint64_t{1} << 32) - writeIdx_;
        const size_t run = static_cast<size_t>(
            std::min<uint64_t>({left, MicRing::capacity - MicRing::slot(writeIdx_), toWrap}));
        interleave(base_ + MicRing::slotOffset(writeIdx_), next, run);
        next += run;
        left -= run;
        writeIdx_ += static_cast<uint32_t>(run);
    }
    // Release: a reader that sees the index also sees the samples it covers.
    word(base_, MicRing::writeIndexOffset).store(writeIdx_, std::memory_order_release);
    residue_.wrote(count);
}

void ShmAudio::wipe(bool stillWriting) {
    {
        std::lock_guard guard(lock_);
        if (base_ == nullptr || !residue_.wipeDue(stillWriting)) return;
        if (!intactLocked()) return;
        MicRing::silence(base_);
    }
    log::info("ShmAudio: ring wiped");
}

void ShmAudio::retire() {
    std::lock_guard guard(lock_);
    if (residue_.retire() && intactLocked()) MicRing::silence(base_);
}

bool ShmAudio::isMapped() const {
    std::lock_guard guard(lock_);
    return base_ != nullptr;
}

uint32_t ShmAudio::writeIndex() const {
    std::lock_guard guard(lock_);
    return writeIdx_;
}

}  // namespace mirola
