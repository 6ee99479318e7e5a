// Pieces shared by the node's tasks.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "tovanka/store.hpp"

namespace tovanka::detail {

// One line on standard error, written whole, whatever the log filter says.
void stderr_line(std::string_view line);

// Stores a saved document under "full_state"; a failure is reported on standard error and
// otherwise dropped (the document stays in memory, the store keeps its previous value).
void store_full_state(const StoreHandle& store, std::span<const std::uint8_t> bytes);

}  // namespace tovanka::detail
