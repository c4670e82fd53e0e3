/*
 * Prepares what the phone tool sends and hands it out piece by piece. PictureSource::open
 * test-decodes its files first; each later picture() call then reads one file's head, plans turn
 * and size, and lets shapedJPEG pass the bytes through or decode, scale, rotate and encode them.
 * SoundSource::open checks its input once, and next() then steps a position kept between calls.
 * Problems travel as text, where an empty string means none. The kept pictures and sound positions
 * change without a lock, so a source belongs to one thread at a time.
 */
#include "tools/Phone/PhoneMedia.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <tuple>
#include <numbers>

#include <libyuv.h>
#include <turbojpeg.h>

#include "CameraCore/TestKit/TestPattern.h"

namespace mirola::phonetool {

namespace {

namespace fs = std::filesystem;

constexpr size_t maxPictureBytes = 32 << 20;

// A picture file's bytes, or why there are none to send.
struct FileRead {
    std::vector<uint8_t> bytes;
    std::string problem;
};

// The size is asked before the file is opened, so an oversized one is never loaded. Only the JPEG
// start marker FF D8 is checked here; whether the rest decodes is left to jpegProblem or
// shapedJPEG.
FileRead readJPEGFile(const fs::path& path) {
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    if (ec) return {{}, "cannot be read: " + ec.message()};
    if (size > maxPictureBytes) return {{}, "larger than " + std::to_string(maxPictureBytes >> 20) + " MiB"};
    std::ifstream in(path, std::ios::binary);
    if (!in) return {{}, "cannot be read"};
    // The extra parentheses keep this from being parsed as a function declaration.
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (bytes.size() < 4 || bytes[0] != 0xFF || bytes[1] != 0xD8) return {{}, "not a JPEG picture"};
    return {std::move(bytes), {}};
}

// Filters a folder's entries only; a file named directly is judged by its content. The lambda
// takes unsigned char because tolower is undefined for negative values.
bool isJPEGName(const fs::path& p) {
    std::string ext = p.extension().string();
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return ext == ".jpg" || ext == ".jpeg";
}

// The mount asks for the other shape: the picture turns a quarter.
bool turns(const std::string& mount, double width, double height) {
    // A 'p' mount wants height > width, other codes the opposite. 1920x1080 turns for "pu" and
    // stays for "ll"; a square counts as wide, so it turns for "pu". The empty test must come
    // first, since front() needs a character.
    return !mount.empty() && (mount.front() == 'p') != (height > width);
}

// The size that goes out for a picture of width x height, already turned.
std::pair<int, int> sentSize(double width, double height, const PictureShape& shape) {
    // An empty scale function means factor 1, and min keeps a factor above 1 from enlarging.
    const double factor = shape.scale ? std::min(shape.scale(width, height), 1.0) : 1.0;
    // Down to even edges, never up; the allowance keeps a factor's rounding
    // (1280 / 1920 times 1920) from costing two pixels.
    auto even = [factor](double edge) { return std::max(2, static_cast<int>(std::floor(edge * factor / 2 + 1e-6)) * 2); };
    // At factor 1 an edge of 1081 goes out as 1080; at 1280 / 1920, 1920x1080 goes out as
    // 1280x720. However small the factor, 2 pixels remain.
    return {even(width), even(height)};
}

using TurboHandle = std::unique_ptr<void, int (*)(tjhandle)>;

// What shaping a JPEG picture takes: its size, whether it turns, the size sent.
struct ShapePlan {
    // As stored in the file, before the turn; sentW and sentH are after it.
    int width = 0, height = 0;
    bool turn = false;
    int sentW = 0, sentH = 0;
};

// Also bounds the memory for decoding: 16384 x 16384 pixels of 4 bytes are 1 GiB.
constexpr int maxEdge = 16384;

// TurboJPEG keeps only the handle's latest error, so call this right after the call that failed,
// before using the decoder again.
std::string undecodable(tjhandle decoder) { return std::string("cannot be decoded: ") + tjGetErrorStr2(decoder); }

// The picture's size from its head, or why there is none: the head cannot
// be read, or the picture is larger than any phone's.
struct HeadRead {
    int width = 0, height = 0;
    std::string problem;
};

// Parses the head without decoding pixels. Width and height may be filled in even when a problem
// is set, so look at the problem first.
HeadRead headOf(tjhandle decoder, const std::vector<uint8_t>& jpeg) {
    HeadRead h;
    int subsampling = 0, colorspace = 0;
    if (tjDecompressHeader3(decoder, jpeg.data(), static_cast<unsigned long>(jpeg.size()), &h.width, &h.height,
                            &subsampling, &colorspace) != 0)
        h.problem = undecodable(decoder);
    else if (h.width <= 0 || h.height <= 0)
        h.problem = "cannot be decoded: it holds no picture size";
    else if (h.width > maxEdge || h.height > maxEdge)
        h.problem = "larger than " + std::to_string(maxEdge) + " pixels on an edge";
    return h;
}

// Drops headOf's reason: a caller that gets nothing asks jpegProblem for the words.
std::optional<ShapePlan> planOf(tjhandle decoder, const std::vector<uint8_t>& jpeg, const PictureShape& shape) {
    const HeadRead head = headOf(decoder, jpeg);
    if (!head.problem.empty()) return std::nullopt;
    ShapePlan p;
    p.width = head.width;
    p.height = head.height;
    p.turn = turns(shape.mount, p.width, p.height);
    // The edges are swapped before scaling, so the scale function sees the turned size: 1920x1080
    // on "pu" is asked about as 1080x1920.
    std::tie(p.sentW, p.sentH) = p.turn ? sentSize(p.height, p.width, shape) : sentSize(p.width, p.height, shape);
    return p;
}

std::optional<ShapePlan> planOf(const std::vector<uint8_t>& jpeg, const PictureShape& shape) {
    TurboHandle decoder(tjInitDecompress(), tjDestroy);
    return decoder ? planOf(decoder.get(), jpeg, shape) : std::nullopt;
}

// The decoder's flags: as the computer decodes, every warning stops it and
// a picture of endless scans is refused.
constexpr int strictFlags = TJFLAG_STOPONWARNING | TJFLAG_LIMITSCANS;

std::string jpegProblem(tjhandle decoder, const std::vector<uint8_t>& jpeg) {
    const HeadRead head = headOf(decoder, jpeg);
    if (!head.problem.empty()) return head.problem;
    // At an eighth of its size: every scan is still read whole, at a
    // fraction of the pixels.
    const int w = (head.width + 7) / 8, h = (head.height + 7) / 8;
    // The edges are rounded up as TurboJPEG rounds its scaled sizes, 1081 giving 136. Rounded down
    // to 135, no scale would fit and a good picture would be refused.
    std::vector<uint8_t> pixels(size_t(w) * size_t(h) * 4);
    if (tjDecompress2(decoder, jpeg.data(), static_cast<unsigned long>(jpeg.size()), pixels.data(), w, w * 4, h,
                      TJPF_BGRA, strictFlags) != 0)
        return undecodable(decoder);
    return {};
}

class PatternSource : public PictureSource {
public:
    PatternSource(int w, int h) : width_(w), height_(h) {}
    std::optional<Picture> picture(uint32_t seq, uint32_t, uint32_t ms, const PictureShape& shape,
                                   std::string& problem) override {
        double w = width_, h = height_;
        // Only the size turns: the pattern is drawn at its final shape, so no pixels are rotated.
        if (turns(shape.mount, w, h)) std::swap(w, h);
        const auto [sw, sh] = sentSize(w, h, shape);
        auto jpeg = TestPattern::jpeg(seq, ms, sw, sh, 0.8);
        if (!jpeg) {
            problem = "the test pattern cannot be made at " + std::to_string(sw) + "x" + std::to_string(sh);
            return std::nullopt;
        }
        return Picture{std::move(*jpeg), sw, sh};
    }

private:
    int width_, height_;
};

class FilesSource : public PictureSource {
public:
    explicit FilesSource(std::vector<fs::path> files) : files_(std::move(files)) {}
    std::optional<Picture> picture(uint32_t, uint32_t beat, uint32_t, const PictureShape& shape,
                                   std::string& problem) override {
        // Three files at beat 7 give index 1. The list must not be empty, which
        // PictureSource::open sees to before it makes this source.
        const size_t at = beat % files_.size();
        // The file is read again each time: it may have changed since.
        FileRead read = readJPEGFile(files_[at]);
        const auto plan = read.problem.empty() ? planOf(read.bytes, shape) : std::nullopt;
        if (!plan) {
            // The qualified name is needed: inside the unnamed namespace the two-argument
            // jpegProblem hides the public one.
            problem = files_[at].string() + ": " + (read.problem.empty() ? phonetool::jpegProblem(read.bytes) : read.problem);
            return std::nullopt;
        }
        // A file is shaped once per mount and size while they stay.
        const auto key = std::make_tuple(plan->turn, shape.mount, plan->sentW, plan->sentH, read.bytes.size());
        // Only the head has been parsed so far, so a hit costs no decoding. The mount is part of
        // the key because "pu" and "pd" give equal sizes but turn opposite ways; the byte count
        // makes a file of another length be shaped anew.
        if (auto it = made_.find(at); it != made_.end() && it->second.first == key) return it->second.second;
        auto picture = shapedJPEG(read.bytes, shape, problem);
        if (!picture) {
            problem = files_[at].string() + ": " + problem;
            // What is kept here, if anything, was made under another key.
            made_.erase(at);
            return std::nullopt;
        }
        // Each file keeps one picture, so a new mount or size replaces the old one. With more than
        // maxKept files nothing is kept and each picture is shaped when asked for, which bounds
        // the memory.
        if (files_.size() <= maxKept) made_[at] = {key, *picture};
        return picture;
    }

private:
    static constexpr size_t maxKept = 64;
    std::vector<fs::path> files_;
    std::map<size_t, std::pair<std::tuple<bool, std::string, int, int, size_t>, Picture>> made_;
};

class ToneSource : public SoundSource {
public:
    explicit ToneSource(double hz) : hz_(hz) {}
    std::vector<int16_t> next() override {
        std::vector<int16_t> out(samplesPerPiece);
        for (int16_t& s : out) {
            // The angle comes from a running sample count, so the wave carries on unbroken from
            // one piece to the next. A peak of 12000 stays well inside 16 bits.
            s = static_cast<int16_t>(std::lround(12000 * std::sin(2 * std::numbers::pi * hz_ * double(n_) / sampleRate)));
            // Wrapping after 1000 seconds keeps the count small enough for an exact angle. A pitch
            // with up to three decimals has made whole cycles by then (440 Hz makes 440000), so
            // the wrap is not heard.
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
            // Wraps inside a piece, so the repeat leaves no gap: of 500 samples, the second piece
            // takes the last 20 and then the first 460. The samples must not be empty, or the
            // modulo divides by zero; SoundSource::open checks that.
            s = samples_[at_];
            at_ = (at_ + 1) % samples_.size();
        }
        return out;
    }

private:
    std::vector<int16_t> samples_;
    size_t at_ = 0;
};

// Little-endian whatever the machine's own order. The caller makes sure four bytes are there. Each
// byte is widened to unsigned first, so the shift by 24 cannot reach a sign bit.
uint32_t le32(const std::vector<uint8_t>& b, size_t at) {
    return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}
uint16_t le16(const std::vector<uint8_t>& b, size_t at) { return static_cast<uint16_t>(b[at] | b[at + 1] << 8); }

}  // namespace

std::string jpegProblem(const std::vector<uint8_t>& jpeg) {
    TurboHandle decoder(tjInitDecompress(), tjDestroy);
    return decoder ? jpegProblem(decoder.get(), jpeg) : "the decoder cannot be made";
}

std::optional<Picture> shapedJPEG(const std::vector<uint8_t>& jpeg, const PictureShape& shape, std::string& problem) {
    TurboHandle decoder(tjInitDecompress(), tjDestroy);
    if (!decoder) {
        problem = "the decoder cannot be made";
        return std::nullopt;
    }
    const auto plan = planOf(decoder.get(), jpeg, shape);
    if (!plan) {
        // The plan carries no reason, so the head is read again for it.
        problem = jpegProblem(decoder.get(), jpeg);
        return std::nullopt;
    }
    const auto size = static_cast<unsigned long>(jpeg.size());
    const int width = plan->width, height = plan->height, sentW = plan->sentW, sentH = plan->sentH;
    const bool turn = plan->turn;
    // Unchanged bytes skip the encoder and lose no quality, but still get the full test decode, as
    // the other path decodes them anyway.
    if (!turn && sentW == width && sentH == height) {
        problem = jpegProblem(decoder.get(), jpeg);
        if (!problem.empty()) return std::nullopt;
        return Picture{jpeg, width, height};
    }

    // Decoded at the smallest of TurboJPEG's scales that still holds the
    // size sent, then scaled to it exactly and turned.
    const int scaledW = turn ? sentH : sentW, scaledH = turn ? sentW : sentH;
    // The scaled size is the one before the turn, hence the swap above. The loop ends with the
    // largest divisor that fits: for 4000x3000 sent as 1280x960, 2 leaves 2000x1500 while 4 would
    // leave 1000x750, too small, so 2 stays.
    int denominator = 1;
    for (int d : {2, 4, 8})
        if ((width + d - 1) / d >= scaledW && (height + d - 1) / d >= scaledH) denominator = d;
    const int decodedW = (width + denominator - 1) / denominator, decodedH = (height + denominator - 1) / denominator;
    std::vector<uint8_t> decoded(size_t(decodedW) * size_t(decodedH) * 4);
    if (tjDecompress2(decoder.get(), jpeg.data(), size, decoded.data(), decodedW, decodedW * 4, decodedH, TJPF_BGRA,
                      strictFlags) != 0) {
        problem = undecodable(decoder.get());
        return std::nullopt;
    }
    // Set ahead for the failing returns below, and cleared once the picture is made.
    problem = "cannot be made at the size sent";
    std::vector<uint8_t> scaled(size_t(scaledW) * size_t(scaledH) * 4);
    // The box filter averages the source pixels under each target pixel when shrinking. Channel
    // order does not matter here, as long as decoder and encoder both use BGRA.
    if (libyuv::ARGBScale(decoded.data(), decodedW * 4, decodedW, decodedH, scaled.data(), scaledW * 4, scaledW,
                          scaledH, libyuv::kFilterBox) != 0)
        return std::nullopt;
    std::vector<uint8_t> turned;
    if (turn) {
        // A quarter clockwise for "pu" and "ll", the other way for "pd" and "lr".
        const bool clockwise = shape.mount == "pu" || shape.mount == "ll";
        turned.resize(scaled.size());
        // The source is described by its size before the turn, the target by its row length after
        // it; sentW equals scaledH here.
        if (libyuv::ARGBRotate(scaled.data(), scaledW * 4, turned.data(), sentW * 4, scaledW, scaledH,
                               clockwise ? libyuv::kRotate90 : libyuv::kRotate270) != 0)
            return std::nullopt;
    }
    const std::vector<uint8_t>& pixels = turn ? turned : scaled;
    TurboHandle encoder(tjInitCompress(), tjDestroy);
    if (!encoder) return std::nullopt;
    // Left null so that TurboJPEG allocates the output itself.
    unsigned char* out = nullptr;
    unsigned long outSize = 0;
    const int failed = tjCompress2(encoder.get(), pixels.data(), sentW, sentW * 4, sentH, TJPF_BGRA, &out, &outSize,
                                   TJSAMP_420, 85, 0);
    // Takes ownership before the result is checked, so the buffer is released with tjFree on
    // failure too. The returned picture therefore holds a copy.
    std::unique_ptr<unsigned char, void (*)(unsigned char*)> owned(out, tjFree);
    if (failed != 0 || !out) return std::nullopt;
    problem.clear();
    return Picture{std::vector<uint8_t>(out, out + outSize), sentW, sentH};
}

std::unique_ptr<PictureSource> PictureSource::open(const std::string& what, int width, int height,
                                                   std::string& error) {
    if (what == "pattern") {
        // A trial drawing, so that an impossible size is reported at opening and not in the middle
        // of a run.
        if (!TestPattern::jpeg(0, 0, width, height, 0.8)) {
            error = "the test pattern cannot be made at " + std::to_string(width) + "x" + std::to_string(height);
            return nullptr;
        }
        return std::make_unique<PatternSource>(width, height);
    }
    std::error_code ec;
    std::vector<fs::path> files;
    const bool folder = fs::is_directory(what, ec);
    if (folder) {
        // Looks at the folder's own entries, not into subfolders. A folder that cannot be opened
        // gives no entries and ends in the message below.
        for (const auto& entry : fs::directory_iterator(what, ec))
            if (entry.is_regular_file() && isJPEGName(entry.path())) files.push_back(entry.path());
        // Directory order is unspecified; sorting fixes the sequence. It compares text, so 10.jpg
        // comes before 2.jpg.
        std::sort(files.begin(), files.end());
    } else if (fs::is_regular_file(what, ec)) {
        files.push_back(what);
    }
    if (files.empty()) {
        error = "no JPEG picture there; give pattern, a JPEG file or a folder holding some";
        return nullptr;
    }
    // A picture that cannot be sent is the user's to mend before anything
    // is dialled, not one to leave out unsaid.
    for (const fs::path& file : files) {
        // The bytes are dropped after the check; FilesSource reads the file again when its turn
        // comes.
        FileRead read = readJPEGFile(file);
        const std::string problem = read.problem.empty() ? jpegProblem(read.bytes) : read.problem;
        if (!problem.empty()) {
            error = folder ? file.string() + ": " + problem : problem;
            return nullptr;
        }
    }
    return std::make_unique<FilesSource>(std::move(files));
}

// Walks the chunks after the 12-byte RIFF head, remembers the format and returns at the first
// "data" chunk, passing over chunks it does not know.
WavRead readWav(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return {{}, "cannot open it"};
    std::vector<uint8_t> b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (b.size() < 12 || std::string(b.begin(), b.begin() + 4) != "RIFF" || std::string(b.begin() + 8, b.begin() + 12) != "WAVE")
        return {{}, "not a WAV file"};
    // Zeros make a "data" chunk that comes before any "fmt " one fail the format test.
    uint16_t format = 0, channels = 0, bits = 0;
    uint32_t rate = 0;
    size_t at = 12;
    while (at + 8 <= b.size()) {
        const std::string id(b.begin() + static_cast<std::ptrdiff_t>(at), b.begin() + static_cast<std::ptrdiff_t>(at) + 4);
        const size_t size = le32(b, at + 4);
        const size_t body = at + 8;
        // Compared by subtraction, which cannot wrap: the loop condition guarantees that body is
        // within the file. The reads below rely on this check.
        if (size > b.size() - body) return {{}, "the file is cut short"};
        // The bit depth sits at bytes 14 and 15, so a shorter chunk cannot be read.
        if (id == "fmt " && size >= 16) {
            format = le16(b, body);
            channels = le16(b, body + 2);
            rate = le32(b, body + 4);
            bits = le16(b, body + 14);
        } else if (id == "data") {
            // Format 1 is PCM. The channel test also keeps the division below from dividing by
            // zero.
            if (format != 1 || bits != 16 || rate != SoundSource::sampleRate || channels < 1 || channels > 2)
                return {{}, "only 16-bit PCM at 48 kHz, mono or stereo, can be sent"};
            WavRead r;
            const size_t frame = 2u * channels;
            // An incomplete frame at the end is left out: 10 bytes of stereo give two samples.
            for (size_t p = body; p + frame <= body + size; p += frame) {
                int sum = 0;
                for (size_t c = 0; c < channels; ++c) sum += static_cast<int16_t>(le16(b, p + 2 * c));
                // The sum is an int, so loud channels do not overflow: 30000 and 20000 give 25000.
                r.samples.push_back(static_cast<int16_t>(sum / channels));
            }
            if (r.samples.empty()) r.error = "no samples";
            return r;
        }
        // RIFF pads chunks to an even length, the pad byte not counted in the size: a size of 5
        // moves on by 6.
        at = body + size + (size & 1);
    }
    return {{}, "no sound data"};
}

std::optional<double> plainDecimal(std::string_view text) {
    const size_t point = text.find('.');
    auto digits = [](std::string_view s) {
        return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    // Digits are needed on both sides of a point, so "5.", ".5" and "1.2.3" are refused.
    if (!digits(text.substr(0, point)) || (point != std::string_view::npos && !digits(text.substr(point + 1))))
        return std::nullopt;
    double value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Digits alone can still name a number too large for a double, which from_chars reports as an
    // error.
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::unique_ptr<SoundSource> SoundSource::open(const std::string& what, std::string& error) {
    // The names are matched before any file is looked for, so a WAV file called "tone" needs a
    // path such as "./tone".
    if (what == "tone" || what.rfind("tone:", 0) == 0) {
        double hz = 440;
        if (what != "tone") {
            // "tone:" names no pitch: it is not taken as the plain tone's.
            const auto given = plainDecimal(std::string_view(what).substr(5));
            if (!given || *given < lowestTone || *given > highestTone) {
                error = "give tone, or tone:HZ with HZ a decimal number from " + std::to_string(lowestTone) +
                        " to " + std::to_string(highestTone);
                return nullptr;
            }
            hz = *given;
        }
        return std::make_unique<ToneSource>(hz);
    }
    WavRead wav = readWav(what);
    // The empty test protects WavSource, which needs at least one sample.
    if (!wav.error.empty() || wav.samples.empty()) {
        error = (wav.error.empty() ? std::string("no samples") : wav.error) + "; give tone, tone:HZ or a WAV file";
        return nullptr;
    }
    return std::make_unique<WavSource>(std::move(wav.samples));
}

}  // namespace mirola::phonetool
