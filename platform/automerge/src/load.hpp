// The load pipeline: how a saved document's changes come into a document, for a load (into an
// empty document) and a merge alike. Changes this document holds already are recognised by actor
// and sequence number and are neither rebuilt nor hashed again; every change it lacks is rebuilt
// in change form from the document's rows, applied and hashed, and the saved heads must be the
// recomputed hashes of the changes nothing depends on. A large load spreads this over the load
// threads (pool.hpp):
//   - the change rows, their dependency values and the operation rows are decoded side by side,
//     and a load into an empty document inflates its value column meanwhile;
//   - the changes are rebuilt on one thread; the calling thread records each one behind it; a
//     load into an empty document builds its op set from the rows on another thread meanwhile
//     instead of applying operation by operation; the remaining threads hash the changes in turn,
//     each waiting only for the hashes of the change's dependencies;
//   - all of it is done before the call returns, whichever way it ends.
// The calling thread must hold the document for the whole call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "document_impl.hpp"

namespace automerge {

// Takes the changes of the saved document `bytes` that `doc` lacks into it; returns how many.
// On error `doc` is as it was, or, when it held no changes, empty again with its own actor.
// `verify_heads` false skips the check of the saved heads (for fuzzing only).
Result<std::size_t> merge_saved_into(Document::Impl& doc, std::span<const std::uint8_t> bytes,
                                     bool verify_heads = true);

}  // namespace automerge
