// Awaiting the mesh session's queues (a subscriber's samples, a query's replies) from a task
// without parking a worker thread: the queue's "something arrived" callback wakes the task,
// which then drains the queue without waiting.
//
// Thread safety: one task at a time calls `next`; the stream may be moved to another task
// between calls.
#pragma once

#include <memory>
#include <optional>
#include <utility>

#include <brantover/async.hpp>

#include "zenoh/session.hpp"

namespace tovanka {

template <class Queue, class Item>
class MeshStream {
public:
    explicit MeshStream(Queue queue)
        : queue_(std::move(queue)), signal_(std::make_shared<brantover::async::Signal>()) {
        // The callback holds its own reference: the network thread may run it late.
        queue_.set_notify([signal = signal_] { signal->notify(); });
    }
    MeshStream(MeshStream&&) = default;
    MeshStream& operator=(MeshStream&&) = default;
    ~MeshStream() {
        if (signal_) queue_.set_notify({});
    }

    // The next item in arrival order, or nothing once the queue has closed and is empty.
    brantover::async::Task<std::optional<Item>> next() {
        for (;;) {
            if (auto item = queue_.try_recv()) co_return item;
            if (queue_.closed()) co_return queue_.try_recv();  // one may have come in between
            co_await signal_->wait();
        }
    }

    Queue& queue() { return queue_; }

private:
    Queue queue_;
    std::shared_ptr<brantover::async::Signal> signal_;
};

using SampleStream = MeshStream<brantover::zenoh::Subscriber, brantover::zenoh::Sample>;
using ReplyStream = MeshStream<brantover::zenoh::ReplyChannel, brantover::zenoh::Reply>;

}  // namespace tovanka
