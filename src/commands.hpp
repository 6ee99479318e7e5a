// The command bridge's back-end side: the eight commands the web interface invokes, matched by
// exact name. `calc_intercept` is answered inside the dispatcher; every other command runs as a
// detached task on the given runtime and answers when its node operation is done.
//
// Replies are JSON texts; errors are plain texts (the bridge carries them as JSON strings).
// Commands write nothing to the log.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "brantover/async.hpp"
#include "tovanka/records.hpp"
#include "tovanka/result.hpp"

namespace brantover::app {

// What the commands need of the running node. Implementations lock the node's document where
// the document is involved and know nothing of the bridge. Safe for concurrent use.
class CommandBackend {
 public:
  virtual ~CommandBackend() = default;
  virtual std::string node_id() = 0;  // no lock, cannot fail
  virtual std::string hw_id() = 0;    // read anew each time, no lock, cannot fail
  virtual async::Task<tovanka::Result<std::vector<tovanka::Target>>> fetch_targets() = 0;
  virtual async::Task<tovanka::Result<void>> publish_target(tovanka::Target target) = 0;
  virtual async::Task<tovanka::Result<void>> publish_operator(std::string op) = 0;
  // Only the entries seen in the last five minutes (never the offline ones).
  virtual async::Task<tovanka::Result<std::map<std::string, tovanka::NodeEntry>>>
  fetch_live_nodes() = 0;
  virtual async::Task<nlohmann::json> fetch_sync_state() = 0;
};

// Answers one invoke, once. Either function may be called from any thread.
struct Reply {
  std::function<void(std::string body_json)> resolve;
  std::function<void(std::string error_text)> reject;
};

// Dispatches one invoke. Returns false, without answering, for a name that is not one of the
// eight commands (compared exactly, case-sensitive). Never blocks.
bool dispatch_command(const std::string& command, const nlohmann::json& args, Reply reply,
                      std::shared_ptr<CommandBackend> backend, async::Runtime& runtime);

// Reads the "target" argument of `update_target`: the record form of a Target, every number
// finite after reading (a value beyond a 32-bit field's range would be written back as null and
// the record could never be read again). The error names the key and the command.
tovanka::Result<tovanka::Target> read_target_argument(const nlohmann::json& args);

}  // namespace brantover::app
