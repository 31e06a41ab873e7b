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

// Keeps the window on the app's own documents: a link, form or script that would take it
// elsewhere is refused, and web links (the shell's open rule) go to the user's browser
// through xdg-open instead, as do links meant for a new window. Under the test driver
// (`automation`), loads the driver asks for itself (no click, no form) are let through.
void guardNavigation(WebKitWebView* webview, bool automation);

}  // namespace korvel::desktop
