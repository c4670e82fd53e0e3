/*
 * Joins parts into one mov or mp4 file: pictures are copied without decoding, while sound is
 * decoded, resampled and encoded again as one AAC track. joinMedia first opens the parts to choose
 * the output's formats, then runs copyPart on each in order, shifted by the summed lengths of
 * those before it. copyPart hands packets and samples to the one Joiner, which owns the output and
 * keeps its sound continuous by filling gaps with silence and cutting overlaps. Joiner's open must
 * succeed before anything is written, and finish must come last, as it flushes the encoder and
 * writes the trailer.
 */
#include "Platform/MediaWriter/MediaJoin.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <memory>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/audio_fifo.h>
#include <libswresample/swresample.h>
}

namespace mirola {
namespace {

constexpr int videoTimescale = 90000;
// Sound within this many samples of where the track stands is continuous.
constexpr int64_t soundSlack = 240;

// For failures that come with no errno or FFmpeg code: only the text is set, and the other fields
// keep their defaults.
MediaError joinError(std::string text) {
    MediaError error;
    error.text = std::move(text);
    return error;
}

// avformat_close_input wants the address of a pointer, which it sets to null; `c` is the deleter's
// own copy, so its address will do.
struct InputDeleter {
    void operator()(AVFormatContext* c) const { avformat_close_input(&c); }
};
using Input = std::unique_ptr<AVFormatContext, InputDeleter>;

// Returns null, with the negative FFmpeg code in `*rc`, when either step fails.
// avformat_open_input frees its context itself on failure; after it succeeds Input owns the
// context, so a failed stream probe closes the file too.
Input openInput(const std::string& path, int* rc) {
    quietMediaLog();
    AVFormatContext* raw = nullptr;
    *rc = avformat_open_input(&raw, path.c_str(), nullptr, nullptr);
    if (*rc < 0) return nullptr;
    Input input(raw);
    *rc = avformat_find_stream_info(raw, nullptr);
    if (*rc < 0) return nullptr;
    return input;
}

// Returns -1 when there is none. copyPart compares packets with that value as it stands, since the
// stream index of a packet that was read is not negative.
int firstStream(AVFormatContext* c, AVMediaType type) {
    for (unsigned i = 0; i < c->nb_streams; ++i)
        if (c->streams[i]->codecpar->codec_type == type) return int(i);
    return -1;
}

// The result is in seconds. The container's own length is preferred: 2500000 in AV_TIME_BASE units
// gives 2.5. Without one the longest stream decides, each converted from its own time base, and if
// no length is known the result is 0.
double lengthOf(AVFormatContext* c) {
    if (c->duration != AV_NOPTS_VALUE && c->duration > 0) return double(c->duration) / AV_TIME_BASE;
    double longest = 0;
    for (unsigned i = 0; i < c->nb_streams; ++i) {
        const AVStream* s = c->streams[i];
        if (s->duration != AV_NOPTS_VALUE) longest = std::max(longest, double(s->duration) * av_q2d(s->time_base));
    }
    return longest;
}

// The joined file's writer: one copied picture track and one AAC track fed
// from a continuous sample timeline.
class Joiner {
public:
    // avformat_free_context does not close the file, so pb is closed before it. After a successful
    // finish pb is already null; after an early error this is where the file is closed.
    ~Joiner() {
        avcodec_free_context(&encoder_);
        av_frame_free(&frame_);
        av_packet_free(&packet_);
        if (fifo_) av_audio_fifo_free(fifo_);
        if (out_) {
            if (out_->pb) avio_closep(&out_->pb);
            avformat_free_context(out_);
        }
    }

