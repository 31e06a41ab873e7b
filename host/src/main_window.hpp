// The main window and its webview, as the setup hook and the bridge see them.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string>

namespace korvel::desktop {

struct MainWindow {
  std::string label;
  GtkWindow* window = nullptr;
  WebKitWebView* webview = nullptr;
};

}  // namespace korvel::desktop
