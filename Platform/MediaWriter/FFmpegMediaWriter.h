#pragma once
// The real part sink: libavformat's MP4/QuickTime muxer in fragmented mode
// over a file descriptor we open ourselves, x264 for pictures and FFmpeg's
// AAC encoder for sound. Encoding and writing run on the sink's own thread.
#include <string>

#include "Platform/MediaWriter/MediaWriter.h"

namespace mirola {

struct FFmpegWriterTuning {
    // Chosen by measurement (bench/Takes): at take bit rates (6 and 10
    // Mbit/s for 1080p30) the fastest preset looks fine, and only it leaves
    // room for a program and four copies on two cores; superfast costs about
    // half as much again. One thread per encoder: several files share the
    // cores without frame-thread latency.
    std::string preset = "ultrafast";
    int threads = 1;
    // x264's AVX-512 code, where the processor has it. Off: on this
    // machine's Xeon it costs more CPU per picture than its AVX2 code (the
    // wide units slow the core down), about a tenth more (bench/Takes).
    bool avx512 = false;
    // Pictures and sound blocks queued for the encoder before the sink says
    // it is not ready.
    int maxPendingVideo = 8;
    int maxPendingSound = 256;
    // Sound waits behind the pictures queued before it, and a busy computer
    // can leave the thread seconds to encode them. While the thread is not
    // held in the file's write, however slowly it goes, sound is taken up
    // to this many blocks (about 30 s): the file then loses pictures, not
    // its sound. A thread held in one write or seek for `stuckAfter`
    // seconds (a hung disk) is ready for no sound past maxPendingSound, so
    // a stall still shows.
    int mostPendingSound = 3000;
    double stuckAfter = 2.0;
};

// Opens `path` with O_CREAT|O_EXCL, so an existing file is an error and a
// full disk shows as ENOSPC/EDQUOT underneath the failure.
MediaWriterResult makeFFmpegWriter(const std::string& path, const MediaWriterSettings& settings,
                                   const FFmpegWriterTuning& tuning = {});
MediaWriterFactory ffmpegWriterFactory(FFmpegWriterTuning tuning = {});

}  // namespace mirola
