#pragma once
// Where a take file's picture flips between light and dark and where its
// sound's beeps begin, read with FFmpeg's own decoders on the file's
// timeline, and how far each beep lies from the flip it goes with. Used by
// the take tests.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

namespace mirola::taketest {

// The first picture of a new brightness, and the picture before it: the
// phone's picture changed somewhere after `before`, at `at` at the latest.
// Where the file let pictures go between them (a busy computer), the flip
// is known no closer than that hole.
struct Flip {
    double at = 0;
    double before = 0;
};

struct FlipsAndBeeps {
    std::vector<Flip> flips;    // seconds
    std::vector<double> beeps;  // seconds: the first loud millisecond after a quiet
    std::string error;          // empty when the file was read whole
};

namespace flipdetail {

// Each picture's time and mean brightness (0-255); each millisecond's
// loudest sample (0-1), from `soundStart` on.
struct Tracks {
    std::vector<std::pair<double, double>> pictures;
    std::vector<float> loudness;
    double soundStart = 0;
    std::string error;
};

inline double meanLuma(const AVFrame* f) {
    // Every fourth pixel of every fourth row is plenty for a flat picture.
    double sum = 0;
    int64_t n = 0;
    for (int y = 0; y < f->height; y += 4) {
        const uint8_t* row = f->data[0] + int64_t(y) * f->linesize[0];
        for (int x = 0; x < f->width; x += 4, ++n) sum += row[x];
    }
    return n ? sum / double(n) : 0;
}

inline Tracks read(const std::filesystem::path& file) {
    Tracks out;
    AVFormatContext* format = nullptr;
    if (avformat_open_input(&format, file.c_str(), nullptr, nullptr) < 0) {
        out.error = "cannot open " + file.string();
        return out;
    }
    struct Closer {
        AVFormatContext*& f;
        AVCodecContext* codecs[2] = {nullptr, nullptr};
        ~Closer() {
            for (auto*& c : codecs) avcodec_free_context(&c);
            avformat_close_input(&f);
        }
    } closer{format};
    if (avformat_find_stream_info(format, nullptr) < 0) {
        out.error = "no streams in " + file.string();
        return out;
    }
    const int video = av_find_best_stream(format, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    const int audio = av_find_best_stream(format, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
    if (video < 0 || audio < 0) {
        out.error = "a track is missing in " + file.string();
        return out;
    }
    const int streams[2] = {video, audio};
    for (int i = 0; i < 2; ++i) {
        const AVStream* s = format->streams[streams[i]];
        const AVCodec* codec = avcodec_find_decoder(s->codecpar->codec_id);
        AVCodecContext*& c = closer.codecs[i];
        c = codec ? avcodec_alloc_context3(codec) : nullptr;
        if (!c || avcodec_parameters_to_context(c, s->codecpar) < 0 || avcodec_open2(c, codec, nullptr) < 0) {
            out.error = "no decoder for a track of " + file.string();
            return out;
        }
    }
    AVPacket* packet = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    std::optional<double> soundAt;
    int64_t soundSamples = 0;
    float loudest = 0;
    int inMs = 0;
    const auto take = [&](int which) {
        AVCodecContext* c = closer.codecs[which];
        const AVStream* s = format->streams[streams[which]];
        while (avcodec_receive_frame(c, frame) == 0) {
            const int64_t pts = frame->best_effort_timestamp;
            const double at = pts == AV_NOPTS_VALUE ? 0 : double(pts) * av_q2d(s->time_base);
            if (which == 0) {
                out.pictures.emplace_back(at, meanLuma(frame));
            } else {
                // Timed from the first block on by its samples: the blocks
                // of a take's sound follow each other without a gap.
                if (!soundAt) soundAt = at;
                const auto* samples = reinterpret_cast<const float*>(frame->data[0]);
                const bool planar = frame->format == AV_SAMPLE_FMT_FLTP;
                const int step = planar ? 1 : std::max(1, frame->ch_layout.nb_channels);
                for (int k = 0; k < frame->nb_samples; ++k) {
                    loudest = std::max(loudest, std::fabs(samples[k * step]));
                    if (++inMs == frame->sample_rate / 1000) {
                        out.loudness.push_back(loudest);
                        loudest = 0;
                        inMs = 0;
                    }
                }
                soundSamples += frame->nb_samples;
            }
            av_frame_unref(frame);
        }
    };
    while (av_read_frame(format, packet) >= 0) {
        for (int i = 0; i < 2; ++i)
            if (packet->stream_index == streams[i] && avcodec_send_packet(closer.codecs[i], packet) == 0) take(i);
        av_packet_unref(packet);
    }
    for (int i = 0; i < 2; ++i)
        if (avcodec_send_packet(closer.codecs[i], nullptr) == 0) take(i);
    av_frame_free(&frame);
    av_packet_free(&packet);
    out.soundStart = soundAt.value_or(0);
    std::sort(out.pictures.begin(), out.pictures.end());
    return out;
}

}  // namespace flipdetail

// A flip is a picture on the other side of the middle between the file's
// darkest and lightest picture from the one before (none where they differ
// by less than 64); a beep is a millisecond louder than `loud` after at
// least `quietFor` seconds below it.
inline FlipsAndBeeps flipsAndBeeps(const std::filesystem::path& file, double loud = 0.2, double quietFor = 0.2) {
    const auto tracks = flipdetail::read(file);
    FlipsAndBeeps out;
    out.error = tracks.error;
    if (!tracks.pictures.empty()) {
        const auto [dark, light] = std::minmax_element(tracks.pictures.begin(), tracks.pictures.end(),
                                                       [](auto& a, auto& b) { return a.second < b.second; });
        const double middle = (dark->second + light->second) / 2;
        if (light->second - dark->second >= 64)
            for (size_t i = 1; i < tracks.pictures.size(); ++i)
                if ((tracks.pictures[i].second > middle) != (tracks.pictures[i - 1].second > middle))
                    out.flips.push_back({tracks.pictures[i].first, tracks.pictures[i - 1].first});
    }
    const int quietMs = int(std::lround(quietFor * 1000));
    int quiet = 0;
    for (size_t ms = 0; ms < tracks.loudness.size(); ++ms) {
        if (tracks.loudness[ms] < loud) {
            ++quiet;
            continue;
        }
        if (quiet >= quietMs) out.beeps.push_back(tracks.soundStart + double(ms) / 1000);
        quiet = 0;
    }
    return out;
}

inline double median(std::vector<double> values) {
    if (values.empty()) return NAN;
    std::sort(values.begin(), values.end());
    const size_t mid = values.size() / 2;
    return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

// A flip whose picture before lies within the phone's own picture interval
// (and its jitter) is timed to that picture; after a longer hole it is not.
constexpr double timedHole = 0.12;

// Each flip's beep: how far the beep nearest the flip's hole lies after the
// flip (below 0: the sound comes before the picture). A flip after a hole
// is counted at the moment within the hole nearest `reference` (by default
// the file's own timed flips' median), so a hole neither makes a file look
// early nor late, while a beep outside its hole still shows. Flips without
// a beep within `within` seconds of their hole are left out.
inline std::vector<double> offsets(const FlipsAndBeeps& file, std::optional<double> reference = std::nullopt,
                                   double within = 0.5) {
    struct Found {
        double low, high;  // the offset had the picture changed at `at`, or just after `before`
        bool timed;
    };
    std::vector<Found> found;
    for (const Flip& flip : file.flips) {
        std::optional<double> best;
        double bestDistance = within;
        for (const double beep : file.beeps) {
            const double distance = beep < flip.before ? flip.before - beep : beep > flip.at ? beep - flip.at : 0;
            if (distance <= bestDistance) bestDistance = distance, best = beep;
        }
        if (best) found.push_back({*best - flip.at, *best - flip.before, flip.at - flip.before <= timedHole});
    }
    if (!reference) {
        std::vector<double> timed;
        for (const Found& f : found)
            if (f.timed) timed.push_back(f.low);
        if (!timed.empty()) reference = median(timed);
    }
    std::vector<double> out;
    for (const Found& f : found)
        out.push_back(f.timed || !reference ? f.low : std::clamp(*reference, f.low, f.high));
    return out;
}

}  // namespace mirola::taketest
