// Web notifications inside the host: permitted for the page, shown by the
// desktop's notification service.
#pragma once

#include <webkit2/webkit2.h>

#include <string>

namespace korvel::desktop {

// Grants the page origin notification permission before it loads, and
// answers the webview's permission requests: notifications yes, clipboard
// reads for the app's own page, the rest no.
void permitNotifications(WebKitWebContext* context, WebKitWebView* webview);

// Shows one desktop notification without waiting for the service; false
// when there is no session bus to reach it on.
bool showDesktopNotification(const std::string& app_name, const std::string& title,
                             const std::string& body);

}  // namespace korvel::desktop
