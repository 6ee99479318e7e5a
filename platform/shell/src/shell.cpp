// GTK 3 + WebKitGTK 4.1 behind the shell's header. Everything that touches a GObject runs on the
// main thread; other threads reach it only through `ShellCore::post`.
#include "brantover/shell/shell.hpp"

#include <cxxabi.h>
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <exception>
#include <mutex>

#include "brantover/async.hpp"
#include "gpu_probe.hpp"
#include "page_scripts.hpp"

namespace brantover::shell {

namespace {

// The scheme registered in make_web_context. kOrigin must begin with it, or is_own_origin would
// refuse the pages this scheme serves.
constexpr const char* kScheme = "app";
constexpr const char* kOrigin = "app://localhost";
// The message handler's name. The signal detail in make_content_manager spells the same name out
// again, so both must change together.
constexpr const char* kChannel = "brantoverIpc";
constexpr std::string_view kListenCommand = "plugin:event|listen";
constexpr std::string_view kUnlistenCommand = "plugin:event|unlisten";

// Ends the process with status 101 through _exit, so no destructors or atexit handlers run. The
// test of double registration expects this status.
[[noreturn]] void fatal(const std::string& message) {
  std::fprintf(stderr, "fatal error in the window shell: %s\n", message.c_str());
  std::fflush(stderr);
  _exit(101);
}

// __cxa_demangle returns a malloc'd buffer, or null on failure. The text is copied into a string
// before the buffer is freed, and the mangled name is the fallback.
std::string type_name(const std::type_info& type) {
  int status = 0;
  char* demangled = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
  std::string name = status == 0 && demangled ? demangled : type.name();
  std::free(demangled);
  return name;
}

// True when `uri` is a page of the application's own origin (scheme, host and no port).
bool is_own_origin(const char* uri) {
  if (uri == nullptr) return false;
  std::string_view text(uri);
  std::string_view origin(kOrigin);
  // A text shorter than the origin gives a shorter substr and so fails the comparison too.
  if (text.substr(0, origin.size()) != origin) return false;
  return text.size() == origin.size() || text[origin.size()] == '/';
}

// Event names travel into page scripts; keep them to a plain alphabet.
bool is_valid_event_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '/' || c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// "*" is a wildcard only as the whole pattern; "main*" would match just a label spelled "main*".
bool pattern_matches(std::string_view pattern, std::string_view label) {
  return pattern == "*" || pattern == label;
}

}  // namespace

// ---------------------------------------------------------------------------------------------

class ShellCore : public std::enable_shared_from_this<ShellCore> {
 public:
  // The members down to `runtime` are filled by Builder, before or during run(). Signal handlers
  // hold a raw pointer to this object, so it must outlive the window.
  StateRegistry states;
  std::vector<Plugin> plugins;
  SetupHook setup;
  InvokeHandler handler;
  std::vector<WindowEventListener> window_listeners;
  Context context;
  std::unique_ptr<async::Runtime> runtime;

  // main thread only
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  // Stays set after the window is destroyed, so listeners of the Destroyed event still see the
  // right label.
  std::string window_label;
  bool gpu_compositing = false;  // decided once per run, from what the display offers
  // The geometry last reported, compared in on_configure. It starts at zero, so a first configure
  // event of 640x480 at (0,0) raises Resized but not Moved.
  int last_width = 0, last_height = 0, last_x = 0, last_y = 0;
  // Ids are handed out from 1 upwards on the main thread, so a plain integer is enough.
  std::uint64_t next_event_id = 1;

  // Queues `fn` for the main loop. Safe from any thread; items run in the order posted.
  // Returns false when the main loop is gone (the item is dropped).
  bool post(std::function<void()> fn) {
    std::lock_guard lock(queue_mutex_);
    if (closed_) return false;
    queue_.push_back(std::move(fn));
    // One idle source serves the whole queue. While scheduled_ is set, a drain is pending or
    // running and will pick up the new item, so no second source is added.
    if (!scheduled_) {
      scheduled_ = true;
      // The source owns a heap-allocated shared_ptr, which keeps the core alive until GLib removes
      // the source and calls the deleter below.
      auto* self = new std::shared_ptr<ShellCore>(shared_from_this());
      g_idle_add_full(
          G_PRIORITY_DEFAULT, &ShellCore::drain, self,
          [](gpointer data) { delete static_cast<std::shared_ptr<ShellCore>*>(data); });
    }
    return true;
  }

