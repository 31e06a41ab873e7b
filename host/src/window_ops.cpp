/*
 * Answers the page's window commands against the main window: runWindowCommand matches the name
 * exactly against a fixed list, reads or changes the GTK window, and returns JSON text in a
 * CommandOutcome. Sizes and positions are GTK logical pixels multiplied by the widget's scale
 * factor. Dragging is the only action that outlives the call: startDragging hands a PendingDrag to
 * a 10 ms GLib timeout, watchDrag polls until the move starts or the button is released, and the
 * timeout's destroy notifier frees the record.
 */
#include "window_ops.hpp"

#include <nlohmann/json.hpp>

#include <cstdlib>

namespace korvel::desktop {
namespace {

using nlohmann::json;

// Every success answer is the dumped JSON text; value(nullptr) gives null and value(2) gives 2.
CommandOutcome value(const json& v) {
  return CommandOutcome::success(v.dump());
}

GdkWindowState windowState(GtkWindow* window) {
  GdkWindow* native = gtk_widget_get_window(GTK_WIDGET(window));
  // Before realization there is no native window, and state 0 reads as neither minimized nor
  // fullscreen.
  return native ? gdk_window_get_state(native) : static_cast<GdkWindowState>(0);
}

// A press on the page's title bar only becomes a window move once the
// pointer travels past the drag threshold with the button held, as GTK's own
// title bar does; a click or the first half of a double click moves nothing.
struct PendingDrag {
  GtkWindow* window;
  GdkDevice* pointer;
  int start_x;
  int start_y;
  int threshold;
};

// Reads the pointer in root-window coordinates every 10 ms. The source ends when button 1 is up or
// the window is hidden, keeps waiting while the pointer stays inside the threshold square, and
// otherwise starts the move. With start (100,100) and threshold 8, a pointer at (107,100) keeps
// waiting and one at (108,100) starts the move.
gboolean watchDrag(gpointer data) {
  auto* drag = static_cast<PendingDrag*>(data);
  GdkWindow* root = gdk_screen_get_root_window(gtk_window_get_screen(drag->window));
  int x = 0, y = 0;
  GdkModifierType mask{};
  gdk_window_get_device_position(root, drag->pointer, &x, &y, &mask);
  if (!(mask & GDK_BUTTON1_MASK) || !gtk_widget_get_visible(GTK_WIDGET(drag->window))) {
    return G_SOURCE_REMOVE;
  }
  if (std::abs(x - drag->start_x) < drag->threshold &&
      std::abs(y - drag->start_y) < drag->threshold) {
    return G_SOURCE_CONTINUE;
  }
  gtk_window_begin_move_drag(drag->window, GDK_BUTTON_PRIMARY, x, y, GDK_CURRENT_TIME);
  return G_SOURCE_REMOVE;
}

CommandOutcome startDragging(GtkWindow* window) {
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
  GdkSeat* seat = display ? gdk_display_get_default_seat(display) : nullptr;
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (!pointer) return CommandOutcome::failure("no pointer device");
  // The window is referenced for the life of the timeout; 8 stays the threshold only if the
  // setting read below does not overwrite it.
  auto* drag = new PendingDrag{GTK_WINDOW(g_object_ref(window)), pointer, 0, 0, 8};
  gdk_device_get_position(pointer, nullptr, &drag->start_x, &drag->start_y);
  g_object_get(gtk_widget_get_settings(GTK_WIDGET(window)), "gtk-dnd-drag-threshold",
               &drag->threshold, nullptr);
  // The destroy notifier runs once watchDrag returns G_SOURCE_REMOVE, releasing the window
  // reference and the record in one place.
  g_timeout_add_full(G_PRIORITY_DEFAULT, 10, watchDrag, drag, [](gpointer data) {
    auto* done = static_cast<PendingDrag*>(data);
    g_object_unref(done->window);
    delete done;
  });
  // Answers at once; the move, if any, starts later from the timeout.
  return CommandOutcome::success("null");
}

}  // namespace

CommandOutcome runWindowCommand(const MainWindow& main, std::string_view command,
                                const json& args) {
  GtkWindow* w = main.window;
  // Read once per call and applied to every size and position below; a 400x300 webview at scale 2
  // answers 800x600.
  const int scale = gtk_widget_get_scale_factor(GTK_WIDGET(w));
  if (command == "window_title")
    return value(gtk_window_get_title(w) ? gtk_window_get_title(w) : "");
  if (command == "window_inner_size") {
    GtkAllocation a;
    // The inner size is the webview's allocation, not the window's.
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
  if (command == "window_is_decorated")
    return value(static_cast<bool>(gtk_window_get_decorated(w)));
  if (command == "window_is_resizable")
    return value(static_cast<bool>(gtk_window_get_resizable(w)));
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
    // A missing or non-boolean fullscreen is answered with an error rather than read as false.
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
  // Names are compared exactly, so case or spelling variants of known commands end here.
  return CommandOutcome::failure("command " + std::string(command) + " not found");
}

}  // namespace korvel::desktop
