#include <string>

#include "node_internal.hpp"
#include "tovanka/node_tasks.hpp"

namespace tovanka {

using brantover::async::Task;

Task<void> merge_loop(SampleStream patches, std::shared_ptr<SharedDocument> doc, StoreHandle store,
                      std::shared_ptr<MergeProgress> progress) {
    while (auto sample = co_await patches.next()) {
        const auto digest = MergeProgress::digest(sample->payload);
        {
            auto guard = co_await doc->mutex.lock();
            auto merged = merge_bytes(doc->doc, sample->payload);
            if (!merged) {
                detail::stderr_line("[tovanka] merge FAILED: " + merged.error().message);
            } else {
                detail::stderr_line("[tovanka] merge OK, " + std::to_string(sample->payload.size()) + " bytes");
                if (store) detail::store_full_state(store, save_document(doc->doc));
            }
        }
        progress->record(digest);
    }
    progress->end();
    detail::stderr_line("[tovanka] merge loop ended");
}

Task<Result<void>> start_merge_loop(std::shared_ptr<NodeState> node) {
    auto subscriber = node->session->declare_subscriber(kPatchKey);
    if (!subscriber) co_return Error{subscriber.error().message};
    brantover::async::spawn(co_await asio::this_coro::executor,
                            merge_loop(SampleStream(std::move(subscriber).value()), node->doc, node->store,
                                       node->merged));
    co_return Result<void>{};
}

}  // namespace tovanka