  // Called when the event loop has ended: later posts are dropped.
  void close_queue() {
    // Declared outside the locked block so that the dropped items are destroyed after the mutex is
    // released. A destructor that called post() under the lock would deadlock.
    std::deque<std::function<void()>> dropped;
    {
      std::lock_guard lock(queue_mutex_);
      closed_ = true;
      dropped.swap(queue_);
    }
  }

  // Needed when a builder is run again: close_queue() left closed_ set by the earlier run, and
  // post() would go on refusing items.
  void open_queue() {
    std::lock_guard lock(queue_mutex_);
    closed_ = false;
  }

  // Main thread only. `payload_json` is pasted into the script as a JavaScript expression, so it
  // must be complete JSON text. The event is dropped when the window is gone or the view shows a
  // foreign page.
  void deliver_event(const std::string& event, const std::string& payload_json) {
    if (view == nullptr || !is_own_origin(webkit_web_view_get_uri(view))) return;
    // The && guard turns the call into a no-op on a page where the bridge object does not exist.
    std::string script = "window.__BRANTOVER_IPC__&&window.__BRANTOVER_IPC__.deliver(" +
                         nlohmann::json(event).dump() + "," + payload_json + ");";
    webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()),
                                        nullptr, nullptr, nullptr, nullptr, nullptr);
  }

  // Unlike deliver_event this does not check the page's origin; its caller, handle_event_command,
  // is reached only after on_script_message has checked it.
  void run_script(const std::string& script) {
    if (view == nullptr) return;
    webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()),
                                        nullptr, nullptr, nullptr, nullptr, nullptr);
  }

  void notify_window(WindowEventKind kind) {
    // The listener gets a handle that shares ownership of the core, so it may keep the handle
    // beyond this call.
    Window w{window_label, AppHandle(shared_from_this())};
    WindowEvent event{kind};
    // Called from GTK's C signal handlers: nothing may unwind through them.
    try {
      for (auto& listener : window_listeners) listener(w, event);
    } catch (const std::exception& e) {
      fatal(std::string("window-event listener failed: ") + e.what());
    }
  }

  // True when one grant matches on all three points: the exact command, the local flag and the
  // window pattern. With no grants nothing is allowed.
  bool granted(std::string_view command) const {
    for (const auto& grant : context.grants) {
      if (grant.command == command && grant.local && pattern_matches(grant.window_pattern, window_label))
        return true;
    }
    return false;
  }

 private:
  // Runs on the main loop and empties the queue in one go, including items that are posted while
  // it works.
  static gboolean drain(gpointer data) {
    auto& self = *static_cast<std::shared_ptr<ShellCore>*>(data);
    for (;;) {
      std::function<void()> item;
      {
        std::lock_guard lock(self->queue_mutex_);
        if (self->queue_.empty()) {
          // Cleared under the same lock that found the queue empty. A concurrent post() therefore
          // either gets its item in before this check or sees false and schedules a new source; no
          // item is left stranded.
          self->scheduled_ = false;
          return G_SOURCE_REMOVE;
        }
        item = std::move(self->queue_.front());
        self->queue_.pop_front();
      }
      // Called with the mutex released, because items such as window closing may lead to another
      // post() on this thread.
      item();
    }
  }

  // Guards the three fields below; the rest of the class does not rely on it.
  std::mutex queue_mutex_;
  std::deque<std::function<void()>> queue_;
  bool scheduled_ = false;
  // Set once the event loop has ended; post() then returns false, which AppHandle::emit passes on
  // to its caller.
  bool closed_ = false;
};

// ---------------------------------------------------------------------------------------------

struct Responder::State {
  // Weak, so a responder kept by a slow command does not keep the core alive.
  std::weak_ptr<ShellCore> core;
  WebKitScriptMessageReply* reply = nullptr;  // one reference, given back on the main thread
  JSCContext* js = nullptr;                   // likewise
  std::string command;
  // Whoever flips this from false to true sends the one answer; later attempts return without
  // effect.
  std::atomic<bool> answered{false};

