/*
 * Runs coroutine tasks that nobody awaits and checks text for well-formed UTF-8. A detached task
 * is awaited inside a wrapper coroutine, which reports a std::exception on both output streams.
 */
#include "detached.h"

#include <exception>
#include <iostream>
#include <typeinfo>

namespace vesparo {

namespace {

// Takes both arguments by value because run_detached() may return while the task is suspended, and
// they must outlive that call.
QCoro::Task<> guarded(QCoro::Task<> task, std::string what) {
    try {
        co_await std::move(task);
    } catch (const std::exception& e) {
        std::cout << "[session] " << what << " failed: " << e.what() << std::endl;
        std::cerr << typeid(e).name() << ": " << e.what() << std::endl;
    }
}

} // namespace

void run_detached(QCoro::Task<> task, std::string what) {
    guarded(std::move(task), std::move(what));
}

bool is_valid_utf8(const std::string& text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* end = p + text.size();
    while (p < end) {
        const unsigned char c = *p;
        size_t len = 0;
        uint32_t cp = 0;
        if (c < 0x80) {
            ++p;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            len = 2;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            len = 3;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            len = 4;
            cp = c & 0x07;
        } else {
            return false;
        }
        // A sequence cut off by the end of the text fails here, before the loop could read past
        // it.
        if (static_cast<size_t>(end - p) < len) {
            return false;
        }
        for (size_t i = 1; i < len; ++i) {
            if ((p[i] & 0xC0) != 0x80) {
                return false;
            }
            cp = (cp << 6) | (p[i] & 0x3F);
        }
        // Smallest value each length may encode: C0 AF decodes to 0x2F, below 0x80, so it is
        // refused as overlong.
        const uint32_t min_for_len[] = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < min_for_len[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            return false;
        }
        p += len;
    }
    return true;
}

} // namespace vesparo