    // Both streams must exist and the encoder must be open before avformat_write_header, which
    // fixes the tracks and may replace the time bases asked for here. An error can leave the
    // members partly set; the destructor frees those that exist.
    std::optional<MediaError> open(const JoinRequest& r, const AVCodecParameters* video, int rate, int channels,
                                   const std::vector<MetadataItem>& metadata) {
        const char* muxer = r.container == MediaContainer::mov ? "mov" : "mp4";
        if (int rc = avformat_alloc_output_context2(&out_, nullptr, muxer, nullptr); rc < 0 || !out_)
            return MediaError::ffmpeg(rc, "muxer");
        videoOut_ = avformat_new_stream(out_, nullptr);
        if (!videoOut_ || avcodec_parameters_copy(videoOut_->codecpar, video) < 0) return joinError("no picture track");
        // The tag copied from the source's container may not be one this muxer accepts; 0 lets the
        // muxer choose.
        videoOut_->codecpar->codec_tag = 0;
        videoOut_->time_base = {1, videoTimescale};

        const AVCodec* aac = avcodec_find_encoder(AV_CODEC_ID_AAC);
        if (!aac) return joinError("no AAC encoder");
        encoder_ = avcodec_alloc_context3(aac);
        encoder_->sample_fmt = AV_SAMPLE_FMT_FLTP;
        encoder_->sample_rate = rate;
        av_channel_layout_default(&encoder_->ch_layout, channels);
        encoder_->bit_rate = r.soundBitRate;
        encoder_->profile = FF_PROFILE_AAC_LOW;
        encoder_->time_base = {1, rate};
        // mov and mp4 keep the AAC setup in the track's header, not in the packets. The flag has
        // to be set before avcodec_open2, which then fills the encoder's extradata, and
        // avcodec_parameters_from_context must follow to copy it to the track.
        encoder_->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
        if (int rc = avcodec_open2(encoder_, aac, nullptr); rc < 0) return MediaError::ffmpeg(rc, "AAC encoder");
        soundOut_ = avformat_new_stream(out_, nullptr);
        if (!soundOut_) return joinError("no sound track");
        soundOut_->time_base = encoder_->time_base;
        avcodec_parameters_from_context(soundOut_->codecpar, encoder_);
        fifo_ = av_audio_fifo_alloc(AV_SAMPLE_FMT_FLTP, channels, 4096);
        frame_ = av_frame_alloc();
        packet_ = av_packet_alloc();
        for (const auto& item : metadata) {
            if (item.identifier == mediameta::creationDate) {
                av_dict_set(&out_->metadata, "creation_time", item.value.c_str(), 0);
                av_dict_set(&out_->metadata, "date", item.value.c_str(), 0);
            }
        }
        if (int rc = avio_open(&out_->pb, r.destination.c_str(), AVIO_FLAG_WRITE); rc < 0)
            return MediaError::ffmpeg(rc, "open " + r.destination);
        if (int rc = avformat_write_header(out_, nullptr); rc < 0) return MediaError::ffmpeg(rc, "file header");
        return std::nullopt;
    }

    // Ask for this only after open, as writing the header may have changed the track's time base.
    AVRational videoBase() const { return videoOut_->time_base; }
    int rate() const { return encoder_->sample_rate; }
    int channels() const { return encoder_->ch_layout.nb_channels; }

    // The muxer demands rising decode times, and rounding or an overlap where two parts meet can
    // break that. If the last dts was 9000, a packet with dts and pts 9000 gets 9001 for both: pts
    // is raised too, so that no picture is due before it is decoded. A packet without a dts keeps
    // its times.
    std::optional<MediaError> writeVideo(AVPacket* p) {
        p->stream_index = videoOut_->index;
        if (p->dts != AV_NOPTS_VALUE) {
            if (lastVideoDts_ != AV_NOPTS_VALUE && p->dts <= lastVideoDts_) p->dts = lastVideoDts_ + 1;
            if (p->pts != AV_NOPTS_VALUE && p->pts < p->dts) p->pts = p->dts;
            lastVideoDts_ = p->dts;
        }
        if (int rc = av_interleaved_write_frame(out_, p); rc < 0) return MediaError::ffmpeg(rc, "write");
        return std::nullopt;
    }

    // Planar float samples placed at `position` on the run's sound timeline.
    std::optional<MediaError> writeSound(uint8_t** planes, int count, int64_t position) {
        int skip = 0;
        // Say written_ is 48000. A block at 48200 is within the slack and is simply appended; one
        // at 48300 gets 300 samples of silence before it; 1024 samples at 47000 lose the first
        // 1000, which the track already covers, and 24 are kept. Each block is measured against
        // the absolute timeline, so tolerated offsets are not added up from block to block.
        if (position > written_ + soundSlack) {
            if (auto e = silence(position - written_)) return e;
        } else if (position < written_ - soundSlack) {
            skip = int(std::min<int64_t>(count, written_ - position));
        }
        if (count - skip <= 0) return std::nullopt;
        std::vector<void*> from(static_cast<size_t>(channels()));
        for (int c = 0; c < channels(); ++c) from[size_t(c)] = reinterpret_cast<float*>(planes[c]) + skip;
        if (av_audio_fifo_write(fifo_, from.data(), count - skip) < 0) return joinError("out of memory");
        written_ += count - skip;
        return encodeFull(false);
    }

