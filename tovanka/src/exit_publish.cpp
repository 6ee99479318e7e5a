#include "node_internal.hpp"
#include "tovanka/node_tasks.hpp"

namespace tovanka {

using brantover::async::Task;

Task<Result<void>> publish_offline(std::shared_ptr<NodeState> node) {
    Result<void> outcome;
    bool published = false;
    {
        auto guard = co_await node->doc->mutex.lock();
        auto bytes = mark_node_offline(node->doc->doc, node->node_id);
        if (!bytes) {
            outcome = bytes.error();
        } else if (!bytes->empty()) {
            if (auto put = node->session->put(kPatchKey, *bytes); !put) {
                outcome = Error{put.error().message};
            } else {
                published = true;
            }
        }
    }
    // The process ends right after this: give the transport a bounded moment to get the mark
    // onto the wire, and the store the chance to write out what it holds.
    if (published) (void)node->session->flush(kExitDrainTimeout);
    if (node->store) {
        if (auto flushed = node->store->flush(); !flushed) {
            detail::stderr_line("[tovanka] store flush FAILED: " + flushed.error().message);
        }
    }
    co_return outcome;
}

}  // namespace tovanka