  // `envelope` is what the page's bridge unwraps: {"ok":true,"body":...} or {"ok":false,...}.
  void send(std::string envelope) {
    // May run on any thread, so it touches no GObject itself. Both raw pointers are moved out of
    // the state and into the posted item, which uses and releases them on the main thread.
    auto shell = core.lock();
    WebKitScriptMessageReply* r = std::exchange(reply, nullptr);
    JSCContext* c = std::exchange(js, nullptr);
    if (!shell || r == nullptr) return;  // the shell is gone: nothing to answer any more
    shell->post([r, c, envelope = std::move(envelope)] {
      JSCValue* value = jsc_value_new_string(c, envelope.c_str());
      webkit_script_message_reply_return_value(r, value);
      g_object_unref(value);
      webkit_script_message_reply_unref(r);
      g_object_unref(c);
    });
  }

  // Runs when the last copy of the responder goes. If no one answered, the page gets a rejection
  // here, so that its promise settles instead of waiting for good.
  ~State() {
    if (!answered.exchange(true)) {
      send(R"({"ok":false,"error":)" +
           nlohmann::json("command " + command + " ended without an answer").dump() + "}");
    }
  }
};

// `body_json` is inserted as it stands and must be valid JSON text: "5" gives
// {"ok":true,"body":5}. A string value needs its own quotes.
void Responder::resolve(std::string body_json) const {
  if (state_->answered.exchange(true)) return;
  state_->send(R"({"ok":true,"body":)" + body_json + "}");
}

// Takes plain text, not JSON; dump() adds the quotes and escapes. The replace handler substitutes
// invalid UTF-8, where the default one would throw.
void Responder::reject(std::string error_text) const {
  if (state_->answered.exchange(true)) return;
  state_->send(R"({"ok":false,"error":)" +
               nlohmann::json(error_text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) +
               "}");
}

bool Responder::answered() const { return state_->answered.load(); }

// ---------------------------------------------------------------------------------------------

void StateRegistry::put(const std::type_info& type, std::shared_ptr<void> value) {
  // Each type can be registered once. A second value would leave callers unsure which one they
  // get, so a duplicate ends the process.
  for (const auto& entry : values_) {
    if (entry.first == std::type_index(type))
      fatal("state for type " + type_name(type) + " is already managed");
  }
  values_.emplace_back(std::type_index(type), std::move(value));
}

// The pointer stays owned by the registry. A type that was not registered ends the process, so
// callers need no null check.
void* StateRegistry::find(const std::type_info& type) const {
  for (const auto& entry : values_) {
    if (entry.first == std::type_index(type)) return entry.second.get();
  }
  fatal("state for type " + type_name(type) + " is not managed");
}

// ---------------------------------------------------------------------------------------------

bool AppHandle::emit(std::string_view event, const nlohmann::json& payload) const {
  // Callable from any thread. The payload is turned into text here, on the caller's thread, so the
  // queued item does not depend on the caller's JSON value.
  std::string name(event);
  std::string text = payload.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
  // A queued item that held the core strongly would form a cycle, since the core owns the queue.
  std::weak_ptr<ShellCore> weak = core_;
  return core_->post([weak, name = std::move(name), text = std::move(text)] {
    if (auto core = weak.lock()) core->deliver_event(name, text);
  });
}

// Asks for a close as the user would, so CloseRequested is raised before the window is destroyed.
// The window is looked up when the item runs, as it may be gone by then.
bool AppHandle::close_window() const {
  std::weak_ptr<ShellCore> weak = core_;
  return core_->post([weak] {
    auto core = weak.lock();
    if (core && core->window != nullptr) gtk_window_close(GTK_WINDOW(core->window));
  });
}

// Valid only after run() has created the runtime; the set-up hook is the first application code
// that gets a handle after that point.
async::Runtime& AppHandle::runtime() const { return *core_->runtime; }

const StateRegistry& AppHandle::states() const { return core_->states; }

// ---------------------------------------------------------------------------------------------

