/*
 * Writes float samples to a 16-bit PCM WAV file as they arrive. open writes a 44-byte header whose
 * two size fields are still zero, append converts samples and counts frames, and finish goes back
 * to fill in the sizes. A failed write is kept in failed_, so finish reports it even if the result
 * of append was ignored. Without finish the destructor only closes the file, and the sizes stay
 * zero.
 */
#include "tools/MicRecord/WavWriter.h"

#include <cmath>
#include <cstring>
#include <vector>

namespace mirola {

namespace {

// WAV numbers are little-endian; shifting gives that order on any host.
void put16(unsigned char* p, uint16_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}
void put32(unsigned char* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}

int16_t toPcm16(float v) {
    // Only NaN differs from itself; it becomes silence.
    if (!(v == v)) return 0;
    // 0.5 gives 16384 and -1.0 gives -32768, but 1.0 gives 32768, one too many, and is clamped to
    // 32767. The clamp comes before the cast, which is undefined out of range.
    double scaled = std::round(double(v) * 32768.0);
    if (scaled > 32767.0) return 32767;
    if (scaled < -32768.0) return -32768;
    return int16_t(scaled);
}

}  // namespace

WavWriter::~WavWriter() {
    if (file_ != nullptr) std::fclose(file_);
}

bool WavWriter::open(const std::string& path, uint32_t sampleRate, uint16_t channels) {
    file_ = std::fopen(path.c_str(), "wbe");
    if (file_ == nullptr || channels == 0) return false;
    channels_ = channels;
    unsigned char header[44] = {};
    std::memcpy(header, "RIFF", 4);
    std::memcpy(header + 8, "WAVEfmt ", 8);
    put32(header + 16, 16);
    put16(header + 20, 1);  // PCM
    put16(header + 22, channels);
    put32(header + 24, sampleRate);
    // Bytes per second: 48000 Hz in stereo gives 192000.
    put32(header + 28, sampleRate * channels * 2);
    put16(header + 32, uint16_t(channels * 2));
    put16(header + 34, 16);
    std::memcpy(header + 36, "data", 4);
    failed_ = std::fwrite(header, 1, sizeof header, file_) != sizeof header;
    return !failed_;
}

bool WavWriter::append(const float* interleaved, uint32_t frames) {
    if (file_ == nullptr) return false;
    std::vector<unsigned char> bytes(size_t{frames} * channels_ * 2);
    for (size_t i = 0; i < size_t{frames} * channels_; ++i) put16(&bytes[2 * i], uint16_t(toPcm16(interleaved[i])));
    if (std::fwrite(bytes.data(), 1, bytes.size(), file_) != bytes.size()) failed_ = true;
    frames_ += frames;
    return !failed_;
}

bool WavWriter::finish() {
    if (file_ == nullptr) return false;
    uint64_t dataBytes = frames_ * channels_ * 2;
    // Past 4 GiB the sizes cannot be told; such a file is refused, not lied about.
    if (dataBytes > 0xFFFFFFFFull - 36) failed_ = true;
    unsigned char size[4];
    // The RIFF size counts all after its own field: the data plus 36 header bytes. One second of
    // 48000 Hz stereo gives 192036 here and 192000 at offset 40.
    put32(size, uint32_t(dataBytes + 36));
    failed_ |= std::fseek(file_, 4, SEEK_SET) != 0 || std::fwrite(size, 1, 4, file_) != 4;
    put32(size, uint32_t(dataBytes));
    failed_ |= std::fseek(file_, 40, SEEK_SET) != 0 || std::fwrite(size, 1, 4, file_) != 4;
    // fclose writes out what is still buffered, so a full disk may show only here.
    failed_ |= std::fclose(file_) != 0;
    // Keeps the destructor from closing the file a second time.
    file_ = nullptr;
    return !failed_;
}

}  // namespace mirola
