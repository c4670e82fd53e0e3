#pragma once
// The calling thread's TurboJPEG decompressor: made at its first use, freed
// when the thread ends; null when TurboJPEG cannot make one. One decode at a
// time per thread, so every decoder of the thread can share it.
#include <turbojpeg.h>

namespace mirola {

inline tjhandle threadJpegDecompressor() {
    struct Owner {
        tjhandle handle = tjInitDecompress();
        ~Owner() {
            if (handle != nullptr) tjDestroy(handle);
        }
    };
    thread_local Owner owner;
    return owner.handle;
}

}  // namespace mirola