    // The order is fixed: the FIFO's rest is encoded, a null frame tells the encoder that no more
    // will come, and drain takes its last packets before the trailer is written. Closing here and
    // not in the destructor lets a late write error reach the caller.
    std::optional<MediaError> finish() {
        if (auto e = encodeFull(true)) return e;
        if (int rc = avcodec_send_frame(encoder_, nullptr); rc < 0 && rc != AVERROR_EOF) return MediaError::ffmpeg(rc, "encode");
        if (auto e = drain()) return e;
        if (int rc = av_write_trailer(out_); rc < 0) return MediaError::ffmpeg(rc, "file trailer");
        if (int rc = avio_closep(&out_->pb); rc < 0) return MediaError::ffmpeg(rc, "close");
        return std::nullopt;
    }

private:
    // All channel pointers name the same zeros, as the FIFO only reads from them. Encoding after
    // each piece keeps the FIFO short however long the gap is: 10000 samples go in as 4096, 4096
    // and 1808.
    std::optional<MediaError> silence(int64_t count) {
        std::vector<float> zeros(4096, 0.0f);
        std::vector<void*> from(size_t(channels()), zeros.data());
        while (count > 0) {
            const int n = int(std::min<int64_t>(count, 4096));
            if (av_audio_fifo_write(fifo_, from.data(), n) < 0) return joinError("out of memory");
            written_ += n;
            count -= n;
            if (auto e = encodeFull(false)) return e;
        }
        return std::nullopt;
    }

    // The encoder is fed whole frames; a shorter rest stays in the FIFO for the next call unless
    // `last` is set, when zeros fill it up. With a frame size of 1024, 2500 samples make two
    // frames and leave 452, which the last call encodes with 572 zeros.
    std::optional<MediaError> encodeFull(bool last) {
        const int size = encoder_->frame_size;
        while (av_audio_fifo_size(fifo_) >= size || (last && av_audio_fifo_size(fifo_) > 0)) {
            // The encoder may still hold a reference to the previous frame's buffer, so each round
            // lets go of it and takes a new one instead of writing over it.
            av_frame_unref(frame_);
            frame_->nb_samples = size;
            frame_->format = AV_SAMPLE_FMT_FLTP;
            frame_->sample_rate = encoder_->sample_rate;
            av_channel_layout_copy(&frame_->ch_layout, &encoder_->ch_layout);
            if (int rc = av_frame_get_buffer(frame_, 0); rc < 0) return MediaError::ffmpeg(rc, "sound buffer");
            const int got = av_audio_fifo_read(fifo_, reinterpret_cast<void**>(frame_->data), size);
            for (int c = 0; c < channels(); ++c)
                std::fill(reinterpret_cast<float*>(frame_->data[c]) + got,
                          reinterpret_cast<float*>(frame_->data[c]) + size, 0.0f);
            // A running count of samples serves as the time, since the encoder's time base is one
            // sample.
            frame_->pts = encoded_;
            encoded_ += size;
            if (int rc = avcodec_send_frame(encoder_, frame_); rc < 0) return MediaError::ffmpeg(rc, "encode");
            if (auto e = drain()) return e;
        }
        return std::nullopt;
    }

    // EAGAIN means the encoder wants more samples and EOF that it has been flushed; both end the
    // loop normally. av_interleaved_write_frame takes over the packet's data and leaves packet_
    // blank for the next round.
    std::optional<MediaError> drain() {
        for (;;) {
            const int rc = avcodec_receive_packet(encoder_, packet_);
            if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return std::nullopt;
            if (rc < 0) return MediaError::ffmpeg(rc, "encode");
            av_packet_rescale_ts(packet_, encoder_->time_base, soundOut_->time_base);
            packet_->stream_index = soundOut_->index;
            if (int w = av_interleaved_write_frame(out_, packet_); w < 0) return MediaError::ffmpeg(w, "write");
        }
    }

