/*
 * Turns queued pictures and sound into a fragmented MP4 or QuickTime file. run takes one job at a
 * time; encoded packets pass through mux, which holds pictures back until the first sound, and
 * writePacket, which keeps one picture until the next shows how long it lasts. Sound measures the
 * length of a fragment and asks for a key frame, and the arrival of a key frame cuts the fragment.
 * Only the queue, its counts, the error and the flags are shared between threads; the encoder and
 * muxer state is used by start and then by the thread without a lock. complete empties these
 * stages in order before the trailer, and shutdown frees everything.
 */
#include "Platform/MediaWriter/FFmpegWriterCore.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <thread>
#include <utility>

#include "Platform/MediaWriter/PictureConvert.h"

extern "C" {
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
}

namespace mirola::ffmpegsink {
namespace {

// At 90000 ticks a second, pictures at 24, 25 and 30 per second last a whole number of ticks:
// 3750, 3600 and 3000.
constexpr int videoTimescale = 90000;
constexpr size_t ioBufferSize = 256 * 1024;
// Sound that starts within this many samples of where the track stands is
// taken as continuous: block times jitter by a few samples.
constexpr int64_t soundSlack = 240;
// A gap longer than this is a broken clock, not a pause: it is not filled.
constexpr int64_t maxSilence = 6 * 3600;
// Pictures that wait for the first sound at most: a second at 30 per second.
constexpr size_t maxHeldVideo = 30;
// No picture for this long while a fragment has its length of sound:
// pictures have stopped, and the fragment ends without waiting for them.
constexpr double picturesPausedAfter = 0.5;

void quietFFmpeg() { quietMediaLog(); }

// What x264 needs for its AVX-512 code; it then has everything its AVX2 code
// needs too, so that is what it is given instead.
bool avx512Here() {
    return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
           __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512dq") &&
           __builtin_cpu_supports("avx512cd") && __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") &&
           __builtin_cpu_supports("bmi2");
}

}  // namespace

MediaError writerError(std::string text) {
    MediaError error;
    error.text = std::move(text);
    return error;
}

// Leaves each pointer null and fd at -1, so a second call does nothing. Nothing is flushed: bytes
// still in the output buffer are dropped, which is why complete flushes before this runs.
void Core::release() {
    for (AVPacket*& p : heldVideo) av_packet_free(&p);
    heldVideo.clear();
    av_packet_free(&waitingPicture);
    av_frame_free(&heldFrame);
    // Frees its buffers as the last of them comes back from the encoder.
    av_buffer_pool_uninit(&picturePool);
    sws_freeContext(scaler);
    scaler = nullptr;
    avcodec_free_context(&video);
    avcodec_free_context(&sound);
    av_frame_free(&soundFrame);
    av_packet_free(&packet);
    if (format) {
        // Goes before io, which the format context still points to; with AVFMT_FLAG_CUSTOM_IO set,
        // freeing io is left to us.
        avformat_free_context(format);
        format = nullptr;
    }
    if (io) {
        // Freed through io, not through the pointer from start, because libavformat may have
        // replaced the buffer. avio_context_free does not free it.
        av_freep(&io->buffer);
        avio_context_free(&io);
    }
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
}

// Only the first error is kept, since later ones tend to follow from it. It is stored before the
// status changes, so whoever sees failed also finds the error.
void Core::fail(MediaError e) {
    {
        std::lock_guard lock(mutex);
        if (!error) error = std::move(e);
    }
    status = MediaWriterStatus::failed;
}

namespace {
int64_t steadyNanos() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Marks the thread as held in the file's input and output while it lives.
struct InFile {
    // Zero means that the thread is not in the file. Each write or seek call sets a fresh time, so
    // takesSound measures how long one call has been held, not a run of slow ones.
    explicit InFile(std::atomic<int64_t>& since) : since(since) { since = steadyNanos(); }
    ~InFile() { since = 0; }
    std::atomic<int64_t>& since;
};
}  // namespace

// Called by libavformat when its buffer is to be emptied. write may take less than it is given, so
// the loop goes on from there: if 102400 of 262144 bytes go out, the next call offers the
// remaining 159744.
int Core::writePacket(void* opaque, uint8_t* buffer, int size) {
    auto* core = static_cast<Core*>(opaque);
    const InFile held(core->inFileSince);
    int done = 0;
    while (done < size) {
        const ssize_t n = ::write(core->fd, buffer + done, size_t(size - done));
        if (n < 0) {
            if (errno == EINTR) continue;
            // Kept because the failure often shows only later, through io->error, when errno may
            // have changed; the muxing methods add this value to their error.
            core->lastErrno = errno;
            return AVERROR(errno);
        }
        done += int(n);
    }
    return size;
}

int64_t Core::seek(void* opaque, int64_t offset, int whence) {
    auto* core = static_cast<Core*>(opaque);
    const InFile held(core->inFileSince);
    if (whence == AVSEEK_SIZE) {
        // AVSEEK_SIZE asks for the length and must not move the file position, so the position is
        // remembered and put back.
        const off_t here = ::lseek(core->fd, 0, SEEK_CUR);
        const off_t end = ::lseek(core->fd, 0, SEEK_END);
        ::lseek(core->fd, here, SEEK_SET);
        return end < 0 ? AVERROR(errno) : int64_t(end);
    }
    // lseek does not know FFmpeg's force flag, so it is masked out.
    const off_t at = ::lseek(core->fd, offset, whence & ~AVSEEK_FORCE);
    return at < 0 ? AVERROR(errno) : int64_t(at);
}

// Opens the encoder, or for pass-through only describes the finished pictures to the muxer. In
// pass-through video stays null, which other methods use to tell the two modes apart. What a
// failure leaves allocated is freed by release.
std::optional<MediaError> Core::openVideo() {
    if (settings.encode) {
        const auto& e = *settings.encode;
        const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
        if (!codec) return writerError("no H.264 encoder");
        video = avcodec_alloc_context3(codec);
        // 4:2:0 needs even edges; an odd edge loses its last row or column.
        video->width = e.width & ~1;
        video->height = e.height & ~1;
        video->pix_fmt = e.layout == PictureLayout::nv12 ? AV_PIX_FMT_NV12 : AV_PIX_FMT_YUV420P;
        video->time_base = {1, videoTimescale};
        video->framerate = {e.fps, 1};
        video->bit_rate = e.bitRate;
        // Without B-frames packets leave in presentation order, so the difference between two
        // decode times in writePacket is also the time a picture is shown.
        video->max_b_frames = 0;
        video->thread_count = tuning.threads;
        video->color_range = AVCOL_RANGE_MPEG;
        video->color_primaries = AVCOL_PRI_BT709;
        video->color_trc = AVCOL_TRC_BT709;
        video->colorspace = AVCOL_SPC_BT709;
        // MP4 keeps the parameter sets in its header, and that is written before any picture is
        // encoded. The flag must be set before avcodec_open2, which then puts them in extradata.
        video->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
        av_opt_set(video->priv_data, "preset", tuning.preset.c_str(), 0);
        // Key frames come only when keyDue asks for them, by presentation
        // time: pictures arrive at whatever rate a phone sends. With
        // force-cfr x264 sizes pictures by the frame rate instead of
        // holding each one back until the next shows how long it lasts,
        // so every picture's packet leaves as it goes in and a fragment
        // cut on the sound is followed by the key frame it asks for.
        std::string params = "keyint=infinite:scenecut=0:rc-lookahead=0:sync-lookahead=0:force-cfr=1";
        if (!tuning.avx512 && avx512Here()) params += ":asm=AVX2,FMA3,BMI2";
        av_opt_set(video->priv_data, "x264-params", params.c_str(), 0);
        av_opt_set_int(video->priv_data, "forced-idr", 1, 0);
        if (const int rc = avcodec_open2(video, codec, nullptr); rc < 0) return MediaError::ffmpeg(rc, "H.264 encoder");
    }
    videoStream = avformat_new_stream(format, nullptr);
    if (!videoStream) return writerError("no picture track");
    videoStream->time_base = {1, videoTimescale};
    if (video) {
        // Must follow avcodec_open2, because the parameter sets it copies exist only from then on.
        if (const int rc = avcodec_parameters_from_context(videoStream->codecpar, video); rc < 0)
            return MediaError::ffmpeg(rc, "picture track");
        videoStream->avg_frame_rate = {settings.encode->fps, 1};
    } else {
        const auto& p = *settings.passthrough;
        AVCodecParameters* par = videoStream->codecpar;
        par->codec_type = AVMEDIA_TYPE_VIDEO;
        par->codec_id = AV_CODEC_ID_H264;
        par->width = p.width;
        par->height = p.height;
        // FFmpeg's readers may run past the end of the data, hence the zeroed padding. The block
        // then belongs to the stream and is freed with the format context.
        par->extradata = static_cast<uint8_t*>(av_mallocz(p.avcC.size() + AV_INPUT_BUFFER_PADDING_SIZE));
        if (!par->extradata) return writerError("out of memory");
        std::memcpy(par->extradata, p.avcC.data(), p.avcC.size());
        par->extradata_size = int(p.avcC.size());
    }
    return std::nullopt;
}

// The AAC encoder takes planar floats, one plane per channel, while blocks come interleaved;
// pushSound sorts them into carry.
std::optional<MediaError> Core::openSound() {
    const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_AAC);
    if (!codec) return writerError("no AAC encoder");
    sound = avcodec_alloc_context3(codec);
    sound->sample_fmt = AV_SAMPLE_FMT_FLTP;
    sound->sample_rate = settings.sound.sampleRate;
    av_channel_layout_default(&sound->ch_layout, settings.sound.channels);
    sound->bit_rate = settings.sound.bitRate;
    sound->profile = FF_PROFILE_AAC_LOW;
    sound->time_base = {1, settings.sound.sampleRate};
    sound->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    if (const int rc = avcodec_open2(sound, codec, nullptr); rc < 0) return MediaError::ffmpeg(rc, "AAC encoder");
    soundStream = avformat_new_stream(format, nullptr);
    if (!soundStream) return writerError("no sound track");
    soundStream->time_base = sound->time_base;
    if (const int rc = avcodec_parameters_from_context(soundStream->codecpar, sound); rc < 0)
        return MediaError::ffmpeg(rc, "sound track");
    soundFrame = av_frame_alloc();
    soundFrame->format = AV_SAMPLE_FMT_FLTP;
    soundFrame->sample_rate = sound->sample_rate;
    av_channel_layout_copy(&soundFrame->ch_layout, &sound->ch_layout);
    // One lane per channel. From here on the size of carry is the channel count for pushSound and
    // encodeSound.
    carry.assign(size_t(settings.sound.channels), {});
    return std::nullopt;
}

