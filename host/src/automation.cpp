#include "automation.hpp"

#include "fatal.hpp"

namespace korvel::desktop {
namespace {

WebKitWebView* answerWithMainView(WebKitAutomationSession*, gpointer data) {
  // The session drives the one real window; it never gets a window of its own.
  return static_cast<WebKitWebView*>(data);
}

void onAutomationStarted(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, "zel-desktop");
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(answerWithMainView), data);
  logLine("automation session started");
}

}  // namespace

void allowAutomation(WebKitWebContext* context, const MainWindow& main) {
  webkit_web_context_set_automation_allowed(context, TRUE);
  // Ending the session closes its browsing context: the app's one window, and so the app.
  g_signal_connect(main.webview, "close", G_CALLBACK(+[](WebKitWebView*, gpointer window) {
                     logLine("automation session closed the window");
                     gtk_widget_destroy(GTK_WIDGET(window));
                   }),
                   main.window);
  // The test runner reads the page's console from the driver's output.
  webkit_settings_set_enable_write_console_messages_to_stdout(
      webkit_web_view_get_settings(main.webview), TRUE);
  g_signal_connect(context, "automation-started", G_CALLBACK(onAutomationStarted), main.webview);
  logLine("automation allowed (test run)");
}

}  // namespace korvel::desktop
