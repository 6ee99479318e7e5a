// The window shell on a real (virtual) display: the page served from an asset table, invokes
// and replies through the bridge, events from worker threads in order, the refused forms, and
// local storage across two runs. Each case runs in its own process under Xvfb.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <thread>

#include "brantover/async.hpp"
#include "brantover/shell/shell.hpp"
#include "x11_probe.hpp"

namespace shell = brantover::shell;
namespace async = brantover::async;
using nlohmann::json;

namespace {

// Also the key by which the X11 helpers find the window, so no other window on the display should
// carry it.
constexpr const char* kTitle = "Shell Test Window";

// Every file the test pages need, served as the embedded table would.
std::map<std::string, std::string> page_files(const std::string& script) {
  // Keys start with a slash because the scheme handler looks assets up by URL path. The page loads
  // its script as a module, which exercises the JavaScript MIME type and the CORS setting of the
  // scheme.
  return {
      {"/index.html",
       "<!doctype html><html><head><meta charset=\"utf-8\"><title>t</title>"
       "<script type=\"module\" src=\"/assets/test.js\"></script></head><body>тест</body></html>"},
      {"/assets/test.js", script},
      {"/assets/data.json", R"({"word":"слово"})"},
  };
}

// Builds a context with one 640x480 window labelled "main"; the Bridge test checks these values
// again.
shell::Context test_context(std::map<std::string, std::string> files) {
  shell::Context context;
  context.product_name = "ShellTest";
  context.identifier = "com.tralk.shelltest";
  context.windows.push_back(
      {.label = "main", .url = "index.html", .title = kTitle, .width = 640, .height = 480});
  // Shared with the getter below, which outlives this function and may be copied along with the
  // context.
  auto table = std::make_shared<std::map<std::string, std::string>>(std::move(files));
  context.assets.get = [table](std::string_view key) -> std::optional<std::string> {
    auto it = table->find(std::string(key));
    if (it == table->end()) return std::nullopt;
    return it->second;
  };
  // Without these grants the shell would reject both event commands before looking at their
  // arguments.
  context.grants = {{"plugin:event|listen", "main", true}, {"plugin:event|unlisten", "main", true}};
  return context;
}

// Data directories of the webview in a fresh temporary folder, never in the user's home.
std::string use_temp_home() {
  // mkdtemp writes the chosen name over the X characters, so this must be a writable array and not
  // a pointer to a literal.
  char pattern[] = "/tmp/shell-window-test-XXXXXX";
  std::string dir = mkdtemp(pattern);
  // GLib remembers these directories after the first lookup, so they must be set before the shell
  // starts in this process.
  setenv("XDG_DATA_HOME", (dir + "/data").c_str(), 1);
  setenv("XDG_CACHE_HOME", (dir + "/cache").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (dir + "/config").c_str(), 1);
  setenv("HOME", dir.c_str(), 1);
  return dir;
}

// A stuck window must not hang the suite.
void start_watchdog(int seconds) {
  // Detached, so a test that ends in time does not wait for it; the thread ends with the process.
  // _exit works even while the main thread is stuck in the event loop.
  std::thread([seconds] {
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    std::fprintf(stderr, "window test timed out after %d s\n", seconds);
    _exit(3);
  }).detach();
}

// Called from invoke handlers on the main thread, so the wait happens elsewhere. The delay lets
// the loop send the reply to "report" before the window goes.
void close_soon() {
  std::thread([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    brantover::x11::close_window(kTitle);
  }).detach();
}

// Takes the responder by value, so the coroutine holds a copy while it sleeps. Without one the
// invoke would be rejected as unanswered as soon as the handler returned.
async::Task<void> answer_later(shell::Responder responder) {
  co_await async::sleep_for(std::chrono::milliseconds(50));
  responder.resolve(R"("late")");
}

// Collects each outcome in `r` and sends it back in one "report", so that the checks run in C++
// after the window has closed. settle() turns a rejection into a value, so one failed invoke does
// not end the script. The wait for 300 ticks gives up after 20 seconds and reports what has
// arrived.
const char* const kBridgePage = R"JS(
const ipc = window.__BRANTOVER_IPC__;
const r = {};
async function settle(p) { try { return { ok: true, value: await p }; } catch (e) { return { ok: false, error: e }; } }
function sleep(ms) { return new Promise(res => setTimeout(res, ms)); }
async function main() {
  r.echo = await settle(ipc.invoke("echo", { value: { n: 1.5, s: "тест", list: [1, null, true] } }));
  r.noArgs = await settle(ipc.invoke("echo"));
  r.fail = await settle(ipc.invoke("fail", {}));
  r.unknown = await settle(ipc.invoke("nope", {}));
  r.plugin = await settle(ipc.invoke("plugin:fs|read_text_file", { path: "/etc/passwd" }));
  r.late = await settle(ipc.invoke("late", {}));
  r.dropped = await settle(ipc.invoke("drop", {}));
  r.badReply = await settle(ipc.invoke("bad_reply", {}));
  const miss = await fetch("/missing.js");
  r.missStatus = miss.status;
  const data = await fetch("/assets/data.json");
  r.dataType = data.headers.get("content-type");
  r.data = await data.json();
  r.frozen = (() => { try { window.__BRANTOVER_IPC__ = null; } catch (e) {} return window.__BRANTOVER_IPC__ === ipc; })();

  const got = [];
  let done;
  const all = new Promise(res => { done = res; });
  const handler = ipc.transformCallback(e => { got.push(e); if (got.length === 300) done(); });
  const eventId = await ipc.invoke("plugin:event|listen", { event: "tick", target: { kind: "Any" }, handler });
  r.eventId = eventId;
  await ipc.invoke("start_ticks", { count: 300 });
  await Promise.race([all, sleep(20000)]);
  r.ticks = got.map(e => e.payload);
  r.tickShape = got.length ? { event: got[0].event, id: got[0].id } : null;

  ipc.unregisterListener("tick", eventId);
  r.unlisten = await settle(ipc.invoke("plugin:event|unlisten", { event: "tick", eventId }));
  await ipc.invoke("emit_now", { count: 5 });
  await sleep(300);
  r.afterUnlisten = got.length;
  r.badListen = await settle(ipc.invoke("plugin:event|listen", { event: "bad name<>", handler: 1 }));
  await ipc.invoke("report", { results: r });
}
main().catch(e => ipc.invoke("report", { results: { crashed: String(e) } }));
)JS";

}  // namespace