// Both tracks must exist before the header is written, since empty_moov puts their full
// description at the start of the file. On an error the parts made so far stay for the caller's
// shutdown to free.
std::optional<MediaError> Core::start(double at) {
    quietFFmpeg();
    sessionStart = at;
    const char* muxer = settings.container == MediaContainer::mov ? "mov" : "mp4";
    if (const int rc = avformat_alloc_output_context2(&format, nullptr, muxer, nullptr); rc < 0 || !format)
        return MediaError::ffmpeg(rc, "muxer");
    auto* buffer = static_cast<uint8_t*>(av_malloc(ioBufferSize));
    io = avio_alloc_context(buffer, int(ioBufferSize), 1, this, nullptr, &Core::writePacket, &Core::seek);
    if (!io) {
        // The context takes over the buffer only when it is created, so here it is still ours to
        // free.
        av_free(buffer);
        return writerError("out of memory");
    }
    format->pb = io;
    format->flags |= AVFMT_FLAG_CUSTOM_IO;
    packet = av_packet_alloc();
    if (auto e = openVideo()) return e;
    if (auto e = openSound()) return e;
    for (const auto& item : settings.metadata) {
        if (item.identifier == mediameta::creationDate) {
            av_dict_set(&format->metadata, "creation_time", item.value.c_str(), 0);
            av_dict_set(&format->metadata, "date", item.value.c_str(), 0);
        }
    }
    AVDictionary* options = nullptr;
    // Fragments are cut here (writePacket), so each one's pictures start
    // with a key frame.
    av_dict_set(&options, "movflags", "+frag_custom+empty_moov+default_base_moof", 0);
    const int rc = avformat_write_header(format, &options);
    av_dict_free(&options);
    if (rc < 0) return MediaError::ffmpeg(rc, "file header", lastErrno);
    avio_flush(io);
    // avio collects output, so a failed write may show only in io->error while the call itself
    // returned success. Both are tested wherever the muxer writes.
    if (io->error < 0) return MediaError::ffmpeg(io->error, "file header", lastErrno);
    return std::nullopt;
}

