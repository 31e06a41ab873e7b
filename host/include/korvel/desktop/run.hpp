// The desktop host's one entry point: assembles the window around the
// embedded web client and runs the event loop until the window closes.
#pragma once

namespace korvel::desktop {

// Arguments: none, or `--automation` in a test run (see automation.hpp).
void run(int argc, char** argv);

}  // namespace korvel::desktop
