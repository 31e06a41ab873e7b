// The desktop host's one entry point: assembles the window around the
// embedded web client and runs the event loop until the window closes.
#pragma once

namespace zel::desktop {

// Arguments: none, or `--automation` in a test run (see automation.h).
void run(int argc, char** argv);

}  // namespace zel::desktop
