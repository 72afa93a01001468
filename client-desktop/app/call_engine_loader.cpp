#include "call_engine_loader.h"

#include "call_engine.h"
#include "error.h"

#include <QCoreApplication>
#include <QDir>

#include <dlfcn.h>

#include <string>
#include <vector>

namespace vesparo {
namespace {

using EntryPoint = const CallEngine* (*)();

// Beside the executable (where the build puts it), else where the system's
// loader looks (a process that links the library has it loaded already).
void* open_library(std::string& failures) {
    std::vector<std::string> candidates;
    if (QCoreApplication::instance()) {
        candidates.push_back(QDir(QCoreApplication::applicationDirPath())
                                 .filePath(CALL_ENGINE_LIBRARY)
                                 .toStdString());
    }
    candidates.emplace_back(CALL_ENGINE_LIBRARY);
    for (const std::string& name : candidates) {
        if (void* handle = ::dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL)) {
            return handle;
        }
        const char* why = ::dlerror();
        failures += (failures.empty() ? "" : "; ") + std::string(why ? why : name);
    }
    return nullptr;
}

const CallEngine& load() {
    std::string failures;
    void* handle = open_library(failures);
    if (!handle) {
        throw Error("the call engine could not be loaded: " + failures);
    }
    // Never closed: its threads and GStreamer's registry live as long as the process.
    auto entry = reinterpret_cast<EntryPoint>(::dlsym(handle, CALL_ENGINE_ENTRY));
    const CallEngine* engine = entry ? entry() : nullptr;
    if (!engine) {
        throw Error(std::string("the call engine has no entry point ") + CALL_ENGINE_ENTRY);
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