namespace {

// Takes one reference of its own on the reply and on the context, since WebKit's belong to the
// signal call while the answer may come much later. The item posted by send() gives them back.
std::shared_ptr<Responder::State> make_responder_state(const std::shared_ptr<ShellCore>& core,
                                                       WebKitScriptMessageReply* reply,
                                                       JSCContext* js, std::string command) {
  auto state = std::make_shared<Responder::State>();
  state->core = core;
  state->reply = webkit_script_message_reply_ref(reply);
  state->js = JSC_CONTEXT(g_object_ref(js));
  state->command = std::move(command);
  return state;
}

// Handles the two event commands once they are granted. It checks each argument before use and
// answers through `responder` on every path.
void handle_event_command(ShellCore& core, const std::string& command, const nlohmann::json& args,
                          const Responder& responder) {
  auto event_it = args.find("event");
  if (event_it == args.end() || !event_it->is_string() ||
      !is_valid_event_name(event_it->get_ref<const std::string&>())) {
    responder.reject("invalid argument \"event\" of command " + command);
    return;
  }
  const std::string& event = event_it->get_ref<const std::string&>();
  if (command == kListenCommand) {
    auto handler_it = args.find("handler");
    // The handler is the page's callback number. Negative, fractional or non-numeric values are
    // refused, so only digits reach the script below.
    if (handler_it == args.end() || !handler_it->is_number_unsigned()) {
      responder.reject("invalid argument \"handler\" of command " + command);
      return;
    }
    std::uint64_t event_id = core.next_event_id++;
    // The script is handed to WebKit before resolve() queues the reply, so the listener is set up
    // ahead of the page learning its id.
    core.run_script("window.__BRANTOVER_IPC__.addListener(" + nlohmann::json(event).dump() + "," +
                    std::to_string(event_id) + "," +
                    std::to_string(handler_it->get<std::uint64_t>()) + ");");
    // The digits of the id are already valid JSON, for example "1" for the first listener.
    responder.resolve(std::to_string(event_id));
    return;
  }
  auto id_it = args.find("eventId");
  if (id_it == args.end() || !id_it->is_number_unsigned()) {
    responder.reject("invalid argument \"eventId\" of command " + command);
    return;
  }
  core.run_script("window.__BRANTOVER_IPC__.unregisterListener(" + nlohmann::json(event).dump() +
                  "," + std::to_string(id_it->get<std::uint64_t>()) + ");");
  responder.resolve("null");
}

// Entry point for each message from the page: check the origin, parse, build a responder, then
// dispatch. Returning TRUE tells WebKit that the reply is taken care of, now or later.
gboolean on_script_message(WebKitUserContentManager*, JSCValue* value,
                           WebKitScriptMessageReply* reply, gpointer data) {
  auto core = static_cast<ShellCore*>(data)->shared_from_this();
  // Only pages of our own origin may talk to the back end: checked on every message, since a
  // page could in principle have been replaced since the bridge was injected.
  if (core->view == nullptr || !is_own_origin(webkit_web_view_get_uri(core->view))) {
    webkit_script_message_reply_return_error_message(reply, "refused: not the application's page");
    return TRUE;
  }
  std::string command;
  nlohmann::json args;
  {
    // jsc_value_to_string allocates, hence the g_free below. Parsing without exceptions gives a
    // discarded value on bad text, which then fails the is_object test just as a non-string
    // message does.
    char* text = jsc_value_is_string(value) ? jsc_value_to_string(value) : nullptr;
    nlohmann::json message = text ? nlohmann::json::parse(text, nullptr, false)
                                  : nlohmann::json(nlohmann::json::value_t::discarded);
    g_free(text);
    if (!message.is_object() || !message.contains("cmd") || !message["cmd"].is_string()) {
      webkit_script_message_reply_return_error_message(reply, "malformed invoke");
      return TRUE;
    }
    command = message["cmd"].get<std::string>();
    // Missing and null arguments both become an empty object, so a handler can look up keys
    // without testing for null first.
    args = message.contains("args") ? message["args"] : nlohmann::json::object();
    if (args.is_null()) args = nlohmann::json::object();
  }
  // From here on answers go through the responder. If a handler returns true without answering or
  // keeping a copy, the state dies with the last copy and rejects the invoke.
  Responder responder(make_responder_state(core, reply, jsc_value_get_context(value), command));
  if (!args.is_object()) {
    responder.reject("invalid arguments of command " + command + ": expected an object");
    return TRUE;
  }
  // These commands are served by the shell itself and need a matching grant; they do not reach the
  // application's handler.
  if (command == kListenCommand || command == kUnlistenCommand) {
    if (!core->granted(command)) {
      responder.reject(command + " not allowed on window " + core->window_label);
      return TRUE;
    }
    handle_event_command(*core, command, args, responder);
    return TRUE;
  }
  // Plugin commands other than the event module's do not exist on this bridge.
  bool handled = false;
  if (command.rfind("plugin:", 0) != 0 && core->handler) {
    try {
      handled = core->handler(Invoke{command, std::move(args), responder, AppHandle(core)});
    } catch (const std::exception& e) {
      // Nothing may unwind through WebKit's signal emission; the invoke fails instead.
      responder.reject(std::string("command ") + command + " failed: " + e.what());
      return TRUE;
    }
  }
  // Has no effect if the handler answered and still returned false, as the first answer wins.
  if (!handled) responder.reject("command " + command + " not found");
  return TRUE;
}

void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* core = static_cast<ShellCore*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  const char* raw_path = webkit_uri_scheme_request_get_path(request);
  std::string key = raw_path && *raw_path ? raw_path : "/";
  if (key == "/") key = "/index.html";

