#pragma once
// Notifications from panes: a bell, OSC 9 / OSC 777 texts and a program's own
// exit become `notification` messages, each naming the owning client of every
// notification group and whether a focused client already shows the pane.

#include <memory>

#include "core/service.hpp"
#include "panes/panes.hpp"

namespace korvel::zel {

// The pane event sink the service installs in place of plain logging.
std::unique_ptr<PaneEventSink> make_notification_sink(Service::State& st);

}  // namespace korvel::zel
