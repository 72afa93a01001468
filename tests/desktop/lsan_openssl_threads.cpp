// Leak suppressions built into the call test programs (read only under
// LeakSanitizer). OpenSSL keeps a random generator per thread and frees it when
// the thread ends; the ones made in GStreamer's pooled DTLS streaming threads can
// still be held by such threads at exit and are then reported, intermittently.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:RAND_get0_public\n"
           "leak:RAND_get0_private\n"
           "leak:RAND_get0_primary\n";
}
