#pragma once
// The development cloud as a library call, so main() stays one line.

namespace korvel::cloud {

// Runs korvel-cloud until SIGINT/SIGTERM. Returns the process exit status.
int run(int argc, char** argv);

}  // namespace korvel::cloud