// Drives the bridge from both ends: the page invokes commands, the handler below answers each in a
// different way, and the report is compared after run() returns.
TEST(Window, Bridge) {
  use_temp_home();
  start_watchdog(120);
  json results;
  std::atomic<int> destroyed{0}, setups{0};
  std::optional<brantover::x11::WindowInfo> shown;
  // Started before run(), which blocks this thread. It writes `shown`, which may be read only
  // after the join.
  std::thread probe([&] { shown = brantover::x11::wait_for_window(kTitle, 60000); });

  shell::Builder builder;
  // Registered under std::string, the type by which the set-up hook looks it up.
  builder.manage(std::string("managed"));
  builder.setup([&](shell::AppHandle& app) {
    ++setups;
    EXPECT_EQ(app.state<std::string>(), "managed");
  });
  builder.invoke_handler([&](shell::Invoke invoke) -> bool {
    const std::string& cmd = invoke.command;
    if (cmd == "echo") {
      // A missing "value" gives null, which is what the call without arguments expects. dump()
      // makes the JSON text that resolve() needs.
      invoke.responder.resolve(invoke.args.value("value", json(nullptr)).dump());
    } else if (cmd == "fail") {
      invoke.responder.reject("сбой: broken");
    } else if (cmd == "late") {
      // The handler returns at once and the answer follows about 50 ms later from the runtime.
      invoke.app.runtime().spawn(answer_later(invoke.responder));
    } else if (cmd == "bad_reply") {
      // Gives the envelope {"ok":true,"body":{not json}, which the page cannot parse; its promise
      // must settle with an error all the same.
      invoke.responder.resolve("{not json");
    } else if (cmd == "drop") {
      // answered by nobody: the bridge must still settle the page's promise
    } else if (cmd == "start_ticks") {
      int count = invoke.args["count"];
      // One thread raises all the events, so their order is defined and must survive the queue.
      // The copied handle keeps the core alive for as long as the thread runs.
      std::thread([app = invoke.app, count] {
        for (int i = 0; i < count; ++i) app.emit("tick", i);
      }).detach();
      invoke.responder.resolve("null");
    } else if (cmd == "emit_now") {
      // Emitted on the main thread after the page has unlistened. The payload -1 would stand out
      // among the ticks if one were still delivered.
      for (int i = 0; i < invoke.args["count"].get<int>(); ++i) invoke.app.emit("tick", -1);
      invoke.responder.resolve("null");
    } else if (cmd == "report") {
      // Handlers run on the thread that called run(), so `results` needs no lock.
      results = invoke.args["results"];
      invoke.responder.resolve("null");
      close_soon();
    } else {
      // Makes the shell itself reject the command, with an error that contains its name.
      return false;
    }
    return true;
  });
  builder.on_window_event([&](const shell::Window& window, const shell::WindowEvent& event) {
    EXPECT_EQ(window.label, "main");
    if (event.kind == shell::WindowEventKind::Destroyed) ++destroyed;
  });

  auto run = builder.run(test_context(page_files(kBridgePage)));
  // Must come before any assertion that can return early, since destroying a joinable thread ends
  // the program.
  probe.join();
  ASSERT_TRUE(run.ok) << run.error;
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(setups.load(), 1);
  // The window is destroyed once, even though the close request comes from outside.
  EXPECT_EQ(destroyed.load(), 1);
  ASSERT_TRUE(shown.has_value());
  EXPECT_EQ(shown->width, 640);
  EXPECT_EQ(shown->height, 480);

  ASSERT_FALSE(results.contains("crashed")) << results.dump();
  EXPECT_EQ(results["echo"], json::parse(R"({"ok":true,"value":{"n":1.5,"s":"тест","list":[1,null,true]}})"));
  EXPECT_EQ(results["noArgs"], json::parse(R"({"ok":true,"value":null})"));
  EXPECT_EQ(results["fail"], json::parse(R"({"ok":false,"error":"сбой: broken"})"));
  EXPECT_EQ(results["unknown"]["ok"], false);
  EXPECT_NE(results["unknown"]["error"].get<std::string>().find("nope"), std::string::npos);
  // Commands starting with "plugin:" do not reach the handler, apart from which only the two event
  // commands exist.
  EXPECT_EQ(results["plugin"]["ok"], false);
  EXPECT_EQ(results["late"], json::parse(R"({"ok":true,"value":"late"})"));
  EXPECT_EQ(results["dropped"]["ok"], false);
  EXPECT_EQ(results["badReply"]["ok"], false);  // settles instead of hanging
  EXPECT_EQ(results["missStatus"], 404);
  EXPECT_EQ(results["dataType"], "application/json");
  EXPECT_EQ(results["data"]["word"], "слово");
  EXPECT_EQ(results["frozen"], true);

  // Builds 0 to 299; comparing whole arrays catches lost, repeated and reordered events at once.
  json expected = json::array();
  for (int i = 0; i < 300; ++i) expected.push_back(i);
  EXPECT_EQ(results["ticks"], expected);  // every event, in the order raised
  EXPECT_EQ(results["tickShape"]["event"], "tick");
  // The event carries the id that the listen command returned.
  EXPECT_EQ(results["tickShape"]["id"], results["eventId"]);
  EXPECT_EQ(results["unlisten"]["ok"], true);
  // Still 300 after five more events, so none of them reached the removed listener.
  EXPECT_EQ(results["afterUnlisten"], 300);
  EXPECT_EQ(results["badListen"]["ok"], false);
}