bool Core::write(AVStream* stream, AVCodecContext* codec) {
    // The muxer may choose another time base for a track when it writes the header, so times are
    // converted from the encoder's base to the one the stream now has.
    av_packet_rescale_ts(packet, codec->time_base, stream->time_base);
    packet->stream_index = stream->index;
    return mux(stream == videoStream);
}

// Until the first sound is muxed, pictures wait in heldVideo, so the sound that starts the
// fragment's clock goes in ahead of them. The 31st waiting picture ends the wait, and from then on
// packets pass straight through.
bool Core::mux(bool isVideo) {
    if (firstSoundMuxed) return writePacket();
    if (!isVideo) {
        firstSoundMuxed = true;
        return writePacket() && writeHeld();
    }
    AVPacket* held = av_packet_alloc();
    if (!held) {
        av_packet_unref(packet);
        fail(writerError("out of memory"));
        return false;
    }
    // packet is one shared object used for every packet, so its contents are moved out and it is
    // left blank for the next.
    av_packet_move_ref(held, packet);
    heldVideo.push_back(held);
    if (heldVideo.size() <= maxHeldVideo) return true;
    // No sound for so long: the pictures go in order, and the rest as
    // they come.
    firstSoundMuxed = true;
    return writeHeld();
}

// Takes the list out first, then writes in order. After a failure the rest are only freed. An
// empty list counts as success, so complete can call this unconditionally.
bool Core::writeHeld() {
    auto held = std::move(heldVideo);
    heldVideo.clear();
    bool ok = true;
    for (AVPacket*& p : held) {
        if (ok) {
            av_packet_move_ref(packet, p);
            ok = writePacket();
        }
        av_packet_free(&p);
    }
    return ok;
}

