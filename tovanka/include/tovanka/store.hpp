// The node's view of its embedded key-value store: the default tree of one open database,
// holding "node_id" (the node id as UTF-8 text) and "full_state" (the last saved document).
//
// The node reaches the store only through this interface, so the engine behind it can be
// plugged in by the program (see StoreOpener) without touching the node. A node without a store
// runs as before but keeps nothing.
//
// Thread safety: implementations must be safe for concurrent use from any threads.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tovanka/result.hpp"

namespace tovanka {

inline constexpr std::string_view kStoreKeyNodeId = "node_id";
inline constexpr std::string_view kStoreKeyFullState = "full_state";

class Store {
public:
    virtual ~Store() = default;

    // The value under `key`, nothing when absent, or the store's error. Changes nothing.
    virtual Result<std::optional<std::vector<std::uint8_t>>> get(std::string_view key) = 0;
    // Stores `value` under `key`, replacing any previous value; returns once the store has
    // taken it (it reaches the disk with the store's own flushing). Errors come back as values.
    virtual Result<void> insert(std::string_view key, std::span<const std::uint8_t> value) = 0;
    // Writes out everything taken so far (used once, on the way out).
    virtual Result<void> flush() = 0;
};

// A shared handle: the database stays open while any handle lives.
using StoreHandle = std::shared_ptr<Store>;

// Opens the store in a directory (created when missing); the error's text is the store's own,
// e.g. the lock error when another running copy holds the directory.
using StoreOpener = std::function<Result<StoreHandle>(const std::string& directory)>;

}  // namespace tovanka