namespace {

// Tries to leave the application's page in several ways and notes where it ends up. The
// sessionStorage mark shows up a page that was loaded a second time: it reports only
// `reloadedAway`, and the checks on the missing fields then fail.
const char* const kSafeFormsPage = R"JS(
const ipc = window.__BRANTOVER_IPC__;
function sleep(ms) { return new Promise(res => setTimeout(res, ms)); }
async function main() {
  const r = {};
  if (sessionStorage.getItem("visited")) {
    await ipc.invoke("report", { results: { reloadedAway: true } });
    return;
  }
  sessionStorage.setItem("visited", "1");
  location.href = "file:///etc/hostname";
  await sleep(500);
  r.afterFile = location.href;
  location.href = "https://example.invalid/";
  await sleep(500);
  r.afterRemote = location.href;
  r.popup = window.open("https://example.invalid/") === null;
  const frame = document.createElement("iframe");
  frame.src = "data:text/html,<p>x</p>";
  document.body.appendChild(frame);
  await sleep(500);
  r.frameBlank = (() => { try { return frame.contentWindow.location.href; } catch (e) { return "cross-origin"; } })();
  await ipc.invoke("report", { results: r });
}
main().catch(e => ipc.invoke("report", { results: { crashed: String(e) } }));
)JS";

}  // namespace

