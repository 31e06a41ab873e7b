// The desktop host's one entry point: assembles the window around the
// embedded web client and runs the event loop until the window closes.
#pragma once

namespace korvel::desktop {

void run();

}  // namespace korvel::desktop