  std::optional<std::string> body;
  // For a foreign host, or without an asset getter, the body stays empty and the request ends as a
  // 404 below.
  if (is_own_origin(uri) && core->context.assets.get) body = core->context.assets.get(key);

  // g_bytes_new copies the data, so `body` may go out of scope while WebKit is still reading the
  // stream.
  GBytes* bytes = body ? g_bytes_new(body->data(), body->size()) : g_bytes_new(nullptr, 0);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  std::string type = body ? std::string(mime_type_for(key)) : "text/plain";
  if (!body) webkit_uri_scheme_response_set_status(response, 404, "Not Found");
  webkit_uri_scheme_response_set_content_type(response, type.c_str());
  // Also as a header, so that scripts reading the response see the type.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", type.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes ownership
  webkit_uri_scheme_request_finish_with_response(request, response);
  // The response and the stream hold the references they need, so only this function's own ones
  // are dropped here.
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// Navigation stays inside the application's origin: links, scripts and dropped files cannot
// take the window to another page, and no new windows are opened.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer) {
  // Covers window.open and links with a new-window target. TRUE means the decision has been made
  // here.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
    WebKitURIRequest* req = webkit_navigation_action_get_request(action);
    const char* uri = webkit_uri_request_get_uri(req);
    // A null URI becomes an empty text, since a string_view must not be built from null; it
    // matches none of the allowed forms and is refused.
    std::string_view text = uri ? uri : "";
    if (!is_own_origin(uri) && text != "about:blank" && text != "about:srcdoc") {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
  }
  // Own pages, the two about: forms and response decisions are left to WebKit's default handling.
  return FALSE;
}

gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer data) {
  static_cast<ShellCore*>(data)->notify_window(WindowEventKind::CloseRequested);
  return FALSE;  // let GTK destroy the window
}

void on_destroy(GtkWidget*, gpointer data) {
  auto* core = static_cast<ShellCore*>(data);
  // Cleared before the listeners run, so that scripts and events requested from now on are dropped
  // instead of reaching a dying view.
  core->view = nullptr;
  core->notify_window(WindowEventKind::Destroyed);
  core->window = nullptr;
  // Ends gtk_main() in Builder::run, which then closes the queue.
  gtk_main_quit();
}

gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer data) {
  static_cast<ShellCore*>(data)->notify_window(WindowEventKind::Focused);
  return FALSE;
}

// One configure event can change size and position together, so both are checked and up to two
// notifications go out. The stored values are updated first, so a listener sees each change
// reported once.
gboolean on_configure(GtkWidget*, GdkEventConfigure* event, gpointer data) {
  auto* core = static_cast<ShellCore*>(data);
  if (event->width != core->last_width || event->height != core->last_height) {
    core->last_width = event->width;
    core->last_height = event->height;
    core->notify_window(WindowEventKind::Resized);
  }
  if (event->x != core->last_x || event->y != core->last_y) {
    core->last_x = event->x;
    core->last_y = event->y;
    core->notify_window(WindowEventKind::Moved);
  }
  return FALSE;
}

std::string data_directory(const Context& context, bool cache) {
  // Without an identifier the product name is used. Changing either value moves the directory, and
  // data stored under the old name is no longer found.
  const std::string& id = context.identifier.empty() ? context.product_name : context.identifier;
  gchar* path = g_build_filename(cache ? g_get_user_cache_dir() : g_get_user_data_dir(),
                                 id.c_str(), nullptr);
  std::string result = path;
  g_free(path);
  return result;
}

