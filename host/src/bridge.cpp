#include "bridge.hpp"

#include <sys/random.h>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <string>
#include <string_view>

#include "capabilities.hpp"
#include "invoke_request.hpp"
#include "korvel_launcher.hpp"
#include "notifications.hpp"
#include "window_ops.hpp"

namespace korvel::desktop {
namespace {

// Must match both window.webkit.messageHandlers.zel in the script and the signal detail in
// installBridge.
constexpr const char* kHandlerName = "zel";

// Runs in the top frame of the app's own documents only (zel://localhost): a page from
// anywhere else that the window ends up showing gets neither the bridge nor its token. The
// token keeps other frames, which can reach the message handler but not this closure, from
// invoking anything.
constexpr const char* kBridgeScript = R"JS((() => {
  if (location.protocol !== "zel:" || location.host !== "localhost") return;
  const handler = window.webkit && window.webkit.messageHandlers &&
      window.webkit.messageHandlers.zel;
  if (!handler || window.__ZEL__) return;
  const token = "@TOKEN@";
  const invoke = (command, args) => {
    let message;
    try {
      message = JSON.stringify({ token, command, args: args === undefined ? {} : args });
    } catch (error) {
      return Promise.reject(String(error));
    }
    return handler.postMessage(message).then((text) => {
      const reply = JSON.parse(text);
      if (reply.ok) return reply.value;
      throw reply.error;
    }, (error) => { throw String((error && error.message) || error); });
  };
  const bridge = Object.freeze({ invoke });
  for (const name of ["__ZEL__", "__ZEL_INTERNALS__"]) {
    Object.defineProperty(window, name, { value: bridge, writable: false, configurable: false });
  }
  const isDragRegion = (el) => el instanceof Element && el.hasAttribute("data-drag-region") &&
      el.getAttribute("data-drag-region") !== "false";
  window.addEventListener("mousedown", (event) => {
    if (event.button !== 0 || !isDragRegion(event.target)) return;
    event.preventDefault();
    event.stopImmediatePropagation();
    if (event.detail === 1) invoke("window_start_dragging").catch(() => {});
    else if (event.detail === 2) invoke("window_toggle_maximize").catch(() => {});
  }, true);
})();)JS";

// One per installBridge call and never freed; the window and context it points to must outlive
// every message.
struct BridgeState {
  const MainWindow* main;
  const EmbeddedContext* context;
  std::string token;
};

// One answer owed to the page; replies happen on the GTK thread.
struct PendingReply {
  // Both references are held until send releases them, so a reply can outlive the signal handler
  // that created it.
  WebKitScriptMessageReply* reply;
  JSCContext* js;

  // Sending releases the reply and JS context and deletes the object. Every path must therefore
  // call send exactly once and never touch the pointer afterwards.
  void send(const std::string& text) {
    JSCValue* value = jsc_value_new_string(js, text.c_str());
    webkit_script_message_reply_return_value(reply, value);
    g_object_unref(value);
    webkit_script_message_reply_unref(reply);
    g_object_unref(js);
    delete this;
  }
  // A success value is spliced in as raw JSON text, so value_json must already be valid JSON.
  void send(const CommandOutcome& outcome) {
    send(outcome.ok ? invokeSuccessRaw(outcome.value_json) : invokeFailure(outcome.error));
  }
};

// Produces 16 bytes as 32 lowercase hex characters. If getrandom fails or returns short, each byte
// instead takes the low 8 bits of a g_random_int value.
std::string randomToken() {
  unsigned char bytes[16];
  if (getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
    for (auto& b : bytes) b = static_cast<unsigned char>(g_random_int());
  }
  std::string hex;
  char digits[3];
  for (unsigned char b : bytes) {
    // digits holds two hex characters plus the terminator.
    std::snprintf(digits, sizeof digits, "%02x", b);
    hex += digits;
  }
  return hex;
}

