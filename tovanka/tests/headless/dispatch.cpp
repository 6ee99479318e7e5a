#include "dispatch.hpp"

#include "tovanka/node_ops.hpp"
#include "tovanka/records.hpp"

namespace headless {

using brantover::async::Task;
using tovanka::Error;
using tovanka::Result;

namespace {

std::string json_string(const std::string& text) {
    std::string out;
    tovanka::append_json_string(out, text);
    return out;
}

Error argument_error(const std::string& cmd, const std::string& key, const std::string& why) {
    return Error{"invalid args `" + key + "` for command `" + cmd + "`: " + why};
}

}  // namespace

Task<Result<std::string>> dispatch(std::shared_ptr<tovanka::NodeState> node, std::string cmd, nlohmann::json args) {
    if (cmd == "get_hw_id") co_return json_string(tovanka::node_hw_id(*node));
    if (cmd == "get_node_id") co_return json_string(tovanka::current_node_id(*node));
    if (cmd == "get_targets") {
        auto targets = co_await tovanka::fetch_targets(node);
        if (!targets) co_return targets.error();
        std::string out = "[";
        for (std::size_t i = 0; i < targets->size(); ++i) {
            if (i) out += ",";
            out += tovanka::serialize_target((*targets)[i]);
        }
        co_return out + "]";
    }
    if (cmd == "update_target") {
        if (!args.is_object() || !args.contains("target")) co_return argument_error(cmd, "target", "missing field `target`");
        auto target = tovanka::deserialize_target(args["target"]);
        if (!target) co_return argument_error(cmd, "target", target.error().message);
        auto published = co_await tovanka::publish_target(node, std::move(target).value());
        if (!published) co_return published.error();
        co_return std::string("null");
    }
    if (cmd == "get_sync_state") {
        auto state = co_await tovanka::fetch_sync_state(node);
        co_return state.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }
    if (cmd == "update_node_info") {
        if (!args.is_object() || !args.contains("operator")) co_return argument_error(cmd, "operator", "missing field `operator`");
        if (!args["operator"].is_string()) co_return argument_error(cmd, "operator", "expected a string");
        auto published = co_await tovanka::publish_operator(node, args["operator"].get<std::string>());
        if (!published) co_return published.error();
        co_return std::string("null");
    }
    if (cmd == "get_node_registry") {
        auto nodes = co_await tovanka::fetch_live_nodes(node);
        if (!nodes) co_return nodes.error();
        std::string out = "{";
        bool first = true;
        for (const auto& [id, entry] : *nodes) {
            if (!first) out += ",";
            first = false;
            out += json_string(id) + ":" + tovanka::serialize_node_entry(entry);
        }
        co_return out + "}";
    }
    co_return Error{"unknown command " + cmd};
}

tovanka::StoreOpener store_opener() { return {}; }

}  // namespace headless
