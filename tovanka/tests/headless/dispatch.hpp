// The harness's view of the node, served either by the application's back end (its command
// dispatcher, node link and store opener) or, in a build without it, by the node operations
// directly.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include <brantover/async.hpp>

#include "tovanka/event_sink.hpp"
#include "tovanka/node_state.hpp"
#include "tovanka/result.hpp"
#include "tovanka/store.hpp"

namespace headless {

// How this build opens the node's store (the program's own opener when the back end is built).
tovanka::StoreOpener store_opener();

class Node {
public:
    Node(std::shared_ptr<tovanka::NodeState> node, brantover::async::Runtime& shell);
    ~Node();

    // Starts one command; `done` gets the reply's JSON text or the error text, once, from any
    // thread. False (and `done` is not called) for a name that is not a command.
    bool dispatch(const std::string& cmd, const nlohmann::json& args,
                  std::function<void(tovanka::Result<std::string>)> done);
    brantover::async::Task<void> ui_subscriptions(std::shared_ptr<tovanka::EventSink> sink);
    brantover::async::Task<void> publish_offline();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace headless
