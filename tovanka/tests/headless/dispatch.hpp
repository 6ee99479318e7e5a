// The command set of the interface, served from the node operations. Replies are JSON texts.
#pragma once

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include <brantover/async.hpp>

#include "tovanka/node_state.hpp"
#include "tovanka/result.hpp"
#include "tovanka/store.hpp"

namespace headless {

// Runs one command; the reply's JSON text or an error text.
brantover::async::Task<tovanka::Result<std::string>> dispatch(std::shared_ptr<tovanka::NodeState> node,
                                                              std::string cmd, nlohmann::json args);

// How this build opens its store; empty while there is no store engine to open.
tovanka::StoreOpener store_opener();

}  // namespace headless
