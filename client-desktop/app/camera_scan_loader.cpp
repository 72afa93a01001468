// The app's side of the camera scan: the scan library is loaded with the first
// scan (see camera_scan.h).
#include "camera_scan.h"
#include "module_loader.h"

namespace vesparo {

std::unique_ptr<CameraScan> start_camera_scan(const QString& source, CameraScanHandlers handlers) {
    using EntryPoint = CameraScan* (*)(const QString&, CameraScanHandlers);
    // A failed load is tried again at the next scan.
    static EntryPoint entry = nullptr;
    if (!entry) {
        entry = reinterpret_cast<EntryPoint>(
            load_module_entry(CAMERA_SCAN_LIBRARY, CAMERA_SCAN_ENTRY, "the camera scan"));
    }
    return std::unique_ptr<CameraScan>(entry(source, std::move(handlers)));
}

} // namespace vesparo
