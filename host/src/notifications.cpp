/*
 * Connects WebKit's notification and permission signals to fixed rules, and sends notifications to
 * the freedesktop notification service over the session D-Bus. permitNotifications has to be
 * connected before the page loads, because the pre-granted origin list is only handed over on
 * WebKit's one initialization signal. showDesktopNotification stands on its own and can be called
 * whenever a session bus exists.
 */
#include "notifications.hpp"

#include "asset_scheme.hpp"
#include "capabilities.hpp"

namespace korvel::desktop {
namespace {

std::string_view uriOf(WebKitWebView* view) {
  const char* uri = webkit_web_view_get_uri(view);
  // A view with no page yet yields an empty string, which clipboardReadAllowed refuses, so
  // clipboard reads are denied before anything has loaded.
  return uri ? uri : "";
}

}  // namespace

void permitNotifications(WebKitWebContext* context, WebKitWebView* webview) {
  // WebKit asks for the initial permissions once, when the first page needs them.
  g_signal_connect(context, "initialize-notification-permissions",
                   G_CALLBACK(+[](WebKitWebContext* ctx, gpointer) {
                     // Only the origin of kPageUrl is pre-granted; the list and the origin are
                     // both released here once the call returns.
                     WebKitSecurityOrigin* origin = webkit_security_origin_new_for_uri(kPageUrl);
                     GList* allowed = g_list_append(nullptr, origin);
                     webkit_web_context_initialize_notification_permissions(ctx, allowed, nullptr);
                     g_list_free(allowed);
                     webkit_security_origin_unref(origin);
                   }),
                   nullptr);

  g_signal_connect(webview, "permission-request",
                   G_CALLBACK(+[](WebKitWebView* view, WebKitPermissionRequest* request, gpointer) {
                     if (WEBKIT_IS_NOTIFICATION_PERMISSION_REQUEST(request)) {
                       webkit_permission_request_allow(request);
                     } else if (WEBKIT_IS_CLIPBOARD_PERMISSION_REQUEST(request) &&
                                clipboardReadAllowed(uriOf(view))) {
                       // The client reads the clipboard only for its own "Paste" command.
                       webkit_permission_request_allow(request);
                     } else {
                       webkit_permission_request_deny(request);
                     }
                     // Returning TRUE marks the request as handled here, so WebKit's default
                     // handling does not run for it.
                     return TRUE;
                   }),
                   nullptr);
}

bool showDesktopNotification(const std::string& app_name, const std::string& title,
                             const std::string& body) {
  // A reference to the session bus is taken and dropped on each call; with no bus the function
  // returns false and sends nothing.
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return false;
  GVariantBuilder actions, hints;
  g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  // Notify's arguments in order: app name, replaces-id 0 for a new notification, empty icon,
  // summary, body, no actions, no hints, and expire timeout -1 for the server default.
  GVariant* parameters = g_variant_new("(susssasa{sv}i)", app_name.c_str(), 0u, "", title.c_str(),
                                       body.c_str(), &actions, &hints, -1);
  // No callback is given, so the call is sent and not awaited; true means only that a bus was
  // reached, not that the notification appeared.
  g_dbus_connection_call(bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                         "org.freedesktop.Notifications", "Notify", parameters, nullptr,
                         G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
  g_object_unref(bus);
  return true;
}

}  // namespace korvel::desktop
