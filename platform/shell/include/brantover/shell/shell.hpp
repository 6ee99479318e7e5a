// The window shell: one GTK 3 window holding a WebKitGTK 4.1 webview, the page's command/event
// bridge, the embedded-asset scheme and the shell's own async runtime for command tasks.
//
// Threads: GTK and WebKit are touched on the thread that calls `Builder::run` only (the main
// thread). Everything the back end does from other threads — answering an invoke, raising an
// event — is put on one ordered queue that the main loop drains, so replies and events reach the
// page in the order in which they were made.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <typeinfo>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "brantover/shell/context.hpp"

namespace brantover::async {
class Runtime;
}

namespace brantover::shell {

class ShellCore;  // internal; owns the window, the bridge and the queue

// Answers one invoke of the page exactly once. Copies share one answer: the first call of
// `resolve` or `reject` wins, later ones are ignored. When the last copy goes without an answer,
// the page's promise is rejected with a text naming the command, so no invoke hangs for ever.
// Safe for concurrent use from any thread.
class Responder {
 public:
  // `body_json` is the reply written as JSON text; the page receives it parsed.
  void resolve(std::string body_json) const;
  // The page's promise rejects with `error_text` (carried as a JSON string).
  void reject(std::string error_text) const;
  bool answered() const;

  struct State;
  explicit Responder(std::shared_ptr<State> state) : state_(std::move(state)) {}

 private:
  std::shared_ptr<State> state_;
};

// Managed state, looked up by type. Values are registered before `run` and live until the
// process ends; lookups are safe from any thread.
class StateRegistry {
 public:
  template <class T>
  void manage(T value) {
    put(typeid(T), std::make_shared<T>(std::move(value)));
  }
  // The managed `T`. A missing type is a programming error: a fatal stop naming the type.
  template <class T>
  T& get() const {
    return *static_cast<T*>(find(typeid(T)));
  }

 private:
  void put(const std::type_info& type, std::shared_ptr<void> value);
  void* find(const std::type_info& type) const;
  std::vector<std::pair<std::type_index, std::shared_ptr<void>>> values_;
};

// A cheap, copyable handle on the running application. Safe for concurrent use from any thread.
class AppHandle {
 public:
  // Raises `event` with `payload` to every listener of every window. Returns at once; the page
  // receives events in the order of the calls that raised them. Returns false when the shell is
  // already gone (the event is dropped).
  bool emit(std::string_view event, const nlohmann::json& payload) const;

  // Closes the window as its close button does (its close-requested and destroyed events
  // follow, then the event loop ends). Returns at once; false when the shell is already gone.
  bool close_window() const;

  template <class T>
  T& state() const {
    return states().get<T>();
  }

  // The shell's own async runtime, on which command tasks and UI-side tasks run. It lives
  // until the process ends.
  async::Runtime& runtime() const;

  explicit AppHandle(std::shared_ptr<ShellCore> core) : core_(std::move(core)) {}

 private:
  const StateRegistry& states() const;
  std::shared_ptr<ShellCore> core_;
};

// One invoke as the bridge hands it to the invoke handler.
struct Invoke {
  std::string command;
  nlohmann::json args;  // always a JSON object
  Responder responder;
  AppHandle app;
};

enum class WindowEventKind { CloseRequested, Destroyed, Focused, Resized, Moved };

struct WindowEvent {
  WindowEventKind kind;
};

// The window an event belongs to.
struct Window {
  std::string label;
  AppHandle app;
};

// A named plugin object. The shell keeps it for the window's access-control data; a plugin
// here exposes no commands to the page.
struct Plugin {
  std::string name;
};

// Returns true when the command was handled (the responder is then answered now or later);
// false releases the invoke and the bridge answers with its unknown-command error. Called on the
// main thread for each invoke; it must not block.
using InvokeHandler = std::function<bool(Invoke)>;
using SetupHook = std::function<void(AppHandle&)>;
using WindowEventListener = std::function<void(const Window&, const WindowEvent&)>;

struct RunResult {
  bool ok = true;
  int exit_code = 0;   // meaningful when ok
  std::string error;   // meaningful when !ok
};

// Collects the application's configuration; `run` consumes it.
class Builder {
 public:
  Builder();
  ~Builder();
  Builder(Builder&&) noexcept;
  Builder& operator=(Builder&&) noexcept;
  Builder(const Builder&) = delete;
  Builder& operator=(const Builder&) = delete;

  Builder& plugin(Plugin plugin);
  // Registering the same type twice is a fatal stop naming the type.
  template <class T>
  Builder& manage(T value) {
    states().manage<T>(std::move(value));
    return *this;
  }
  Builder& setup(SetupHook hook);
  Builder& invoke_handler(InvokeHandler handler);
  Builder& on_window_event(WindowEventListener listener);

  // Initialises GTK, builds the application (calls the set-up hook), opens the windows of
  // `context` and runs the event loop on the calling thread until the last window is gone.
  // Returns the exit code (0 in the ordinary course) or an error: no display, a window that
  // cannot be built. Call at most once per process.
  RunResult run(Context context);

 private:
  StateRegistry& states();
  struct Config;
  std::unique_ptr<Config> config_;
};

// MIME type the asset scheme answers for a path, chosen by its extension.
std::string_view mime_type_for(std::string_view path);

}  // namespace brantover::shell