// The two own commands run off the GTK thread on GLib's task pool.
void runOwnCommand(const std::string& command, PendingReply* pending) {
  // The completion callback runs in the main context the task was created in, the GTK thread, so
  // the reply is sent there and not from the worker.
  GTask* task = g_task_new(
      nullptr, nullptr,
      [](GObject*, GAsyncResult* result, gpointer data) {
        auto* outcome =
            static_cast<CommandOutcome*>(g_task_propagate_pointer(G_TASK(result), nullptr));
        static_cast<PendingReply*>(data)->send(*outcome);
        delete outcome;
      },
      pending);
  // The command is copied to the heap because the caller's string is gone by the time the worker
  // runs; the task frees it.
  g_task_set_task_data(task, new std::string(command),
                       [](gpointer p) { delete static_cast<std::string*>(p); });
  // Any kOwn command other than check_korvel takes the start branch; the table has only those two.
  g_task_run_in_thread(task, [](GTask* t, gpointer, gpointer data, GCancellable*) {
    const auto& name = *static_cast<std::string*>(data);
    CommandOutcome outcome;
    if (name == "check_korvel") {
      outcome = checkKorvel(userHomeDirectory());
    } else {
      std::string reason;
      auto program = sideProgramPath(&reason);
      outcome = startKorvel(program, reason);
    }
    // The outcome travels as a heap pointer that the callback takes and deletes. The destroy
    // notify only frees it if it is never propagated.
    g_task_return_pointer(t, new CommandOutcome(std::move(outcome)),
                          [](gpointer p) { delete static_cast<CommandOutcome*>(p); });
  });
  // This drops only the caller's reference; the running task keeps its own until the callback has
  // run.
  g_object_unref(task);
}

// Web links go to the user's browser through the desktop's standard opener, as the local
// service's sign-in does. Its exit status is the answer; an opener still running after a few
// seconds holds the browser in the foreground, which counts as opened.
struct OpenerRun {
  // Set to null once the page has been answered, so a later exit status is ignored.
  PendingReply* pending;
  // Zero after the timeout has fired, so the child watch does not remove a source that no longer
  // exists.
  guint timeout = 0;
};

void openUrl(const std::string& url, PendingReply* pending) {
  gchar* argv[] = {const_cast<gchar*>("xdg-open"), const_cast<gchar*>(url.c_str()), nullptr};
  GPid pid = 0;
  GError* error = nullptr;
  // DO_NOT_REAP is needed so the child watch below can collect the exit status.
  const auto flags = static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD |
                                              G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_STDERR_TO_DEV_NULL);
  // On spawn failure the reply goes out at once, and no OpenerRun is created.
  if (!g_spawn_async(nullptr, argv, nullptr, flags, nullptr, nullptr, &pid, &error)) {
    pending->send(invokeFailure(std::string("failed to open URL: ") + error->message));
    g_error_free(error);
    return;
  }
  auto* run = new OpenerRun{pending};
  // After 3 seconds the page is told the URL opened; run stays alive for the child watch, which
  // always fires and frees it.
  run->timeout = g_timeout_add_seconds(
      3,
      [](gpointer data) -> gboolean {
        auto* r = static_cast<OpenerRun*>(data);
        r->timeout = 0;
        r->pending->send(invokeSuccessRaw("null"));
        r->pending = nullptr;
        return G_SOURCE_REMOVE;
      },
      run);
  // The watch fires exactly once, so run is deleted exactly once. If it fires before the timeout,
  // it cancels the timeout and answers by exit status: xdg-open exiting with 4 after one second
  // becomes a failure carrying GLib's status text.
  g_child_watch_add(
      pid,
      [](GPid child, gint status, gpointer data) {
        auto* r = static_cast<OpenerRun*>(data);
        g_spawn_close_pid(child);
        if (r->pending) {
          g_source_remove(r->timeout);
          GError* failed = nullptr;
          if (g_spawn_check_wait_status(status, &failed)) {
            r->pending->send(invokeSuccessRaw("null"));
          } else {
            r->pending->send(invokeFailure(std::string("failed to open URL: xdg-open: ") + failed->message));
            g_error_free(failed);
          }
        }
        delete r;
      },
      run);
}

