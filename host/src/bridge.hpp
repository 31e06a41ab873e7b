// The host bridge: a document-start script gives the page `invoke` under two
// global names; every invoke comes back here, is checked against the
// capability set and answered through the script message reply.
#pragma once

#include <webkit2/webkit2.h>

#include "embedded_context.hpp"
#include "main_window.hpp"

namespace korvel::desktop {

// Installs the bridge script and its message handler on `manager` for the
// page of `main`. Both must outlive the webview.
void installBridge(WebKitUserContentManager* manager, const MainWindow& main,
                   const EmbeddedContext& context);

}  // namespace korvel::desktop