// Sound goes straight on; a picture is kept until the next one gives its duration. For pictures at
// 0, 3000 and 9000 ticks, the second packet writes the first with 3000 and the third writes the
// second with 6000. The earlier picture is muxed before any cut, so it stays in the fragment it
// belongs to.
bool Core::writePacket() {
    if (packet->stream_index != videoStream->index) return writeSound();
    if (waitingPicture) {
        // At least one tick, in case two pictures fall on the same tick after conversion to the
        // stream's time base.
        waitingPicture->duration = std::max<int64_t>(1, packet->dts - waitingPicture->dts);
        if (!muxWaitingPicture()) {
            av_packet_unref(packet);
            return false;
        }
    }
    // A fragment ends before a key frame, so each one's pictures start
    // with a key frame and a part cut back to its closed fragments, or
    // cut in a join, decodes from its first picture on.
    if ((packet->flags & AV_PKT_FLAG_KEY) && fragmentHasVideo && !flushFragment()) {
        av_packet_unref(packet);
        return false;
    }
    waitingPicture = av_packet_alloc();
    if (!waitingPicture) {
        av_packet_unref(packet);
        fail(writerError("out of memory"));
        return false;
    }
    av_packet_move_ref(waitingPicture, packet);
    // Set while the picture is still only waiting: it already belongs to the open fragment, so a
    // later key frame must cut and sound must not.
    fragmentHasVideo = true;
    return true;
}

// Measures the fragment by its sound. Once that is long enough it asks for a key frame, and the
// cut normally happens in writePacket when one arrives. Sound makes the cut itself only if the
// fragment has no picture, or if the waiting picture began at least 0.5 s ago.
bool Core::writeSound() {
    const double time = double(packet->dts) * av_q2d(soundStream->time_base);
    if (fragmentSoundStart && time - *fragmentSoundStart >= settings.fragmentSeconds) {
        // Acts on the encoder through keyDue. Pass-through pictures are not ours to change, so
        // there the cut waits for the next key frame that comes.
        keyAsked = true;
        bool cut = !fragmentHasVideo;
        if (waitingPicture && time - pictureTime(waitingPicture) >= picturesPausedAfter) {
            // No next picture is there to give the duration, so the previous interval stands in
            // for it. The time until pictures resume is left as a gap, which discontinue announces
            // to the muxer.
            waitingPicture->duration = lastPictureInterval();
            cut = muxWaitingPicture() && discontinue();
            if (!cut) {
                av_packet_unref(packet);
                return false;
            }
        }
        if (cut && !flushFragment()) {
            av_packet_unref(packet);
            return false;
        }
    }
    // Comes after a possible cut, which clears the start, so this packet then opens the new
    // fragment.
    if (!fragmentSoundStart) fragmentSoundStart = time;
    soundEnd = time + double(packet->duration) * av_q2d(soundStream->time_base);
    return muxPacket(packet);
}

// Before any picture has been muxed this is one frame at the set rate, or at 30 per second for
// pass-through: with a time base of 1/90000, 30 per second gives 3000 ticks.
int64_t Core::lastPictureInterval() const {
    const int64_t fallback = av_rescale_q(1, av_inv_q(video ? video->framerate : AVRational{30, 1}),
                                          videoStream->time_base);
    return std::max<int64_t>(1, lastMuxedPictureInterval > 0 ? lastMuxedPictureInterval : fallback);
}

bool Core::muxWaitingPicture() {
    if (!waitingPicture) return true;
    // Read before muxPacket, which blanks the packet.
    lastMuxedPictureInterval = waitingPicture->duration;
    const bool ok = muxPacket(waitingPicture);
    av_packet_free(&waitingPicture);
    return ok;
}

bool Core::muxPacket(AVPacket* p) {
    // av_write_frame writes in the order of the calls, without reordering between tracks, and
    // leaves the packet ours; hence the unref on success and failure alike.
    const int rc = av_write_frame(format, p);
    av_packet_unref(p);
    if (rc < 0 || io->error < 0) {
        fail(MediaError::ffmpeg(rc < 0 ? rc : io->error, "write", lastErrno));
        return false;
    }
    return true;
}

bool Core::discontinue() {
    // The plus adds the flag to those set in start; without it they would be replaced and the file
    // would lose its fragment mode.
    if (const int rc = av_opt_set(format->priv_data, "movflags", "+frag_discont", 0); rc < 0) {
        fail(MediaError::ffmpeg(rc, "fragment"));
        return false;
    }
    return true;
}

