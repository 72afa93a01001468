// unb64 on any text: it either throws CryptoError or gives bytes whose Base64
// decodes back to the same bytes; b64 of any bytes decodes back unchanged.
#include <cstdlib>

#include "fuzz_support.h"

using namespace vesparo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    try {
        const Bytes decoded = unb64(text);
        const std::string canonical = b64(decoded);
        if (unb64(canonical) != decoded || canonical.size() != (decoded.size() + 2) / 3 * 4)
            std::abort();
        // Every data character is kept, so the output can be no longer than 3/4 of the text.
        if (decoded.size() > size / 4 * 3 + 2)
            std::abort();
    } catch (const CryptoError&) {
    }

    const Bytes raw = fuzz::to_bytes(data, size);
    if (unb64(b64(raw)) != raw)
        std::abort();
    return 0;
}
