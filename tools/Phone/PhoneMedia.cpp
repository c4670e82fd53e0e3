#include "tools/Phone/PhoneMedia.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <numbers>

#include "CameraCore/TestKit/TestPattern.h"

namespace mirola::phonetool {

namespace {

namespace fs = std::filesystem;

constexpr size_t maxPictureBytes = 32 << 20;

std::optional<std::vector<uint8_t>> readJPEGFile(const fs::path& path) {
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    if (ec || size < 4 || size > maxPictureBytes) return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (bytes.size() < 4 || bytes[0] != 0xFF || bytes[1] != 0xD8) return std::nullopt;
    return bytes;
}

bool isJPEGName(const fs::path& p) {
    std::string ext = p.extension().string();
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return ext == ".jpg" || ext == ".jpeg";
}

class PatternSource : public PictureSource {
public:
    PatternSource(int w, int h) : width_(w), height_(h) {}
    std::optional<std::vector<uint8_t>> picture(uint32_t seq, uint32_t ms) override {
        return TestPattern::jpeg(seq, ms, width_, height_, 0.8);
    }
    void resize(int w, int h) override {
        width_ = w;
        height_ = h;
    }

private:
    int width_, height_;
};

class FilesSource : public PictureSource {
public:
    explicit FilesSource(std::vector<fs::path> files) : files_(std::move(files)) {}
    std::optional<std::vector<uint8_t>> picture(uint32_t seq, uint32_t) override {
        return readJPEGFile(files_[seq % files_.size()]);
    }

private:
    std::vector<fs::path> files_;
};

class ToneSource : public SoundSource {
public:
    explicit ToneSource(double hz) : hz_(hz) {}
    std::vector<int16_t> next() override {
        std::vector<int16_t> out(samplesPerPiece);
        for (int16_t& s : out) {
            s = static_cast<int16_t>(std::lround(12000 * std::sin(2 * std::numbers::pi * hz_ * double(n_) / sampleRate)));
            n_ = (n_ + 1) % (uint64_t(sampleRate) * 1000);
        }
        return out;
    }

private:
    double hz_;
    uint64_t n_ = 0;
};

class WavSource : public SoundSource {
public:
    explicit WavSource(std::vector<int16_t> samples) : samples_(std::move(samples)) {}
    std::vector<int16_t> next() override {
        std::vector<int16_t> out(samplesPerPiece);
        for (int16_t& s : out) {
            s = samples_[at_];
            at_ = (at_ + 1) % samples_.size();
        }
        return out;
    }

private:
    std::vector<int16_t> samples_;
    size_t at_ = 0;
};

uint32_t le32(const std::vector<uint8_t>& b, size_t at) {
    return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}
uint16_t le16(const std::vector<uint8_t>& b, size_t at) { return static_cast<uint16_t>(b[at] | b[at + 1] << 8); }

}  // namespace

std::unique_ptr<PictureSource> PictureSource::open(const std::string& what, int width, int height,
                                                   std::string& error) {
    if (what == "pattern") {
        if (!TestPattern::jpeg(0, 0, width, height, 0.8)) {
            error = "the test pattern cannot be made at " + std::to_string(width) + "x" + std::to_string(height);
            return nullptr;
        }
        return std::make_unique<PatternSource>(width, height);
    }
    std::error_code ec;
    std::vector<fs::path> files;
    if (fs::is_directory(what, ec)) {
        for (const auto& entry : fs::directory_iterator(what, ec))
            if (entry.is_regular_file() && isJPEGName(entry.path())) files.push_back(entry.path());
        std::sort(files.begin(), files.end());
    } else if (fs::is_regular_file(what, ec)) {
        files.push_back(what);
    }
    std::erase_if(files, [](const fs::path& p) { return !readJPEGFile(p); });
    if (files.empty()) {
        error = what + ": no JPEG picture to send";
        return nullptr;
    }
    return std::make_unique<FilesSource>(std::move(files));
}

WavRead readWav(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return {{}, path + ": cannot open"};
    std::vector<uint8_t> b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (b.size() < 12 || std::string(b.begin(), b.begin() + 4) != "RIFF" || std::string(b.begin() + 8, b.begin() + 12) != "WAVE")
        return {{}, path + ": not a WAV file"};
    uint16_t format = 0, channels = 0, bits = 0;
    uint32_t rate = 0;
    size_t at = 12;
    while (at + 8 <= b.size()) {
        const std::string id(b.begin() + static_cast<std::ptrdiff_t>(at), b.begin() + static_cast<std::ptrdiff_t>(at) + 4);
        const size_t size = le32(b, at + 4);
        const size_t body = at + 8;
        if (size > b.size() - body) return {{}, path + ": cut short"};
        if (id == "fmt " && size >= 16) {
            format = le16(b, body);
            channels = le16(b, body + 2);
            rate = le32(b, body + 4);
            bits = le16(b, body + 14);
        } else if (id == "data") {
            if (format != 1 || bits != 16 || rate != SoundSource::sampleRate || channels < 1 || channels > 2)
                return {{}, path + ": only 16-bit PCM at 48 kHz, mono or stereo, can be sent"};
            WavRead r;
            const size_t frame = 2u * channels;
            for (size_t p = body; p + frame <= body + size; p += frame) {
                int sum = 0;
                for (size_t c = 0; c < channels; ++c) sum += static_cast<int16_t>(le16(b, p + 2 * c));
                r.samples.push_back(static_cast<int16_t>(sum / channels));
            }
            if (r.samples.empty()) r.error = path + ": no samples";
            return r;
        }
        at = body + size + (size & 1);
    }
    return {{}, path + ": no sound data"};
}

std::unique_ptr<SoundSource> SoundSource::open(const std::string& what, std::string& error) {
    if (what == "tone" || what.rfind("tone:", 0) == 0) {
        double hz = 440;
        if (what.size() > 5) {
            char* end = nullptr;
            hz = std::strtod(what.c_str() + 5, &end);
            if (*end != '\0' || !(hz > 0 && hz < sampleRate / 2.0)) {
                error = "a tone is tone:HZ with HZ between 0 and 24000";
                return nullptr;
            }
        }
        return std::make_unique<ToneSource>(hz);
    }
    WavRead wav = readWav(what);
    if (!wav.error.empty() || wav.samples.empty()) {
        error = wav.error.empty() ? what + ": no samples" : wav.error;
        return nullptr;
    }
    return std::make_unique<WavSource>(std::move(wav.samples));
}

}  // namespace mirola::phonetool