    AVFormatContext* out_ = nullptr;
    AVStream* videoOut_ = nullptr;
    AVStream* soundOut_ = nullptr;
    AVCodecContext* encoder_ = nullptr;
    AVAudioFifo* fifo_ = nullptr;
    AVFrame* frame_ = nullptr;
    AVPacket* packet_ = nullptr;
    // Lives as long as the Joiner, so decode times keep rising across the border between parts as
    // well as within one.
    int64_t lastVideoDts_ = AV_NOPTS_VALUE;
    int64_t written_ = 0;  // samples on the timeline so far
    // Samples handed to the encoder, final padding included. Until that padding it trails written_
    // by what the FIFO still holds.
    int64_t encoded_ = 0;
};

// Uses the steady clock, so a change of the system's time does not move it. copyPart asks between
// packets, so a read that blocks is not cut short.
struct Deadline {
    std::chrono::steady_clock::time_point at;
    bool passed() const { return std::chrono::steady_clock::now() >= at; }
};

// Copies one part's pictures and decodes its sound onto the run's timeline
// at `cursor` seconds.
std::optional<MediaError> copyPart(Joiner& joiner, const std::string& path, double cursor, const Deadline& deadline,
                                   bool* timedOut) {
    int rc = 0;
    Input in = openInput(path, &rc);
    if (!in) return MediaError::ffmpeg(rc, "read " + path);
    const int v = firstStream(in.get(), AVMEDIA_TYPE_VIDEO);
    const int a = firstStream(in.get(), AVMEDIA_TYPE_AUDIO);
    AVCodecContext* decoder = nullptr;
    SwrContext* resampler = nullptr;
    AVFrame* decoded = av_frame_alloc();
    AVPacket* packet = av_packet_alloc();
    std::optional<MediaError> failure;
    // Must run on each way out from here on. The FFmpeg free functions accept null, so a part
    // without sound needs no case of its own; the input is closed by its deleter.
    auto cleanup = [&] {
        avcodec_free_context(&decoder);
        swr_free(&resampler);
        av_frame_free(&decoded);
        av_packet_free(&packet);
    };
    if (a >= 0) {
        const AVCodecParameters* par = in->streams[a]->codecpar;
        const AVCodec* codec = avcodec_find_decoder(par->codec_id);
        decoder = codec ? avcodec_alloc_context3(codec) : nullptr;
        if (!decoder || avcodec_parameters_to_context(decoder, par) < 0 || avcodec_open2(decoder, codec, nullptr) < 0) {
            cleanup();
            return joinError("no sound decoder for " + path);
        }
        decoder->pkt_timebase = in->streams[a]->time_base;
        AVChannelLayout outLayout;
        av_channel_layout_default(&outLayout, joiner.channels());
        // One encoder with fixed settings serves the whole file, so each part's sound is brought
        // to its rate, channel count and planar float. From 44100 to 48000 Hz, 1024 samples become
        // about 1115.
        if (swr_alloc_set_opts2(&resampler, &outLayout, AV_SAMPLE_FMT_FLTP, joiner.rate(), &decoder->ch_layout,
                                decoder->sample_fmt, decoder->sample_rate, 0, nullptr) < 0 ||
            swr_init(resampler) < 0) {
            cleanup();
            return joinError("no sound converter for " + path);
        }
    }
    // Spelled out: AV_TIME_BASE_Q is a C compound literal, which clang flags in C++.
    const int64_t offset = av_rescale_q(int64_t(std::llround(cursor * AV_TIME_BASE)), AVRational{1, AV_TIME_BASE}, joiner.videoBase());
    std::vector<float> planesStore;
    // Takes all the frames the decoder has ready. Each is placed by its own timestamp, so missing
    // sound becomes a gap for writeSound to fill and does not pull later sound forward.
    auto takeDecoded = [&]() -> std::optional<MediaError> {
        for (;;) {
            const int r = avcodec_receive_frame(decoder, decoded);
            if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return std::nullopt;
            if (r < 0) return MediaError::ffmpeg(r, "decode");
            const int64_t pts = decoded->best_effort_timestamp;
            // With a cursor of 2.5 and a pts of 24000 in units of 1/48000 s, `at` is 3.0, which is
            // sample 144000 at 48000 Hz.
            const double at = cursor + (pts == AV_NOPTS_VALUE ? 0 : double(pts) * av_q2d(in->streams[a]->time_base));
            // This is an upper bound, so the planes are sized by it but only the `got` samples are
            // passed on. The channels lie one after another in planesStore: with a capacity of
            // 1200 the second starts at float 1200.
            const int capacity = swr_get_out_samples(resampler, decoded->nb_samples);
            planesStore.assign(size_t(std::max(capacity, 1)) * size_t(joiner.channels()), 0.0f);
            std::vector<uint8_t*> planes(size_t(joiner.channels()));
            for (int c = 0; c < joiner.channels(); ++c)
                planes[size_t(c)] = reinterpret_cast<uint8_t*>(planesStore.data() + size_t(c) * size_t(capacity));
            const int got = swr_convert(resampler, planes.data(), capacity,
                                        const_cast<const uint8_t**>(decoded->extended_data), decoded->nb_samples);
            av_frame_unref(decoded);
            if (got < 0) return MediaError::ffmpeg(got, "convert sound");
            if (auto e = joiner.writeSound(planes.data(), got, int64_t(std::llround(at * joiner.rate())))) return e;
        }
    };
    while (!failure) {
        // Giving up is reported through the flag and not as a failure, so that joinMedia can
        // return a different outcome for it.
        if (deadline.passed()) {
            *timedOut = true;
            break;
        }
        rc = av_read_frame(in.get(), packet);
        if (rc == AVERROR_EOF) break;
        if (rc < 0) {
            failure = MediaError::ffmpeg(rc, "read " + path);
            break;
        }
        if (packet->stream_index == v) {
            av_packet_rescale_ts(packet, in->streams[v]->time_base, joiner.videoBase());
            // The offset is in the output's time base, so it is added after rescaling: a cursor of
            // 2.5 s is 225000 at 90000 units a second. Both times move equally, which keeps the
            // distance between decoding and display.
            if (packet->pts != AV_NOPTS_VALUE) packet->pts += offset;
            if (packet->dts != AV_NOPTS_VALUE) packet->dts += offset;
            // The byte position refers to the source file and means nothing in the new one.
            packet->pos = -1;
            failure = joiner.writeVideo(packet);
        } else if (packet->stream_index == a) {
            // A packet the decoder refuses does not end the join; the sound it would have given is
            // simply absent from the timeline.
            if (avcodec_send_packet(decoder, packet) >= 0) failure = takeDecoded();
        }
        // The decoder leaves the packet's reference with us, while the muxer has already taken
        // that of a written picture. Unreferencing suits both and empties the packet for the next
        // read.
        av_packet_unref(packet);
    }
    // A decoder may hold frames back until a null packet tells it that the input has ended. After
    // a failure or a timeout joinMedia removes the output, so the rest is not wanted.
    if (!failure && !*timedOut && decoder) {
        avcodec_send_packet(decoder, nullptr);
        failure = takeDecoded();
    }
    cleanup();
    return failure;
}

}  // namespace

// `error` may be null when the caller does not need the reason. A file that opens but has no
// pictures or sound still gives a result, with the matching fields left at their defaults.
std::optional<MediaPartInfo> readMediaInfo(const std::string& path, MediaError* error) {
    int rc = 0;
    Input in = openInput(path, &rc);
    if (!in) {
        if (error) *error = MediaError::ffmpeg(rc, "read " + path);
        return std::nullopt;
    }
    MediaPartInfo info;
    info.duration = lengthOf(in.get());
    if (const int v = firstStream(in.get(), AVMEDIA_TYPE_VIDEO); v >= 0) {
        const AVCodecParameters* par = in->streams[v]->codecpar;
        info.hasVideo = true;
        info.width = par->width;
        info.height = par->height;
        // Stored avcC records start with version 1; Annex B headers do not.
        if (par->codec_id == AV_CODEC_ID_H264 && par->extradata_size > 0 && par->extradata[0] == 1)
            info.avcC = std::vector<uint8_t>(par->extradata, par->extradata + par->extradata_size);
    }
    if (const int a = firstStream(in.get(), AVMEDIA_TYPE_AUDIO); a >= 0) {
        const AVCodecParameters* par = in->streams[a]->codecpar;
        info.hasSound = true;
        // Rate and channels are set together or not at all, while hasSound tells only that a sound
        // stream exists.
        if (par->sample_rate > 0 && par->ch_layout.nb_channels > 0) {
            info.sampleRate = par->sample_rate;
            info.channels = par->ch_layout.nb_channels;
        }
    }
    if (const AVDictionaryEntry* e = av_dict_get(in->metadata, "creation_time", nullptr, 0))
        info.metadata.push_back({std::string(mediameta::creationDate), e->value});
    return info;
}

// Opens each part more than once: here to choose formats, later for its length and for the copy.
// The pictures of all parts go out under the first picture track's parameters, so the parts must
// share them. The destination is removed at the start, before the parts are even checked, and
// again by `failed`; errors of the removal itself are ignored.
JoinResult joinMedia(const JoinRequest& request) {
    std::error_code ec;
    std::filesystem::remove(request.destination, ec);
    auto failed = [&](MediaError error, JoinOutcome outcome = JoinOutcome::failed) {
        std::filesystem::remove(request.destination, ec);
        return JoinResult{outcome, std::move(error)};
    };
    if (request.parts.empty()) return failed(joinError("no parts"));

    // The picture track's settings come from the first part that has one,
    // the sound format likewise; metadata from the first part.
    std::unique_ptr<AVCodecParameters, void (*)(AVCodecParameters*)> video(nullptr, [](AVCodecParameters* p) {
        avcodec_parameters_free(&p);
    });
    std::optional<int> rate, channels;
    std::vector<MetadataItem> metadata;
    for (size_t i = 0; i < request.parts.size(); ++i) {
        int rc = 0;
        Input in = openInput(request.parts[i], &rc);
        if (!in) return failed(MediaError::ffmpeg(rc, "read " + request.parts[i]));
        if (i == 0)
            if (const AVDictionaryEntry* e = av_dict_get(in->metadata, "creation_time", nullptr, 0))
                metadata.push_back({std::string(mediameta::creationDate), e->value});
        if (const int v = firstStream(in.get(), AVMEDIA_TYPE_VIDEO); v >= 0 && !video) {
            video.reset(avcodec_parameters_alloc());
            avcodec_parameters_copy(video.get(), in->streams[v]->codecpar);
        }
        if (const int a = firstStream(in.get(), AVMEDIA_TYPE_AUDIO); a >= 0 && !rate) {
            const AVCodecParameters* par = in->streams[a]->codecpar;
            if (par->sample_rate > 0 && par->ch_layout.nb_channels > 0) {
                rate = par->sample_rate;
                // More than two channels are mixed down to stereo by copyPart's resampler.
                channels = std::min(par->ch_layout.nb_channels, 2);
            }
        }
    }
    // Parts with sound alone are accepted as long as one part brings a picture track.
    if (!video) return failed(joinError("no part has pictures"));

    Joiner joiner;
    // The fallbacks serve when no part has usable sound, as the sound track is created in any
    // case.
    if (auto e = joiner.open(request, video.get(), rate.value_or(request.fallbackSampleRate),
                             channels.value_or(request.fallbackChannels), metadata))
        return failed(std::move(*e));
    // One deadline for all the parts together, started once the formats are chosen and the file is
    // open. A timeout of 1.5 gives 1500 ms; a negative one counts as 0, and the first check in
    // copyPart then stops the join.
    const Deadline deadline{std::chrono::steady_clock::now() +
                            std::chrono::milliseconds(int64_t(std::max(0.0, request.timeout) * 1000))};
    double cursor = 0;
    for (const auto& part : request.parts) {
        MediaError error;
        const auto info = readMediaInfo(part, &error);
        if (!info) return failed(std::move(error));
        bool timedOut = false;
        if (auto e = copyPart(joiner, part, cursor, deadline, &timedOut)) return failed(std::move(*e));
        if (timedOut) return failed(joinError("the copy took too long"), JoinOutcome::timedOut);
        // Moves on by the part's stated length and not by what was written, so its successor's
        // pictures and sound start from the same point. Parts of 2.5 s and 4 s put the third at
        // 6.5 s.
        cursor += info->duration;
    }
    // The deadline is not asked here: once the last part is copied, the file is completed however
    // long that takes.
    if (auto e = joiner.finish()) return failed(std::move(*e));
    return {JoinOutcome::joined, std::nullopt};
}

}  // namespace mirola
