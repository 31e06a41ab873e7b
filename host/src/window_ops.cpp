#include "window_ops.h"

#include <nlohmann/json.hpp>

namespace zel::desktop {
namespace {

using nlohmann::json;

CommandOutcome value(const json& v) { return CommandOutcome::success(v.dump()); }

GdkWindowState windowState(GtkWindow* window) {
  GdkWindow* native = gtk_widget_get_window(GTK_WIDGET(window));
  return native ? gdk_window_get_state(native) : static_cast<GdkWindowState>(0);
}

// A drag started from the page has no GTK event at hand: the pointer's
// current position stands in for the press.
CommandOutcome startDragging(GtkWindow* window) {
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
  GdkSeat* seat = display ? gdk_display_get_default_seat(display) : nullptr;
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (!pointer) return CommandOutcome::failure("no pointer device");
  int x = 0, y = 0;
  gdk_device_get_position(pointer, nullptr, &x, &y);
  gtk_window_begin_move_drag(window, GDK_BUTTON_PRIMARY, x, y, gtk_get_current_event_time());
  return CommandOutcome::success("null");
}

}  // namespace

CommandOutcome runWindowCommand(const MainWindow& main, std::string_view command,
                                const json& args) {
  GtkWindow* w = main.window;
  const int scale = gtk_widget_get_scale_factor(GTK_WIDGET(w));
  if (command == "window_title") return value(gtk_window_get_title(w) ? gtk_window_get_title(w) : "");
  if (command == "window_inner_size") {
    GtkAllocation a;
    gtk_widget_get_allocation(GTK_WIDGET(main.webview), &a);
    return value({{"width", a.width * scale}, {"height", a.height * scale}});
  }
  if (command == "window_outer_size") {
    int width = 0, height = 0;
    gtk_window_get_size(w, &width, &height);
    return value({{"width", width * scale}, {"height", height * scale}});
  }
  if (command == "window_outer_position") {
    int x = 0, y = 0;
    gtk_window_get_position(w, &x, &y);
    return value({{"x", x * scale}, {"y", y * scale}});
  }
  if (command == "window_scale_factor") return value(scale);
  if (command == "window_is_maximized") return value(static_cast<bool>(gtk_window_is_maximized(w)));
  if (command == "window_is_minimized") {
    return value((windowState(w) & GDK_WINDOW_STATE_ICONIFIED) != 0);
  }
  if (command == "window_is_fullscreen") {
    return value((windowState(w) & GDK_WINDOW_STATE_FULLSCREEN) != 0);
  }
  if (command == "window_is_focused") return value(static_cast<bool>(gtk_window_is_active(w)));
  if (command == "window_is_visible") {
    return value(static_cast<bool>(gtk_widget_get_visible(GTK_WIDGET(w))));
  }
  if (command == "window_is_decorated") return value(static_cast<bool>(gtk_window_get_decorated(w)));
  if (command == "window_is_resizable") return value(static_cast<bool>(gtk_window_get_resizable(w)));
  if (command == "window_is_closable") return value(static_cast<bool>(gtk_window_get_deletable(w)));

  if (command == "window_minimize") {
    gtk_window_iconify(w);
    return value(nullptr);
  }
  if (command == "window_toggle_maximize") {
    if (gtk_window_is_maximized(w)) {
      gtk_window_unmaximize(w);
    } else {
      gtk_window_maximize(w);
    }
    return value(nullptr);
  }
  if (command == "window_close") {
    gtk_window_close(w);
    return value(nullptr);
  }
  if (command == "window_start_dragging") return startDragging(w);
  if (command == "window_set_fullscreen") {
    auto flag = args.find("fullscreen");
    if (flag == args.end() || !flag->is_boolean()) {
      return CommandOutcome::failure("window_set_fullscreen: fullscreen must be a boolean");
    }
    if (flag->get<bool>()) {
      gtk_window_fullscreen(w);
    } else {
      gtk_window_unfullscreen(w);
    }
    return value(nullptr);
  }
  return CommandOutcome::failure("command " + std::string(command) + " not found");
}

}  // namespace zel::desktop
