// Entry points for the fuzz targets only.
#pragma once

#include "automerge/document.hpp"

namespace automerge {

// `Document::merge_saved` without the check of the saved heads, so that mutated inputs reach the
// code that applies operations instead of stopping at the first hash mismatch.
Result<std::size_t> merge_unverified_for_fuzzing(Document& doc, std::span<const std::uint8_t> bytes);

}  // namespace automerge
