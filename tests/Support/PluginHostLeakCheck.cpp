// Linked into test binaries that load the Mirola Mic plug-in in their own
// process. Sanitizer builds only: the leak checker faults reading the dynamic
// thread-local storage of the thread the dlopen'ed plug-in keeps running at
// exit (audio plug-ins are never unloaded), so it must not scan thread-local
// storage here. That only makes it stricter: what system libraries keep
// only from there (the C library's last dlerror text, GLib's per-thread
// slices, libsrt's and libpulse's per-thread state) is then not a leak.
extern "C" const char* __lsan_default_options() { return "use_tls=0"; }
extern "C" const char* __lsan_default_suppressions() {
    return "leak:_dlerror_run\nleak:_dl_exception_create_format\nleak:libglib-2.0.so\nleak:libsrt-gnutls.so\n"
           "leak:libpulse.so\n";
}