// Fire and forget, for links the page cannot wait on.
void openInBrowser(const std::string& url) {
  // Without DO_NOT_REAP GLib reaps the child itself, so no pid is kept; failures are only logged,
  // with the URL cut to 200 characters.
  gchar* argv[] = {const_cast<gchar*>("xdg-open"), const_cast<gchar*>(url.c_str()), nullptr};
  GError* error = nullptr;
  const auto flags = static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_STDOUT_TO_DEV_NULL |
                                              G_SPAWN_STDERR_TO_DEV_NULL);
  if (!g_spawn_async(nullptr, argv, nullptr, flags, nullptr, nullptr, nullptr, &error)) {
    std::fprintf(stderr, "[korvel] could not open %s: %s\n", url.substr(0, 200).c_str(), error->message);
    g_error_free(error);
  }
}

bool ownDocument(std::string_view uri) { return uri.starts_with("zel://localhost/") || uri == "zel://localhost"; }

gboolean onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                        gpointer data) {
  // The automation flag travels packed in the signal's user-data pointer.
  const bool automation = GPOINTER_TO_INT(data) != 0;
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    // Returning FALSE leaves response and other decisions to WebKit's default handling.
    return FALSE;
  }
  auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(navigation);
  const char* raw = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  const std::string uri = raw ? raw : "";
  const bool new_window = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION;
  // Own documents load normally in this window, but a request to open one in a new window is still
  // ignored below.
  if (!new_window && ownDocument(uri)) return FALSE;
  const auto kind = webkit_navigation_action_get_navigation_type(action);
  const bool page_asked = kind == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED ||
                          kind == WEBKIT_NAVIGATION_TYPE_FORM_SUBMITTED ||
                          kind == WEBKIT_NAVIGATION_TYPE_FORM_RESUBMITTED ||
                          webkit_navigation_action_is_user_gesture(action);
  // Under automation, a same-window load with no click, form or gesture is one the driver asked
  // for and goes through whatever its URL.
  if (!new_window && automation && !page_asked) return FALSE;
  // Everything reaching here is refused in this view. http(s) URLs that pass the shell rule go to
  // the browser, and an own document asked for in a new window is dropped silently.
  webkit_policy_decision_ignore(decision);
  if (uri.starts_with("http://") || uri.starts_with("https://")) {
    if (shellOpenAllowed(uri)) openInBrowser(uri);
  } else if (!ownDocument(uri)) {
    std::fprintf(stderr, "[korvel] navigation to %s refused\n", uri.substr(0, 200).c_str());
  }
  return TRUE;
}

void dispatch(const BridgeState& state, const InvokeRequest& request, PendingReply* pending) {
  const auto verdict = checkInvoke(request.command, state.main->label);
  // Refusals and unknown commands end here with checkInvoke's error text as the reply.
  if (!verdict.allowed) return pending->send(invokeFailure(verdict.error));
  // parseInvokeRequest sets args on every success path, so this dereference always has an object.
  const auto& args = *request.args;
  const auto& ctx = *state.context;
  switch (verdict.area) {
    case CommandArea::kOwn:
      return runOwnCommand(request.command, pending);
    case CommandArea::kApplication:
      if (request.command == "app_name") return pending->send(invokeSuccess(ctx.product_name));
      if (request.command == "app_version") return pending->send(invokeSuccess(ctx.version));
      // app_identifier, and any other kApplication command, lands here.
      return pending->send(invokeSuccess(ctx.identifier));
    case CommandArea::kWindowQuery:
    case CommandArea::kWindowAction:
      return pending->send(runWindowCommand(*state.main, request.command, args));
    case CommandArea::kNotification: {
      if (request.command == "notification_is_permission_granted") {
        // Permission is always reported as granted; no prompt is shown.
        return pending->send(invokeSuccess(true));
      }
      if (request.command == "notification_request_permission") {
        return pending->send(invokeSuccess("granted"));
      }
      auto title = args.find("title");
      if (title == args.end() || !title->is_string()) {
        return pending->send(invokeFailure("notification_notify: title must be a string"));
      }
      auto body = args.find("body");
      // body is optional, and a non-string body is treated as empty.
      const std::string body_text =
          body != args.end() && body->is_string() ? body->get<std::string>() : "";
      if (!showDesktopNotification(ctx.product_name, title->get<std::string>(), body_text)) {
        return pending->send(invokeFailure("no desktop notification service"));
      }
      return pending->send(invokeSuccessRaw("null"));
    }
    case CommandArea::kShellOpen: {
      auto url = args.find("url");
      if (url == args.end() || !url->is_string()) {
        return pending->send(invokeFailure("shell_open: url must be a string"));
      }
      const auto& text = url->get_ref<const std::string&>();
      if (!shellOpenAllowed(text)) {
        return pending->send(invokeFailure("shell_open: URL not allowed: " + text.substr(0, 200)));
      }
      // openUrl now owns pending and sends it later.
      return openUrl(text, pending);
    }
    case CommandArea::kShellProcess:
    case CommandArea::kUpdater:
      // checkInvoke never allows these areas; if one arrived, it would fall through to the generic
      // refusal below.
      break;  // refused by checkInvoke
  }
  pending->send(invokeFailure("command " + request.command + " not allowed"));
}

