#pragma once
// Loads the call engine library on first use (see call_engine.h).
namespace vesparo {

struct CallEngine;

// The engine's entry points; throws Error naming what failed when the library
// or its entry point cannot be loaded. Later calls return the same table.
const CallEngine& load_call_engine();

} // namespace vesparo
