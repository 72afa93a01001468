#pragma once
#include <QString>

namespace vesparo::test {

// "Verify safety number": the dialog after a matching scan of the other side's
// code (read from real frames), the dialog of a verified contact over the
// window, and the window with its verified marks.
bool verify_shots(const QString& dir);

// The window of a verified contact whose keys changed: the stored note, the
// cleared mark and the banner that blocks sending.
bool safety_change_shots(const QString& dir);

} // namespace vesparo::test
