// What the window wiring and the commands need of the running mesh node. The program's
// implementation wraps the node runtime's state (node_link_tovanka.cpp); tests put a fake in.
//
// Thread safety: every member may be called from any thread and any runtime.
#pragma once

#include <memory>

#include "brantover/async.hpp"
#include "commands.hpp"
#include "tovanka/event_sink.hpp"

namespace brantover::app {

class NodeLink {
 public:
  virtual ~NodeLink() = default;
  // The node's operations as the commands call them.
  virtual std::shared_ptr<CommandBackend> commands() = 0;
  // Declares the UI-side subscriptions ("sync-updated", "telemetry-update") and starts their
  // tasks on the calling task's runtime, raising events through `sink`; finishes once both are
  // set up (or have failed, which is reported on standard error).
  virtual async::Task<void> ui_subscriptions(std::shared_ptr<tovanka::EventSink> sink) = 0;
  // Marks this node offline and publishes that once; the outcome is not reported.
  virtual async::Task<void> publish_offline() = 0;
};

// The window shell's managed state: one reference to the running node. Lives until the
// process ends.
struct AppState {
  std::shared_ptr<NodeLink> node;
};

}  // namespace brantover::app
