// Assembles the application: embedded context, web context with the asset
// scheme and persistent storage, the main window with its webview and
// bridge, the setup hook, then the GTK event loop.
#include "korvel/desktop/run.hpp"

#include <gtk/gtk.h>
#include <pthread.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "asset_scheme.hpp"
#include "automation.hpp"
#include "bridge.hpp"
#include "embedded_context.hpp"
#include "fatal.hpp"
#include "notifications.hpp"
#include "setup_hook.hpp"

namespace korvel::desktop {
namespace {

// Stack size for the thread that builds the embedded context, 8 MiB as the fatal message states.
constexpr size_t kContextThreadStack = 8 * 1024 * 1024;

// Shared with the builder thread: context is set when the build succeeds and error holds the
// exception text otherwise; the main thread reads it only after joining.
struct ContextJob {
  std::optional<EmbeddedContext> context;
  std::string error;
};

// Built on its own thread with a large stack; the main thread waits for it.
EmbeddedContext constructContext() {
  ContextJob job;
  pthread_attr_t attributes;
  pthread_t thread;
  // The chain stops at the first failing step and ends the process through fatal, so the join
  // below only runs on a thread that was created.
  if (pthread_attr_init(&attributes) != 0 ||
      pthread_attr_setstacksize(&attributes, kContextThreadStack) != 0 ||
      pthread_create(
          &thread, &attributes,
          [](void* data) -> void* {
            auto* job = static_cast<ContextJob*>(data);
            // A std::exception is caught inside the thread and its message travels back through
            // job instead of escaping the thread function.
            try {
              job->context = buildEmbeddedContext();
            } catch (const std::exception& error) {
              job->error = error.what();
            }
            return nullptr;
          },
          &job) != 0) {
    fatal("unable to create thread with 8MiB stack");
  }
  pthread_attr_destroy(&attributes);
  pthread_join(thread, nullptr);
  // No context means the build threw; the process exits at once with the fatal status rather than
  // going on without assets.
  if (!job.context) {
    logLine("construction of the embedded context failed: " + job.error);
    std::_Exit(kFatalExitStatus);
  }
  return std::move(*job.context);
}

// Website data lives under the application identifier, so it survives restarts.
WebKitWebContext* createWebContext(const EmbeddedContext& context) {
  // With identifier X, website data goes to the user data directory plus X and the cache to the
  // user cache directory plus X.
  gchar* data_dir = g_build_filename(g_get_user_data_dir(), context.identifier.c_str(), nullptr);
  gchar* cache_dir = g_build_filename(g_get_user_cache_dir(), context.identifier.c_str(), nullptr);
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
      "base-data-directory", data_dir, "base-cache-directory", cache_dir, nullptr);
  g_free(data_dir);
  g_free(cache_dir);
  WebKitWebContext* web = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  // The asset scheme is registered here, before run loads kPageUrl, so the first request already
  // finds it.
  registerAssetScheme(web, context.assets);
  return web;
}

void setWindowIcon(GtkWindow* window, const EmbeddedContext& context) {
  // A missing logo or a failed decompression leaves the window with the default icon; otherwise
  // the PNG is decoded and scaled to 32x32.
  const EmbeddedAsset* logo = findAsset(context.assets, "/logo-small.png");
  auto png = logo ? decompress(*logo) : std::nullopt;
  if (!png) return;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png->data()), png->size(),
                              nullptr) &&
      gdk_pixbuf_loader_close(loader, nullptr)) {
    if (GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader)) {
      GdkPixbuf* icon = gdk_pixbuf_scale_simple(pixbuf, 32, 32, GDK_INTERP_BILINEAR);
      gtk_window_set_icon(window, icon);
      g_object_unref(icon);
    }
  } else {
    // The loader is closed on the failure path too before it is released; errors are ignored and
    // the window just gets no icon.
    gdk_pixbuf_loader_close(loader, nullptr);
  }
  g_object_unref(loader);
}

MainWindow createMainWindow(const EmbeddedContext& context, WebKitWebContext* web,
                            bool automation) {
  const WindowDefinition& def = context.window;
  MainWindow main;
  main.label = def.label;
  main.window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  gtk_window_set_title(main.window, def.title.c_str());
  gtk_window_set_default_size(main.window, def.width, def.height);
  GdkGeometry limits{};
  limits.min_width = def.min_width;
  limits.min_height = def.min_height;
  // Only the minimum size is hinted; the default size set above is not a limit.
  gtk_window_set_geometry_hints(main.window, nullptr, &limits, GDK_HINT_MIN_SIZE);
  gtk_window_set_decorated(main.window, def.decorations);
  gtk_window_set_resizable(main.window, def.resizable);
  setWindowIcon(main.window, context);
  // Destroying the window ends gtk_main, so closing the main window lets run return.
  g_signal_connect(main.window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // The web context, content manager and automation flag are passed as properties when the view is
  // constructed; the local content manager reference is dropped right after.
  main.webview = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web, "user-content-manager", content,
                   "is-controlled-by-automation", static_cast<gboolean>(automation), nullptr));
  g_object_unref(content);
  gtk_container_add(GTK_CONTAINER(main.window), GTK_WIDGET(main.webview));
  gtk_widget_show(GTK_WIDGET(main.webview));
  return main;
}

}  // namespace

void run(int argc, char** argv) {
  // argv[0] is skipped; min(argc, 1) keeps the start inside the array when argc is 0, which gives
  // an empty list.
  const LaunchOptions options =
      parseLaunchOptions(std::vector<std::string>(argv + std::min(argc, 1), argv + argc),
                         std::getenv(kAutomationSetting));
  if (!options.refusal.empty()) {
    logLine(options.refusal);
    // An unknown argument or the automation flag without the test setting exits with the usage
    // status before the context or GTK are touched.
    std::exit(kUsageExitStatus);
  }
  // The registry and context live until exit: GTK callbacks point into them.
  static EmbeddedContext context = constructContext();
  static WindowRegistry windows;

  // The embedded context is already built at this point, so a missing display is only detected
  // after that work.
  if (!gtk_init_check(nullptr, nullptr)) {
    fatal("error while running ZEL: failed to initialize GTK (no display?)");
  }
  WebKitWebContext* web = createWebContext(context);
  // The window is stored under the context's label and main refers to the stored entry, which
  // std::map keeps at a stable address for the callbacks.
  MainWindow& main = windows[context.window.label] =
      createMainWindow(context, web, options.automation);
  // Automation, bridge, navigation guard and permissions are all installed before the first load
  // starts, so the page never runs without them.
  if (options.automation) allowAutomation(web, main);
  installBridge(webkit_web_view_get_user_content_manager(main.webview), main, context);
  guardNavigation(main.webview, options.automation);
  permitNotifications(web, main.webview);
  webkit_web_view_load_uri(main.webview, kPageUrl);

  // The hook looks the window up by kMainWindowLabel, so it ends the process unless the context's
  // window label equals that name.
  runSetupHook(windows);
  // Blocks until the main window is destroyed.
  gtk_main();
}

}  // namespace korvel::desktop
