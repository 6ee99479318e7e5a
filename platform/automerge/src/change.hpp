// Changes and their operations in change form, and the bytes whose hash names a change. The
// encoding reproduces the reference encoder's bytes exactly: a change's hash is taken over them,
// so any difference renames the change and breaks every document that depends on it. Safe from
// any thread (the encoders' buffers are kept per thread).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "automerge/document.hpp"

namespace automerge {

// Packs an op id for hashing: counters are at most 32 bits, actor indexes at most 20.
inline std::uint64_t pack(std::uint64_t ctr, std::uint32_t actor) { return (ctr << 20) | actor; }

// Orders op ids by actor, then counter: a table sorted so holds each actor's operations in the
// order its changes made them.
inline std::uint64_t by_actor_key(std::uint64_t ctr, std::uint32_t actor) { return (std::uint64_t(actor) << 40) | ctr; }

// An operation id: its counter and the index of its actor. Counter 0 names the root object,
// or the head of a list.
struct OpRef {
    std::uint64_t ctr = 0;
    std::uint32_t actor = 0;
    friend bool operator==(const OpRef&, const OpRef&) = default;
    std::uint64_t packed() const { return pack(ctr, actor); }
};

// An operation's successors or predecessors. Nearly every operation has none or one (the write
// that replaced it, the write it replaces), so one is held inline and only longer lists go to
// the heap.
class RefList {
public:
    const OpRef* begin() const { return more_.empty() ? &one_ : more_.data(); }
    const OpRef* end() const { return begin() + size(); }
    OpRef* begin() { return more_.empty() ? &one_ : more_.data(); }
    OpRef* end() { return begin() + size(); }
    void clear() { n_ = 0; more_.clear(); }
    std::size_t size() const { return more_.empty() ? n_ : more_.size(); }
    bool empty() const { return size() == 0; }
    void push_back(OpRef r) {
        if (more_.empty() && n_ == 0) { one_ = r; n_ = 1; return; }
        if (more_.empty()) more_.push_back(one_);
        more_.push_back(r);
    }
    // Removes one entry equal to `r`; false when there is none.
    bool erase(OpRef r) {
        if (more_.empty()) {
            if (n_ == 1 && one_ == r) { n_ = 0; return true; }
            return false;
        }
        auto it = std::find(more_.begin(), more_.end(), r);
        if (it == more_.end()) return false;
        more_.erase(it);
        if (more_.size() == 1) { one_ = more_[0]; n_ = 1; more_.clear(); }
        return true;
    }

private:
    OpRef one_;
    std::uint32_t n_ = 0;
    std::vector<OpRef> more_;  // all entries once there are two or more
};

// A change as a document keeps it.
struct ChangeMeta {
    std::uint32_t actor = 0;
    std::uint64_t seq = 0;
    std::uint64_t start_op = 0;
    std::uint64_t max_op = 0;
    std::int64_t time = 0;
    std::optional<std::string> message;
    std::vector<std::uint32_t> deps;  // indexes of earlier changes, in the order of their hashes
    std::string extra;
    ChangeHash hash{};
};

// An operation in change form, as it is hashed and applied.
struct ChangeOp {
    OpRef obj;            // ctr 0: root
    bool prop_key = true;
    std::string_view prop;
    OpRef elem;
    bool insert = false;
    std::uint64_t action = 0;
    std::uint64_t meta = 0;
    std::string_view raw;
    RefList pred;
    bool expand = false;
    std::optional<std::string_view> mark_name;
};

// What a change chunk holds besides its dependencies and operations.
struct ChangeFields {
    std::uint32_t actor = 0;
    std::uint64_t seq = 0, start_op = 0;
    std::int64_t time = 0;
    std::optional<std::string_view> message;
    std::string_view extra;
};

// Encodes everything of a change chunk that follows its dependencies into `out`. `actor_bytes`
// maps document actor indexes to ids; `rank` orders them by bytes.
void encode_change_tail(const ChangeFields& ch, const ChangeOp* ops, std::size_t nops,
                        const std::vector<std::string>& actor_bytes, const std::vector<std::uint32_t>& rank,
                        Bytes& out);

// The hash of a change chunk: its type and length, then its dependencies (in hash order, as the
// format lists them) and the rest of it as `encode_change_tail` wrote it.
ChangeHash hash_change(const ChangeHash* deps, std::size_t ndeps, const Bytes& tail);

// The hash of a change as `encode_change_tail` and `hash_change` give it. `deps` are in hash order.
ChangeHash encode_change(const ChangeMeta& ch, const std::vector<ChangeHash>& deps, const std::vector<ChangeOp>& ops,
                         const std::vector<std::string>& actor_bytes, const std::vector<std::uint32_t>& rank);

}  // namespace automerge
