#pragma once

#include <openssl/crypto.h>

namespace vesparo {

// OpenSSL frees its locks in a handler at process exit, while threads of
// GStreamer's DTLS elements or Qt's TLS may still be ending; their thread-exit
// handlers then take a freed lock and crash the process. Asked before OpenSSL's
// first use, OpenSSL leaves that freeing to the process exit itself.
inline bool keep_openssl_through_exit() {
    return OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;
}

} // namespace vesparo
