/*
 * Gets the engine's entry function from load_module_entry, calls it and keeps the address of the
 * table it returns in a static pointer. load() throws before that pointer is assigned, so a
 * failure leaves it null.
 */
#include "call_engine_loader.h"

#include "call_engine.h"
#include "error.h"
#include "module_loader.h"

namespace vesparo {
namespace {

using EntryPoint = const CallEngine* (*)();

const CallEngine& load() {
    // The cast is unchecked: the library's function must match EntryPoint exactly.
    auto entry = reinterpret_cast<EntryPoint>(
        load_module_entry(CALL_ENGINE_LIBRARY, CALL_ENGINE_ENTRY, "the call engine"));
    const CallEngine* engine = entry();
    if (!engine) {
        throw Error(std::string("the call engine's entry point ") + CALL_ENGINE_ENTRY +
                    " gave nothing");
    }
    return *engine;
}

} // namespace

const CallEngine& load_call_engine() {
    // A failed load is tried again at the next call window.
    static const CallEngine* engine = nullptr;
    if (!engine) {
        engine = &load();
    }
    return *engine;
}

} // namespace vesparo