// With frag_custom the muxer ends a fragment only when it is given a null packet. The fragment's
// state is cleared first, so the next packet of either kind starts afresh.
bool Core::flushFragment() {
    fragmentHasVideo = false;
    fragmentSoundStart.reset();
    const int rc = av_write_frame(format, nullptr);
    // A closed fragment goes to the disk now: it is what survives a crash.
    if (rc >= 0 && io->error >= 0) avio_flush(io);
    if (rc < 0 || io->error < 0) {
        fail(MediaError::ffmpeg(rc < 0 ? rc : io->error, "write", lastErrno));
        return false;
    }
    return true;
}

// Decides for the held picture, knowing the time of the one after it. It becomes a key frame if
// waiting for the next would exceed the interval. With 2 s (180000 ticks) and the last key at 0,
// the picture at 177000 followed by 180000 is not one, but the picture at 180000 followed by
// 183000 is.
bool Core::keyDue(std::optional<int64_t> next) const {
    if (keyAsked || !lastKeyPts) return true;
    const int64_t interval = std::llround(settings.encode->maxKeyInterval * videoTimescale);
    return next && *next - *lastKeyPts > interval;
}

// The AAC encoder puts priming samples before time zero, and the file begins with them. With 1024
// such samples at 48000 Hz that is 1920 ticks, so a first picture at 0 gives -1920.
int64_t Core::fileStart(int64_t firstPicture) const {
    const int64_t priming = sound ? av_rescale_q(sound->initial_padding, sound->time_base, {1, videoTimescale}) : 0;
    return std::min(firstPicture, -priming);
}

// One input may yield no packet or several, so this reads until the encoder wants more input or,
// after the closing null frame, has no more to give. Both are normal ends.
bool Core::drain(AVCodecContext* codec, AVStream* stream) {
    for (;;) {
        const int rc = avcodec_receive_packet(codec, packet);
        if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return true;
        if (rc < 0) {
            fail(MediaError::ffmpeg(rc, "encode"));
            return false;
        }
        if (!write(stream, codec)) return false;
    }
}

// Gives the frame one pooled block that holds all its planes. The layout is worked out once, which
// holds because the frames have the encoder's fixed size. For 1920x1080 in three planes the
// offsets are 0, 2073600 and 2592000.
bool Core::pooledPicture(AVFrame* frame) {
    const auto format = AVPixelFormat(frame->format);
    if (!picturePool) {
        // Rows on 64-byte bounds, as the encoder's own buffers have them.
        if (av_image_fill_linesizes(pictureLines, format, FFALIGN(frame->width, 64)) < 0) return false;
        const ptrdiff_t lines[4] = {pictureLines[0], pictureLines[1], pictureLines[2], pictureLines[3]};
        size_t sizes[4] = {0, 0, 0, 0};
        if (av_image_fill_plane_sizes(sizes, format, frame->height, lines) < 0) return false;
        size_t total = 0;
        for (int i = 0; i < 4; ++i) {
            pictureOffsets[i] = total;
            total += FFALIGN(sizes[i], 64);
        }
        picturePool = av_buffer_pool_init(total + AV_INPUT_BUFFER_PADDING_SIZE, nullptr);
        if (!picturePool) return false;
    }
    frame->buf[0] = av_buffer_pool_get(picturePool);
    if (!frame->buf[0]) return false;
    // Stops at the first plane without a line size: after two planes for NV12, after three for
    // YUV420P.
    for (int i = 0; i < 4 && pictureLines[i] > 0; ++i) {
        frame->data[i] = frame->buf[0]->data + pictureOffsets[i];
        frame->linesize[i] = pictureLines[i];
    }
    return true;
}

