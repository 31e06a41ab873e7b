// The desktop host's one entry point: assembles the window around the
// embedded web client and runs the event loop until the window closes.
#pragma once

namespace zel::desktop {

void run();

}  // namespace zel::desktop