WebKitWebContext* make_web_context(ShellCore& core) {
  std::string data_dir = data_directory(core.context, false);
  std::string cache_dir = data_directory(core.context, true);
  // 0700 lets only the owner enter the directory; one that already exists is left as it is.
  g_mkdir_with_parents(data_dir.c_str(), 0700);
  // Local storage (operator profiles, settings) lives under a fixed directory per application
  // so that it survives restarts.
  WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
      "base-data-directory", data_dir.c_str(), "base-cache-directory", cache_dir.c_str(), nullptr);
  WebKitWebContext* web = webkit_web_context_new_with_website_data_manager(manager);
  g_object_unref(manager);

  // `core` is passed as a raw pointer with no destroy callback, so it has to outlive this web
  // context.
  webkit_web_context_register_uri_scheme(web, kScheme, on_scheme_request, &core, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web);
  // Marks the scheme as a secure context for web features that need one; the CORS entry below lets
  // module scripts and fetch() use it.
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
  return web;
}

WebKitUserContentManager* make_content_manager(ShellCore& core) {
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // Scripts are injected only into pages of the application's origin, and by the flag below only
  // into the top frame. The host must agree with kOrigin.
  const gchar* allow[] = {"app://localhost/*", nullptr};
  auto add = [&](const char* source) {
    WebKitUserScript* script = webkit_user_script_new(
        source, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
        allow, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
  };
  // Added first because scripts run in the order added, so the global ones find the bridge in
  // place. Injection at document start puts both ahead of the page's own scripts.
  add(detail::kBridgeScript);
  if (core.context.global_api) {
    for (const auto& source : core.context.global_scripts) add(source.c_str());
  }
  // Connected before the handler is registered, so no message can arrive without a receiver.
  g_signal_connect(content, "script-message-with-reply-received::brantoverIpc",
                   G_CALLBACK(on_script_message), &core);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, kChannel, nullptr);
  return content;
}

// Builds the view, the window and their signal handlers, then starts loading. On failure it
// returns false and fills `error`.
bool open_window(ShellCore& core, const WindowConfig& config, std::string& error) {
  WebKitWebContext* web = make_web_context(core);
  WebKitUserContentManager* content = make_content_manager(core);
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web,
                                            "user-content-manager", content, nullptr));
  // The view holds its own references to both objects, so these can go.
  g_object_unref(web);
  g_object_unref(content);
  if (view == nullptr) {
    error = "the webview could not be created";
    return false;
  }
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_enable_javascript(settings, TRUE);
  // Where a GPU draws, WebKit's own policy stands.
  if (!core.gpu_compositing)
    webkit_settings_set_hardware_acceleration_policy(settings,
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
#ifndef NDEBUG
  webkit_settings_set_enable_developer_extras(settings, TRUE);
  // Page console lines on standard output make a debug build's page failures visible.
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
#else
  webkit_settings_set_enable_developer_extras(settings, FALSE);
#endif
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), &core);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), config.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), config.width, config.height);
  gtk_window_set_resizable(GTK_WINDOW(window), config.resizable);
  gtk_window_set_decorated(GTK_WINDOW(window), config.decorations);
  gtk_window_set_accept_focus(GTK_WINDOW(window), config.focus);
  if (core.context.default_window_icon) {
    const Icon& icon = *core.context.default_window_icon;
    // An icon whose pixel data does not fit its size is skipped and the window opens without it. A
    // 32x32 icon needs 32 * 32 * 4 = 4096 bytes. Widening to size_t first keeps the product from
    // overflowing int.
    if (icon.width > 0 && icon.height > 0 &&
        icon.rgba.size() == static_cast<std::size_t>(icon.width) * icon.height * 4) {
      GBytes* pixels = g_bytes_new(icon.rgba.data(), icon.rgba.size());
      GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(pixels, GDK_COLORSPACE_RGB, TRUE, 8,
                                                    icon.width, icon.height, icon.width * 4);
      gtk_window_set_icon(GTK_WINDOW(window), pixbuf);
      g_object_unref(pixbuf);
      g_bytes_unref(pixels);
    }
  }
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));

  // Set before the signals are connected and the page is loaded, because the handlers read these
  // fields.
  core.window = window;
  core.view = view;
  core.window_label = config.label;
  g_signal_connect(window, "delete-event", G_CALLBACK(on_delete_event), &core);
  g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), &core);
  g_signal_connect(window, "focus-in-event", G_CALLBACK(on_focus_in), &core);
  g_signal_connect(window, "configure-event", G_CALLBACK(on_configure), &core);

  std::string url = std::string(kOrigin) + "/";
  std::string_view rel = config.url;
  while (!rel.empty() && rel.front() == '/') rel.remove_prefix(1);
  url += rel;
  webkit_web_view_load_uri(view, url.c_str());
  if (config.visible) gtk_widget_show_all(window);
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------------------------

