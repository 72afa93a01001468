#pragma once
// Fire-and-forget tasks: QCoro swallows the exception of a task nobody awaits,
// so every such task goes through here and its failure is logged.
#include <string>

#include <qcoro/qcorotask.h>

namespace vesparo {

// Logs "[session] <what> failed: <message>" on standard output when `task` fails.
void run_detached(QCoro::Task<> task, std::string what);

// True when `text` is well-formed UTF-8 (no overlongs, surrogates or values
// beyond U+10FFFF).
bool is_valid_utf8(const std::string& text);

} // namespace vesparo