// A PendingReply is made first so every early return can answer. TRUE is returned on each path
// because each path has sent, or will send, a reply.
gboolean onMessage(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                   gpointer data) {
  const auto& state = *static_cast<const BridgeState*>(data);
  auto* pending = new PendingReply{webkit_script_message_reply_ref(reply),
                                   JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)))};
  if (!jsc_value_is_string(value)) {
    pending->send(invokeFailure("invalid invoke: message must be a string"));
    return TRUE;
  }
  char* text = jsc_value_to_string(value);
  // A null string becomes "", which fails as not a JSON object.
  auto parsed = parseInvokeRequest(text ? text : "");
  g_free(text);
  if (auto* error = std::get_if<std::string>(&parsed)) {
    pending->send(invokeFailure(*error));
    return TRUE;
  }
  const auto& request = std::get<InvokeRequest>(parsed);
  // A missing or non-string token parses as empty, which never equals the 32-character token.
  if (request.token != state.token) {
    pending->send(invokeFailure("invoke refused: not sent by the host bridge"));
    return TRUE;
  }
  dispatch(state, request, pending);
  return TRUE;
}

}  // namespace

void installBridge(WebKitUserContentManager* manager, const MainWindow& main,
                   const EmbeddedContext& context) {
  // Leaked on purpose; see the lifetime note at the signal connection below.
  auto* state = new BridgeState{&main, &context, randomToken()};
  std::string script = kBridgeScript;
  // 7 is the length of "@TOKEN@". The token is hex, so it needs no escaping inside the JS string
  // literal.
  script.replace(script.find("@TOKEN@"), 7, state->token);
  static const gchar* const kOwnDocuments[] = {"zel://localhost/*", nullptr};
  WebKitUserScript* user_script =
      webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kOwnDocuments, nullptr);
  webkit_user_content_manager_add_script(manager, user_script);
  webkit_user_script_unref(user_script);
  // A null world name registers the handler in the page's default script world, where the bridge
  // script runs.
  webkit_user_content_manager_register_script_message_handler_with_reply(manager, kHandlerName,
                                                                         nullptr);
  const std::string signal = std::string("script-message-with-reply-received::") + kHandlerName;
  // The state lives as long as the process: the manager outlives every page.
  g_signal_connect(manager, signal.c_str(), G_CALLBACK(onMessage), state);
}

void guardNavigation(WebKitWebView* webview, bool automation) {
  // The flag is packed into the pointer, since onDecidePolicy needs no other state.
  g_signal_connect(webview, "decide-policy", G_CALLBACK(onDecidePolicy), GINT_TO_POINTER(automation ? 1 : 0));
}

}  // namespace korvel::desktop
