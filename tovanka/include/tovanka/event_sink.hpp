// Where the node raises its events for the user interface ("sync-updated",
// "telemetry-update"). The window shell implements it by emitting the event to every window and
// listener; the headless test harness writes them as JSON lines.
//
// Thread safety: `emit` may be called from several tasks and threads at once.
#pragma once

#include <string_view>

#include "tovanka/result.hpp"

namespace tovanka {

class EventSink {
public:
    virtual ~EventSink() = default;
    // Raises `event` with `payload_json` (one JSON text, "null" for none). A failure is returned;
    // the node drops it.
    virtual Result<void> emit(std::string_view event, std::string_view payload_json) = 0;
};

}  // namespace tovanka