// Converts the picture to the encoder's size and layout, or lends it as it is, then passes it to
// holdVideo. A picture from before the session, or not later than the last one, is passed over and
// still counts as success, because false would end the whole file.
bool Core::encodeVideo(const FrameJob& job) {
    // With a session start of 100.0, a picture at 100.1 gets 9000.
    const int64_t pts = std::llround((job.time - sessionStart) * videoTimescale);
    if (pts < 0 || pts <= lastVideoPts) return true;
    lastVideoPts = pts;
    AVFrame* frame = av_frame_alloc();
    frame->format = video->pix_fmt;
    frame->width = video->width;
    frame->height = video->height;
    const VideoFrame& in = job.frame;
    // A lent picture waits in holdVideo until the next one comes, so the caller's planes must stay
    // unchanged at least that long.
    const bool direct = in.layout == PictureLayout::nv12 && video->pix_fmt == AV_PIX_FMT_NV12 &&
                        in.width == video->width && in.height == video->height;
    if (direct) {
        // The planes are lent to the encoder (which copies them in) under
        // a reference that keeps the caller's buffer alive.
        auto* hold = new std::shared_ptr<const void>(in.keep);
        frame->buf[0] = av_buffer_create(
            const_cast<uint8_t*>(in.planes[0]), in.strides[0] * in.height,
            [](void* opaque, uint8_t*) { delete static_cast<std::shared_ptr<const void>*>(opaque); }, hold,
            AV_BUFFER_FLAG_READONLY);
        if (!frame->buf[0]) {
            // The free callback runs only for a buffer that was created, so the reference has to
            // be dropped by hand here.
            delete hold;
            av_frame_free(&frame);
            fail(writerError("out of memory"));
            return false;
        }
        frame->data[0] = const_cast<uint8_t*>(in.planes[0]);
        frame->data[1] = const_cast<uint8_t*>(in.planes[1]);
        frame->linesize[0] = in.strides[0];
        frame->linesize[1] = in.strides[1];
    } else {
        if (!pooledPicture(frame)) {
            av_frame_free(&frame);
            fail(writerError("out of memory"));
            return false;
        }
        // Same size but for an odd last row or column: our own converter.
        const bool ownConvert = in.layout == PictureLayout::bgra && video->pix_fmt == AV_PIX_FMT_YUV420P &&
                                (in.width & ~1) == video->width && (in.height & ~1) == video->height;
        if (ownConvert) {
            bgraToI420(in.planes[0], in.strides[0], video->width, video->height, frame->data[0],
                       frame->linesize[0], frame->data[1], frame->linesize[1], frame->data[2], frame->linesize[2]);
            return holdVideo(frame, pts);
        }
        const AVPixelFormat source = in.layout == PictureLayout::nv12 ? AV_PIX_FMT_NV12 : AV_PIX_FMT_BGRA;
        // Returns the old converter while the sizes and formats stay the same, and otherwise frees
        // it and makes another. The result must therefore replace the stored pointer.
        scaler = sws_getCachedContext(scaler, in.width, in.height, source, video->width, video->height,
                                      video->pix_fmt, SWS_BILINEAR, nullptr, nullptr, nullptr);
        if (!scaler) {
            av_frame_free(&frame);
            fail(writerError("no picture converter for this size"));
            return false;
        }
        const int* bt709 = sws_getCoefficients(SWS_CS_ITU709);
        // Takes full-range input to the limited range that openVideo declares for the track. The
        // last three values leave brightness, contrast and saturation as they are.
        sws_setColorspaceDetails(scaler, bt709, 1, bt709, 0, 0, 1 << 16, 1 << 16);
        // swscale reads four plane pointers whatever the format.
        const uint8_t* planes[4] = {in.planes[0], in.planes[1], nullptr, nullptr};
        const int strides[4] = {in.strides[0], in.strides[1], 0, 0};
        sws_scale(scaler, planes, strides, 0, in.height, frame->data, frame->linesize);
    }
    return holdVideo(frame, pts);
}

// Owns the frame from here on. Pictures reach the encoder one behind, because keyDue needs the
// time of the following picture; the first call therefore sends nothing, and complete sends the
// last.
bool Core::holdVideo(AVFrame* frame, int64_t pts) {
    AVFrame* before = heldFrame;
    const int64_t beforePts = heldPts;
    // Replaced before the older frame is sent: sendVideo frees that one even on failure, and
    // release must not find it here again.
    heldFrame = frame;
    heldPts = pts;
    return !before || sendVideo(before, beforePts, keyDue(pts));
}

bool Core::sendVideo(AVFrame* frame, int64_t pts, bool key) {
    frame->pts = pts;
    if (key) {
        frame->pict_type = AV_PICTURE_TYPE_I;
        // The first key frame counts from the start of the file, sound priming included, so that
        // the first interval is not longer than the others.
        lastKeyPts = lastKeyPts ? pts : fileStart(pts);
        keyAsked = false;
    } else {
        frame->pict_type = AV_PICTURE_TYPE_NONE;
    }
    const int rc = avcodec_send_frame(video, frame);
    // The encoder holds its own reference by now, so ours goes whatever the result.
    av_frame_free(&frame);
    if (rc < 0) {
        fail(MediaError::ffmpeg(rc, "encode"));
        return false;
    }
    return drain(video, videoStream);
}

// Pass-through: the pictures skip the encoder and join the same path at mux. Decode and
// presentation time are the same, so pictures must come in display order; one that steps back in
// time is passed over.
bool Core::writePicture(const PictureJob& job) {
    const int64_t pts = std::llround((job.time - sessionStart) * videoTimescale);
    if (pts < 0 || pts <= lastVideoPts || !job.picture.data) return true;
    lastVideoPts = pts;
    const auto& bytes = *job.picture.data;
    // The bytes are copied into the packet, since it may wait in heldVideo or waitingPicture after
    // the job is gone.
    if (av_new_packet(packet, int(bytes.size())) < 0) {
        fail(writerError("out of memory"));
        return false;
    }
    std::memcpy(packet->data, bytes.data(), bytes.size());
    packet->pts = packet->dts = pts;
    if (job.picture.keyframe) packet->flags |= AV_PKT_FLAG_KEY;
    AVRational base{1, videoTimescale};
    av_packet_rescale_ts(packet, base, videoStream->time_base);
    packet->stream_index = videoStream->index;
    return mux(true);
}

