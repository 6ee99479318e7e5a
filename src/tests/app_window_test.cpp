// The program's window wiring with a stand-in node, on a virtual display: the window "main"
// opens 1200 x 800 with the embedded front end, the page's commands reach the dispatcher, the
// node's events reach the page, and closing the window publishes the offline mark once.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <set>
#include <thread>

#include "app.hpp"
#include "x11_probe.hpp"

namespace app = brantover::app;
namespace async = brantover::async;
using nlohmann::json;
using tovanka::Result;

namespace {

struct Calls {
  std::mutex mutex;
  std::multiset<std::string> seen;
  void add(const std::string& name) {
    std::lock_guard lock(mutex);
    seen.insert(name);
  }
  std::size_t count(const std::string& name) {
    std::lock_guard lock(mutex);
    return seen.count(name);
  }
};

struct FakeBackend : app::CommandBackend {
  explicit FakeBackend(std::shared_ptr<Calls> c) : calls(std::move(c)) {}
  std::shared_ptr<Calls> calls;
  std::string node_id() override { calls->add("get_node_id"); return "test-node-1"; }
  std::string hw_id() override { calls->add("get_hw_id"); return "unknown"; }
  async::Task<Result<std::vector<tovanka::Target>>> fetch_targets() override {
    calls->add("get_targets");
    co_return std::vector<tovanka::Target>{};
  }
  async::Task<Result<void>> publish_target(tovanka::Target) override {
    calls->add("update_target");
    co_return Result<void>{};
  }
  async::Task<Result<void>> publish_operator(std::string) override {
    calls->add("update_node_info");
    co_return Result<void>{};
  }
  async::Task<Result<std::map<std::string, tovanka::NodeEntry>>> fetch_live_nodes() override {
    calls->add("get_node_registry");
    co_return std::map<std::string, tovanka::NodeEntry>{};
  }
  async::Task<json> fetch_sync_state() override {
    calls->add("get_sync_state");
    co_return json{{"nodes", json::object()}, {"targets", json::object()}};
  }
};

struct FakeNode : app::NodeLink {
  std::shared_ptr<Calls> calls = std::make_shared<Calls>();
  std::shared_ptr<FakeBackend> backend = std::make_shared<FakeBackend>(calls);
  std::atomic<int> offline{0};
  std::atomic<int> subscriptions{0};
  std::shared_ptr<tovanka::EventSink> sink;
  std::mutex sink_mutex;

  std::shared_ptr<app::CommandBackend> commands() override { return backend; }
  async::Task<void> ui_subscriptions(std::shared_ptr<tovanka::EventSink> s) override {
    ++subscriptions;
    std::lock_guard lock(sink_mutex);
    sink = std::move(s);
    co_return;
  }
  async::Task<void> publish_offline() override {
    ++offline;
    co_return;
  }
};

}  // namespace

TEST(AppWindow, OpensServesCommandsAndPublishesOfflineOnClose) {
  char pattern[] = "/tmp/app-window-test-XXXXXX";
  std::string home = mkdtemp(pattern);
  setenv("XDG_DATA_HOME", (home + "/data").c_str(), 1);
  setenv("XDG_CACHE_HOME", (home + "/cache").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (home + "/config").c_str(), 1);
  setenv("HOME", home.c_str(), 1);
  std::thread([] {
    std::this_thread::sleep_for(std::chrono::seconds(150));
    std::fprintf(stderr, "app window test timed out\n");
    _exit(3);
  }).detach();

  auto node = std::make_shared<FakeNode>();
  std::optional<brantover::x11::WindowInfo> shown;
  bool asked_for_id = false;
  std::thread driver([&] {
    shown = brantover::x11::wait_for_window("Brantover Command Center", 60000);
    // The page (the front end, or the placeholder of a build without it) asks for the node id
    // as soon as it runs: proof that it was served from the table and reached the dispatcher.
    for (int i = 0; i < 600 && !asked_for_id; ++i) {
      asked_for_id = node->calls->count("get_node_id") > 0;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    {
      std::lock_guard lock(node->sink_mutex);
      if (node->sink) {
        auto raised = node->sink->emit("sync-updated", "null");
        EXPECT_TRUE(raised.ok());
        EXPECT_FALSE(node->sink->emit("sync-updated", "{not json").ok());
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    brantover::x11::close_window("Brantover Command Center");
  });

  int code = app::run_shell(app::build_app(app::AppState{node}));
  driver.join();

  EXPECT_EQ(code, 0);
  ASSERT_TRUE(shown.has_value());
  EXPECT_EQ(shown->width, 1200);
  EXPECT_EQ(shown->height, 800);
  EXPECT_TRUE(asked_for_id);
  EXPECT_EQ(node->subscriptions.load(), 1);
  EXPECT_EQ(node->offline.load(), 1);
  EXPECT_EQ(node->calls->count("get_hw_id"), 0u);  // the front end never asks for it
}
