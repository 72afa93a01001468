#pragma once
// Libraries the client maps only when a feature needs them (the call engine,
// the camera scan), so a session that never uses them never loads what they
// pull in.
#include <string>

namespace vesparo {

// The address of `entry` in `library`, opened beside the executable (where the
// build puts it), else where the system's loader looks (a process that links
// the library has it loaded already). Never closed: its threads may outlive any
// caller. Throws Error naming `what` and the loader's reasons.
void* load_module_entry(const char* library, const char* entry, const std::string& what);

} // namespace vesparo
