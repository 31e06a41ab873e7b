/*
 * Performs what run hands over once the main window and webview exist. The window is looked up in
 * the registry by the main label, GTK's title bar is replaced by an empty zero-height box that an
 * application-priority CSS rule flattens, and the window is shown. Frame sync is then switched off
 * on X11, either now or when the window is realized. With the right environment a delayed script
 * probe is scheduled: its thread only sleeps and queues work, and the evaluation runs on the GTK
 * main loop.
 */
#include "setup_hook.hpp"

#include <gdk/gdkx.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <system_error>
#include <thread>

#include "automation.hpp"
#include "capabilities.hpp"
#include "fatal.hpp"

namespace korvel::desktop {
namespace {

constexpr const char* kTitleBarCss =
    "window > .titlebar, window > headerbar, .korvel-titlebar {min-height: 0;padding: 0;"
    "margin: 0;border: 0 none transparent;background: transparent;box-shadow: none;}";
constexpr const char* kTitleBarClass = "korvel-titlebar";
constexpr auto kProbeDelay = std::chrono::seconds(10);
// Appended after the environment's script: the leading semicolon ends any unterminated statement,
// and the check makes the call do nothing when the page defines no korvelLatchProbe.
constexpr const char* kProbeCall = "; window.korvelLatchProbe && window.korvelLatchProbe()";

void installTitleBarStyle() {
  GtkCssProvider* provider = gtk_css_provider_new();
  GError* error = nullptr;
  gtk_css_provider_load_from_data(provider, kTitleBarCss, -1, &error);
  if (error) g_error_free(error);  // a parse error only loses the styling
  gtk_style_context_add_provider_for_screen(gdk_screen_get_default(), GTK_STYLE_PROVIDER(provider),
                                            GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(provider);
}

// A zero-height custom title bar takes the place of GTK's own; its class ties it to the CSS rule
// above.
void installEmptyTitleBar(GtkWindow* window) {
  GtkWidget* bar = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
  gtk_style_context_add_class(gtk_widget_get_style_context(bar), kTitleBarClass);
  g_object_set(bar, "height-request", 0, nullptr);
  gtk_window_set_titlebar(window, bar);
  gtk_widget_show(bar);
}

void disableFrameSync(GtkWidget* widget) {
  GdkWindow* native = gtk_widget_get_window(widget);
  if (!native) {
    logLine("no GdkWindow yet; frame sync untouched");
    return;
  }
  if (!GDK_IS_X11_WINDOW(native)) {
    logLine("not an X11 window; frame sync untouched");
    return;
  }
  // The X11-only call is reached only for X11 windows; other backends log and leave frame sync
  // alone.
  gdk_x11_window_set_frame_sync_enabled(native, FALSE);
  logLine("X11 frame sync disabled");
}

void treatFrameSync(GtkWindow* window) {
  // Only the presence of KORVEL_KEEP_FRAME_SYNC counts; even an empty value keeps frame sync on.
  if (std::getenv("KORVEL_KEEP_FRAME_SYNC")) {
    logLine("frame sync left enabled (KORVEL_KEEP_FRAME_SYNC)");
    return;
  }
  if (!window) {
    logLine("gtk_window() failed; frame sync untouched");
    return;
  }
  GtkWidget* widget = GTK_WIDGET(window);
  // The native window exists only once the widget is realized; runSetupHook shows the window
  // before calling this, and if it is still unrealized the realize handler does the work.
  if (gtk_widget_get_realized(widget)) {
    disableFrameSync(widget);
    return;
  }
  logLine("window not realized yet; deferring frame-sync disable");
  g_signal_connect(widget, "realize",
                   G_CALLBACK(+[](GtkWidget* w, gpointer) { disableFrameSync(w); }), nullptr);
}

// The probe text must be valid UTF-8 to be evaluated; anything else counts as empty.
std::string probeText() {
  const char* text = std::getenv("KORVEL_PROBE_JS");
  if (!text || !g_utf8_validate(text, -1, nullptr)) return "";
  return text;
}

struct ProbeRequest {
  GtkWindow* window;
  WebKitWebView* webview;
  std::string script;
};

void armLatchProbe(const MainWindow& main) {
  // The window and webview are referenced so they stay alive until the probe fires; the idle
  // callback drops both references and frees the request, its only owner.
  auto* request =
      new ProbeRequest{GTK_WINDOW(g_object_ref(main.window)),
                       WEBKIT_WEB_VIEW(g_object_ref(main.webview)), probeText() + kProbeCall};
  try {
    // The ten-second wait runs on a detached thread so the GTK loop is never blocked by it.
    std::thread([request] {
      std::this_thread::sleep_for(kProbeDelay);
      // The evaluation itself must happen on the GTK thread.
      g_idle_add_once(
          [](gpointer data) {
            auto* probe = static_cast<ProbeRequest*>(data);
            webkit_web_view_evaluate_javascript(probe->webview, probe->script.c_str(), -1, nullptr,
                                                nullptr, nullptr, nullptr, nullptr);
            g_object_unref(probe->webview);
            g_object_unref(probe->window);
            delete probe;
          },
          request);
    }).detach();
  } catch (const std::system_error&) {
    // A thread that cannot start is fatal here rather than silently skipping the probe.
    fatal("failed to spawn thread");
  }
}

}  // namespace

void runSetupHook(const WindowRegistry& windows) {
  auto found = windows.find(std::string(kMainWindowLabel));
  // The entry and both pointers must be present, because every later step uses the window and the
  // probe uses the webview.
  if (found == windows.end() || !found->second.window || !found->second.webview) {
    fatal("main window not found");
  }
  const MainWindow& main = found->second;
  // The style and the empty title bar are in place before the window is first shown.
  installTitleBarStyle();
  installEmptyTitleBar(main.window);
  gtk_widget_show(GTK_WIDGET(main.window));
  // Only the presence of KORVEL_LATCH_PROBE counts, not its value.
  if (std::getenv("KORVEL_LATCH_PROBE")) {
    // The probe runs script from the environment in the privileged page: test runs only.
    if (isTestRun(std::getenv(kAutomationSetting))) {
      armLatchProbe(main);
    } else {
      logLine(std::string("KORVEL_LATCH_PROBE ignored: it needs ") + kAutomationSetting + "=1");
    }
  }
  treatFrameSync(main.window);
}

}  // namespace korvel::desktop