// Fills the lanes up to the encoder's frame size and encodes each time they are full. With 1024
// per frame and 1000 waiting, a block of 480 gives 24 to complete that frame and leaves 456. The
// input may be null only for silence.
bool Core::pushSound(const float* interleaved, int64_t frames, bool silence) {
    const int channels = int(carry.size());
    const int frameSize = sound->frame_size;
    int64_t at = 0;
    while (at < frames) {
        const int64_t room = frameSize - int64_t(carry[0].size());
        const int64_t take = std::min(room, frames - at);
        for (int c = 0; c < channels; ++c) {
            auto& lane = carry[size_t(c)];
            for (int64_t i = 0; i < take; ++i)
                lane.push_back(silence ? 0.0f : interleaved[(at + i) * channels + c]);
        }
        at += take;
        // Counts samples still waiting in carry and silence as well, so it marks where the next
        // block should start.
        soundPosition += take;
        if (int64_t(carry[0].size()) == frameSize && !encodeSoundFrame(frameSize)) return false;
    }
    return true;
}

bool Core::encodeSoundFrame(int count) {
    soundFrame->nb_samples = count;
    // A fresh buffer each time, because the encoder may still refer to the previous one.
    if (const int rc = av_frame_get_buffer(soundFrame, 0); rc < 0) {
        fail(MediaError::ffmpeg(rc, "sound buffer"));
        return false;
    }
    for (size_t c = 0; c < carry.size(); ++c) {
        auto& lane = carry[c];
        // Only the last frame can be short; whatever the lanes lack is filled with zeros.
        std::fill_n(std::copy(lane.begin(), lane.end(), reinterpret_cast<float*>(soundFrame->data[c])),
                    size_t(count) - lane.size(), 0.0f);
        lane.clear();
    }
    soundFrame->pts = soundFramePts;
    // Times come from counting samples, not from block times. That works because encodeSound has
    // already filled gaps and removed overlaps.
    soundFramePts += count;
    const int rc = avcodec_send_frame(sound, soundFrame);
    av_frame_unref(soundFrame);
    // av_frame_unref also clears the format, rate and channel layout, which av_frame_get_buffer
    // needs the next time.
    soundFrame->format = AV_SAMPLE_FMT_FLTP;
    soundFrame->sample_rate = sound->sample_rate;
    av_channel_layout_copy(&soundFrame->ch_layout, &sound->ch_layout);
    if (rc < 0) {
        fail(MediaError::ffmpeg(rc, "encode"));
        return false;
    }
    return drain(sound, soundStream);
}

// Fits a block to the track by its time. At 48000 Hz with the track at sample 48000, a block at
// 48200 is within the slack and simply follows on, one at 60000 gets 12000 samples of silence
// first, and one at 47000 loses its first 1000 samples. A block of another rate or channel count
// is passed over without failing the file.
bool Core::encodeSound(const SoundJob& job) {
    const auto& block = job.block;
    if (block.channels != int(carry.size()) || block.sampleRate != sound->sample_rate) return true;
    int64_t frames = int64_t(block.frames());
    const float* data = block.samples->data();
    const int64_t at = std::llround((job.time - sessionStart) * sound->sample_rate);
    if (at > soundPosition + soundSlack && at - soundPosition < maxSilence * sound->sample_rate) {
        // A gap: silence keeps picture and sound in step.
        if (!pushSound(nullptr, at - soundPosition, true)) return false;
    } else if (at < soundPosition - soundSlack) {
        // Limited to the block's length; a block that is entirely old leaves nothing to push.
        const int64_t skip = std::min(frames, soundPosition - at);
        data += skip * block.channels;
        frames -= skip;
    }
    return frames <= 0 || pushSound(data, frames, false);
}