// Checks the navigation policy with a page that tries a file, a remote site, a popup and a data:
// frame.
TEST(Window, SafeForms) {
  use_temp_home();
  start_watchdog(120);
  json results;
  shell::Builder builder;
  builder.invoke_handler([&](shell::Invoke invoke) -> bool {
    if (invoke.command != "report") return false;
    results = invoke.args["results"];
    invoke.responder.resolve("null");
    close_soon();
    return true;
  });
  auto run = builder.run(test_context(page_files(kSafeFormsPage)));
  ASSERT_TRUE(run.ok) << run.error;
  ASSERT_FALSE(results.contains("crashed")) << results.dump();
  // Half a second after each attempt the address must still be the start page.
  EXPECT_EQ(results["afterFile"], "app://localhost/index.html");
  EXPECT_EQ(results["afterRemote"], "app://localhost/index.html");
  EXPECT_EQ(results["popup"], true);
  // Either a blank frame or a cross-origin error is accepted; only the data: page itself must not
  // be there.
  EXPECT_NE(results["frameBlank"], "data:text/html,<p>x</p>");
}

namespace {

// The same page serves both phases and only "write" stores the value. The report waits a second
// after that, so the window does not close right after the write.
const char* const kStoragePage = R"JS(
const ipc = window.__BRANTOVER_IPC__;
async function main() {
  const phase = await ipc.invoke("phase", {});
  if (phase === "write") localStorage.setItem("brantover_probe", "сохранено");
  await new Promise(res => setTimeout(res, 1000));
  await ipc.invoke("report", { results: { value: localStorage.getItem("brantover_probe") } });
}
main().catch(e => ipc.invoke("report", { results: { crashed: String(e) } }));
)JS";

}  // namespace

// One run of the storage page; started twice by LocalStorageSurvivesRestart.
TEST(Window, StorageChild) {
  // The variable is set by the parent test only, so a plain run of the whole suite skips this
  // case.
  const char* phase = std::getenv("SHELL_TEST_STORAGE_PHASE");
  if (phase == nullptr) GTEST_SKIP() << "run by LocalStorageSurvivesRestart";
  start_watchdog(90);
  json results;
  shell::Builder builder;
  builder.invoke_handler([&](shell::Invoke invoke) -> bool {
    if (invoke.command == "phase") {
      // dump() adds the quotes: the phase write is sent as "write", a JSON string.
      invoke.responder.resolve(json(phase).dump());
      return true;
    }
    if (invoke.command != "report") return false;
    results = invoke.args["results"];
    invoke.responder.resolve("null");
    close_soon();
    return true;
  });
  auto run = builder.run(test_context(page_files(kStoragePage)));
  ASSERT_TRUE(run.ok) << run.error;
  // Both phases expect the value. In "read" the page has not stored anything, so it can only come
  // from the earlier process.
  EXPECT_EQ(results["value"], "сохранено") << phase << ": " << results.dump();
  // Leaves early only on success; with a failure the test returns normally, so that the process
  // exits with a nonzero status and the parent notices.
  if (std::string(phase) == "write" && !::testing::Test::HasFailure()) {
    // The program leaves with _exit once its window is gone; the data must not depend on an
    // orderly shutdown of this process.
    std::fflush(stdout);
    _exit(0);
  }
}

TEST(Window, LocalStorageSurvivesRestart) {
  // The children inherit these directories through the environment, so both use the same storage.
  std::string home = use_temp_home();
  // Each phase starts this same test binary again, giving it a fresh process with no state left in
  // memory.
  std::string self = std::filesystem::read_symlink("/proc/self/exe");
  // The order matters: "read" has nothing to find until "write" has finished, and std::system
  // waits for each child.
  for (const char* phase : {"write", "read"}) {
    setenv("SHELL_TEST_STORAGE_PHASE", phase, 1);
    // The quotes keep a path with spaces in one piece; the filter limits the child to the one
    // case.
    std::string command = "'" + self + "' --gtest_filter=Window.StorageChild";
    // Failed checks, a crash and the watchdog's status 3 all give a nonzero result here.
    EXPECT_EQ(std::system(command.c_str()), 0) << phase;
  }
  unsetenv("SHELL_TEST_STORAGE_PHASE");
  // The last part is the identifier from test_context, so this also confirms where the shell puts
  // its data.
  EXPECT_TRUE(std::filesystem::exists(home + "/data/com.tralk.shelltest"));
}