struct Builder::Config {
  // Created through make_shared because post() and notify_window() call shared_from_this(), which
  // needs an owning shared_ptr.
  std::shared_ptr<ShellCore> core = std::make_shared<ShellCore>();
};

Builder::Builder() : config_(std::make_unique<Config>()) {}
// Defined here, where Config is complete, as unique_ptr needs the full type to delete it.
Builder::~Builder() = default;
Builder::Builder(Builder&&) noexcept = default;
Builder& Builder::operator=(Builder&&) noexcept = default;

StateRegistry& Builder::states() { return config_->core->states; }

Builder& Builder::plugin(Plugin plugin) {
  config_->core->plugins.push_back(std::move(plugin));
  return *this;
}

Builder& Builder::setup(SetupHook hook) {
  config_->core->setup = std::move(hook);
  return *this;
}

Builder& Builder::invoke_handler(InvokeHandler handler) {
  config_->core->handler = std::move(handler);
  return *this;
}

Builder& Builder::on_window_event(WindowEventListener listener) {
  config_->core->window_listeners.push_back(std::move(listener));
  return *this;
}

// Blocks the calling thread, which becomes the main thread of the shell, until the window is
// destroyed. Failures before the loop starts are returned as ok = false with a text.
RunResult Builder::run(Context context) {
  std::shared_ptr<ShellCore> core = config_->core;
  core->context = std::move(context);
  if (!gtk_init_check(nullptr, nullptr)) return {false, 0, "cannot open the display"};
  if (core->context.windows.empty()) return {false, 0, "the context names no window"};

  // Before any web view exists: the probe initialises and terminates the display's EGL.
  detail::GpuProbe gpu = detail::probe_display_gpu(gdk_display_get_default());
  core->gpu_compositing = detail::gpu_rendering_available(gpu);
  g_info("web view compositing %s (GL renderer: %s)",
         core->gpu_compositing ? "on the GPU" : "off, the page is drawn on the CPU",
         gpu.gl ? gpu.renderer.c_str() : "none");

  // Must exist before the set-up hook runs, since the hook's handle can reach it through
  // runtime().
  core->runtime = std::make_unique<async::Runtime>();
  core->open_queue();
  // Runs before any window opens. Events emitted here are queued and handled once gtk_main() runs.
  if (core->setup) {
    AppHandle app(core);
    try {
      core->setup(app);
    } catch (const std::exception& e) {
      return {false, 0, std::string("the set-up hook failed: ") + e.what()};
    }
  }
  for (const auto& window : core->context.windows) {
    std::string error;
    if (!open_window(*core, window, error)) return {false, 0, error};
  }
  gtk_main();
  // Worker threads may still hold handles; from now on their posts return false.
  core->close_queue();
  return {true, 0, {}};
}

std::string_view mime_type_for(std::string_view path) {
  auto slash = path.rfind('/');
  auto dot = path.rfind('.');
  // A dot before the last slash belongs to a directory: in "/dir.d/noext" the dot is at 4 and the
  // slash at 6, so there is no extension.
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash))
    return "application/octet-stream";
  std::string ext(path.substr(dot + 1));
  // Lowercases ASCII only and ignores the locale, so "MJS" finds "mjs".
  for (auto& c : ext) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  static const std::pair<std::string_view, std::string_view> kTypes[] = {
      {"html", "text/html"},        {"htm", "text/html"},
      {"js", "text/javascript"},    {"mjs", "text/javascript"},
      {"css", "text/css"},          {"json", "application/json"},
      {"map", "application/json"},  {"svg", "image/svg+xml"},
      {"png", "image/png"},         {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},       {"gif", "image/gif"},
      {"webp", "image/webp"},       {"ico", "image/x-icon"},
      {"woff", "font/woff"},        {"woff2", "font/woff2"},
      {"ttf", "font/ttf"},          {"otf", "font/otf"},
      {"wasm", "application/wasm"}, {"txt", "text/plain"},
  };
  for (const auto& [e, type] : kTypes) {
    if (e == ext) return type;
  }
  return "application/octet-stream";
}

}  // namespace brantover::shell