// Empties the stages in the order data runs through them: the held picture, both encoders, the
// pictures still waiting for sound, then the last picture. The trailer has to come after all
// packets, and the sync after the flush that hands over the buffered bytes.
bool Core::complete() {
    if (video) {
        if (heldFrame) {
            AVFrame* last = std::exchange(heldFrame, nullptr);
            if (!sendVideo(last, heldPts, keyDue(std::nullopt))) return false;
        }
        // A null frame tells the encoder that no more input comes, so that drain receives what it
        // still holds.
        if (const int rc = avcodec_send_frame(video, nullptr); rc < 0 && rc != AVERROR_EOF) {
            fail(MediaError::ffmpeg(rc, "encode"));
            return false;
        }
        if (!drain(video, videoStream)) return false;
    }
    if (!carry.empty() && !carry[0].empty()) {
        // An encoder without this capability must get full frames, so the rest is then padded with
        // silence.
        const bool small = sound->codec->capabilities & AV_CODEC_CAP_SMALL_LAST_FRAME;
        if (!encodeSoundFrame(small ? int(carry[0].size()) : sound->frame_size)) return false;
    }
    if (const int rc = avcodec_send_frame(sound, nullptr); rc < 0 && rc != AVERROR_EOF) {
        fail(MediaError::ffmpeg(rc, "encode"));
        return false;
    }
    if (!drain(sound, soundStream)) return false;
    // Has work only when no sound was ever muxed and the pictures were too few to end the wait in
    // mux.
    if (!writeHeld()) return false;
    if (waitingPicture) {
        // The last picture lasts as the one before it did, but not past the
        // sound's end: on a busy computer pictures come a second apart, and
        // the file's pictures would run on past the end of the take.
        int64_t duration = lastPictureInterval();
        // With the picture at 10.0 s and the sound ending at 10.2 s, a previous interval of 90000
        // ticks is cut to about 18000.
        if (const double at = pictureTime(waitingPicture); soundEnd && *soundEnd > at)
            duration = std::clamp<int64_t>(int64_t((*soundEnd - at) / av_q2d(videoStream->time_base)), 1, duration);
        waitingPicture->duration = duration;
        if (!muxWaitingPicture()) return false;
    }
    if (const int rc = av_write_trailer(format); rc < 0 || io->error < 0) {
        fail(MediaError::ffmpeg(rc < 0 ? rc : io->error, "file trailer", lastErrno));
        return false;
    }
    avio_flush(io);
    if (io->error < 0) {
        fail(MediaError::ffmpeg(io->error, "file trailer", lastErrno));
        return false;
    }
    // EINVAL means that this kind of descriptor cannot be synced, which is no loss of data.
    if (::fdatasync(fd) != 0 && errno != EINVAL) {
        fail(MediaError::posix(errno, "sync"));
        return false;
    }
    if (::close(fd) != 0) {
        // The descriptor is gone even when close reports an error, so release must not close the
        // number again: another thread may have been given it.
        fd = -1;
        fail(MediaError::posix(errno, "close"));
        return false;
    }
    fd = -1;
    return true;
}

// Releases first and sets closed afterwards, so closed means that the descriptor is no longer
// open. Completions of dropped finish jobs run outside the lock, because they may call back into
// the writer.
void Core::shutdown() {
    release();
    std::deque<Job> dropped;
    {
        std::lock_guard lock(mutex);
        dropped.swap(jobs);
        pendingVideo = pendingSound = 0;
        closed = true;
    }
    for (auto& d : dropped)
        if (auto* finish = std::get_if<FinishJob>(&d); finish && finish->done) finish->done();
}

// The caller must hold the mutex, which guards pendingSound. With the default tuning, fewer than
// 256 waiting blocks are always taken and 3000 or more never; in between, a write held for 1.5 s
// still lets sound in and one held for 2 s does not.
bool Core::takesSound() const {
    if (status != MediaWriterStatus::writing) return false;
    if (pendingSound < tuning.maxPendingSound) return true;
    if (pendingSound >= tuning.mostPendingSound) return false;
    // A thread starved of the processor, like one encoding slowly, still
    // gets there; one held in the file's write does not.
    const int64_t since = inFileSince.load();
    return since == 0 || double(steadyNanos() - since) * 1e-9 < tuning.stuckAfter;
}

// The body of the thread. It takes the core by value, so the core lives until this returns even if
// the writer is gone. The lock covers only taking a job, so callers can append while one is
// encoded.
void Core::run(std::shared_ptr<Core> core) {
    for (;;) {
        Job job;
        {
            std::unique_lock lock(core->mutex);
            core->wake.wait(lock, [&] { return core->cancelRequested || !core->jobs.empty(); });
            // Goes before the queue, so a cancel also overtakes a finish already waiting there;
            // shutdown then calls that one's completion.
            if (core->cancelRequested) break;
            job = std::move(core->jobs.front());
            core->jobs.pop_front();
            if (std::holds_alternative<FrameJob>(job) || std::holds_alternative<PictureJob>(job))
                --core->pendingVideo;
            if (std::holds_alternative<SoundJob>(job)) --core->pendingSound;
        }
        if (auto* finish = std::get_if<FinishJob>(&job)) {
            if (core->status == MediaWriterStatus::writing && core->complete())
                core->status = MediaWriterStatus::completed;
            // Comes before done, so the completion finds the file closed and the final status set.
            core->shutdown();
            if (finish->done) finish->done();
            return;
        }
        if (core->status != MediaWriterStatus::writing) continue;
        bool ok = true;
        if (auto* f = std::get_if<FrameJob>(&job)) ok = core->encodeVideo(*f);
        if (auto* p = std::get_if<PictureJob>(&job)) ok = core->writePicture(*p);
        if (auto* s = std::get_if<SoundJob>(&job)) ok = core->encodeSound(*s);
        // A failed file is left as it stands for repair; queued work goes.
        if (!ok) break;
    }
    core->shutdown();
}

}  // namespace mirola::ffmpegsink
