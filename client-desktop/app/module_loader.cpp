/*
 * Opens a shared library at run time and looks up one symbol in it. open_library tries each
 * candidate path in turn and gathers the loader's messages, and load_module_entry turns a missing
 * library or symbol into an Error.
 */
#include "module_loader.h"

#include "error.h"

#include <QCoreApplication>
#include <QDir>

#include <dlfcn.h>

#include <vector>

namespace vesparo {
namespace {

void* open_library(const char* library, std::string& failures) {
    std::vector<std::string> candidates;
    // applicationDirPath needs a QCoreApplication; without one only the bare name is tried.
    if (QCoreApplication::instance()) {
        candidates.push_back(
            QDir(QCoreApplication::applicationDirPath()).filePath(library).toStdString());
    }
    candidates.emplace_back(library);
    for (const std::string& name : candidates) {
        if (void* handle = ::dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL)) {
            return handle;
        }
        // dlerror hands out its message once and then clears it, so it is read straight after the
        // failed dlopen and kept.
        const char* why = ::dlerror();
        failures += (failures.empty() ? "" : "; ") + std::string(why ? why : name);
    }
    return nullptr;
}

} // namespace

void* load_module_entry(const char* library, const char* entry, const std::string& what) {
    std::string failures;
    void* handle = open_library(library, failures);
    if (!handle) {
        throw Error(what + " could not be loaded: " + failures);
    }
    void* symbol = ::dlsym(handle, entry);
    if (!symbol) {
        throw Error(what + " has no entry point " + entry);
    }
    return symbol;
}

} // namespace vesparo
