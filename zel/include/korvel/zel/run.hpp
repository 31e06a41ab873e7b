#pragma once

namespace korvel::zel {

// The whole program: with no arguments the service, otherwise `korvel <verb>`.
// Returns the process exit status.
int run(int argc, char** argv);

}  // namespace korvel::zel
