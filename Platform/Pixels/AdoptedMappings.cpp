#include "Platform/Pixels/AdoptedMappings.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

namespace mirola {

struct AdoptedMappings::Mapping {
    int fd = -1;
    uint8_t* data = nullptr;
    size_t bytes = 0;
    dev_t device = 0;
    ino_t inode = 0;
    uint64_t seen = 0;  // under the owner's lock
    ~Mapping() {
        if (data != nullptr) ::munmap(data, bytes);
        if (fd >= 0) ::close(fd);
    }
};

PixelBufferRef AdoptedMappings::adopt(int fd, PixelFormat format, int64_t width, int64_t height, size_t bytesPerRow) {
    if (fd < 0) return nullptr;
    const auto bytes = PixelBuffer::adoptedBytes(format, width, height, bytesPerRow);
    struct stat st {};
    if (!bytes || ::fstat(fd, &st) != 0) {
        ::close(fd);
        return nullptr;
    }
    std::lock_guard lock(mutex_);
    // The same file as a held map: its seals cannot have been taken back and
    // it cannot have shrunk, so the held map still spans what it spanned.
    // Holding the map keeps the file, so its inode number names no other.
    auto same = std::find_if(maps_.begin(), maps_.end(), [&](const std::shared_ptr<Mapping>& m) {
        return m->device == st.st_dev && m->inode == st.st_ino;
    });
    if (same != maps_.end() && (*same)->bytes >= *bytes) {
        ::close(fd);
        (*same)->seen = ++tick_;
        const auto& m = *same;
        return PixelBuffer::over(m, m->data, m->fd, format, width, height, bytesPerRow);
    }
    if (!PixelBuffer::adoptable(fd, *bytes)) {
        ::close(fd);
        return nullptr;
    }
    // Read-only: the sender still owns what the pixels say.
    void* p = ::mmap(nullptr, *bytes, PROT_READ, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) {
        ::close(fd);
        return nullptr;
    }
    auto m = std::make_shared<Mapping>();
    m->fd = fd;
    m->data = static_cast<uint8_t*>(p);
    m->bytes = *bytes;
    m->device = st.st_dev;
    m->inode = st.st_ino;
    m->seen = ++tick_;
    ++made_;
    if (same != maps_.end()) {
        *same = m;  // a larger picture in the same file
    } else {
        if (maps_.size() >= capacity_) {
            auto oldest = std::min_element(maps_.begin(), maps_.end(),
                                           [](const auto& a, const auto& b) { return a->seen < b->seen; });
            maps_.erase(oldest);
        }
        maps_.push_back(m);
    }
    return PixelBuffer::over(m, m->data, m->fd, format, width, height, bytesPerRow);
}

size_t AdoptedMappings::held() const {
    std::lock_guard lock(mutex_);
    return maps_.size();
}

uint64_t AdoptedMappings::mapsMade() const {
    std::lock_guard lock(mutex_);
    return made_;
}

void AdoptedMappings::clear() {
    std::lock_guard lock(mutex_);
    maps_.clear();
}

}  // namespace mirola
