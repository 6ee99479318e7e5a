#include "automerge/document.hpp"

#include <openssl/evp.h>
#include <openssl/sha.h>
#include <openssl/rand.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <map>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "codec.hpp"
#include "fuzz_hooks.hpp"

namespace automerge {

using namespace codec;

void result_misuse() {
    std::fputs("automerge: wrong side of a result read\n", stderr);
    std::abort();
}

const Error& Result<void>::error() const& {
    if (!error_) result_misuse();
    return *error_;
}

namespace {

constexpr std::uint8_t magic[4] = {0x85, 0x6f, 0x4a, 0x83};
constexpr std::size_t deflate_min_size = 256;
// Every write saves the whole document, so compression speed matters as much as size here;
// the filtered strategy keeps our output below the reference encoder's on record texts.
constexpr int deflate_level = 6;
// Peers are untrusted: a document may not inflate past this, nor claim more rows than its
// decoded bytes could plausibly describe.
constexpr std::size_t max_inflated_bytes = 64u << 20;
constexpr std::size_t max_rows = 4u << 20;
constexpr std::uint64_t max_counter = 0xffffffffu;
constexpr std::size_t max_actors = 1u << 20;
// Dependencies a document may list in all, per row it may have.
constexpr std::size_t max_deps_per_row_cap = 4;
// Below these sizes a load or merge runs on the calling thread alone: threads would cost more
// than they save.
constexpr std::size_t parallel_min_bytes = 8u << 10;  // decoded change and operation columns
constexpr std::size_t parallel_min_changes = 2048;     // changes to hash and apply

enum Action : std::uint64_t {
    make_map = 0, set = 1, make_list = 2, del = 3, make_text = 4, inc = 5, make_table = 6, mark = 7
};

bool is_make(std::uint64_t a) { return a == make_map || a == make_list || a == make_text || a == make_table; }

// The type of the object a make action makes.
ObjType made_type(std::uint64_t a) {
    return a == make_map ? ObjType::map : a == make_table ? ObjType::table : a == make_list ? ObjType::list : ObjType::text;
}

// Value type codes of the metadata column.
enum VType : std::uint8_t {
    v_null = 0, v_false = 1, v_true = 2, v_uint = 3, v_int = 4, v_f64 = 5, v_str = 6, v_bytes = 7,
    v_counter = 8, v_timestamp = 9
};

// Column specifications (id << 4 | type); bit 3 marks a DEFLATE-compressed column.
enum Col : std::uint32_t {
    c_obj_actor = 0x01, c_obj_ctr = 0x02, c_key_actor = 0x11, c_key_ctr = 0x13, c_key_str = 0x15,
    c_id_actor = 0x21, c_id_ctr = 0x23, c_insert = 0x34, c_action = 0x42, c_val_meta = 0x56,
    c_val_raw = 0x57, c_pred_num = 0x70, c_pred_actor = 0x71, c_pred_ctr = 0x73, c_succ_num = 0x80,
    c_succ_actor = 0x81, c_succ_ctr = 0x83, c_expand = 0x94, c_mark_name = 0xa5,
    // change columns of a document
    c_ch_actor = 0x01, c_ch_seq = 0x03, c_ch_max_op = 0x13, c_ch_time = 0x23, c_ch_message = 0x35,
    c_ch_deps_num = 0x40, c_ch_deps_index = 0x43, c_ch_extra_meta = 0x56, c_ch_extra_raw = 0x57,
};

Error err(std::string m) { return Error{std::move(m)}; }

// One hash over several pieces, as if they were joined. A load hashes every change: the one-shot
// call looks the digest up by name each time, which costs more than hashing a small change, so
// the digest and a context are kept per thread.
ChangeHash sha256_parts(const std::pair<const void*, std::size_t>* parts, std::size_t n) {
    struct Hasher {
        EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        ~Hasher() { EVP_MD_CTX_free(ctx); EVP_MD_free(md); }
    };
    static thread_local Hasher hs;
    ChangeHash h{};
    unsigned int len = 0;
    bool ok = hs.md && hs.ctx && EVP_DigestInit_ex(hs.ctx, hs.md, nullptr) == 1;
    for (std::size_t i = 0; ok && i < n; ++i) ok = EVP_DigestUpdate(hs.ctx, parts[i].first, parts[i].second) == 1;
    if (ok && EVP_DigestFinal_ex(hs.ctx, h.data(), &len) == 1 && len == h.size()) return h;
    Bytes joined;
    for (std::size_t i = 0; i < n; ++i) put_bytes(joined, parts[i].first, parts[i].second);
    SHA256(joined.data(), joined.size(), h.data());
    return h;
}

ChangeHash sha256(const std::uint8_t* p, std::size_t n) {
    const std::pair<const void*, std::size_t> whole{p, n};
    return sha256_parts(&whole, 1);
}

// Packs an op id for hashing: counters are at most 32 bits, actor indexes at most 20.
std::uint64_t pack(std::uint64_t ctr, std::uint32_t actor) { return (ctr << 20) | actor; }

// Orders op ids by actor, then counter: a table sorted so holds each actor's operations in the
// order its changes made them.
std::uint64_t by_actor_key(std::uint64_t ctr, std::uint32_t actor) { return (std::uint64_t(actor) << 40) | ctr; }

std::uint64_t mix(std::uint64_t x) {
    x ^= x >> 30; x *= 0xbf58476d1ce4e5b9ull;
    x ^= x >> 27; x *= 0x94d049bb133111ebull;
    return x ^ (x >> 31);
}

// Operation ids (packed, never 0) to `V`, open addressing with linear probing: one flat array
// instead of a heap node per operation, which a load makes by the hundred thousand.
template <typename V>
class IdMap {
public:
    std::size_t size() const { return size_; }
    void reserve(std::size_t n) {
        if (2 * n > slots_.size()) grow(2 * n);
    }
    V* find(std::uint64_t key) {
        if (slots_.empty()) return nullptr;
        for (std::size_t i = mix(key) & mask_;; i = (i + 1) & mask_) {
            if (slots_[i].key == key) return &slots_[i].value;
            if (slots_[i].key == 0) return nullptr;
        }
    }
    bool contains(std::uint64_t key) const { return const_cast<IdMap*>(this)->find(key) != nullptr; }
    // False when `key` is there already (its value is left as it was).
    bool emplace(std::uint64_t key, const V& value) {
        if (2 * (size_ + 1) > slots_.size()) grow(2 * (size_ + 1));
        std::size_t i = mix(key) & mask_;
        for (; slots_[i].key != 0; i = (i + 1) & mask_)
            if (slots_[i].key == key) return false;
        slots_[i] = {key, value};
        ++size_;
        return true;
    }
    void erase(std::uint64_t key) {
        if (slots_.empty()) return;
        std::size_t i = mix(key) & mask_;
        for (; slots_[i].key != key; i = (i + 1) & mask_)
            if (slots_[i].key == 0) return;
        // Later entries of the same probe run move up into the hole, so no lookup stops early.
        for (std::size_t j = (i + 1) & mask_; slots_[j].key != 0; j = (j + 1) & mask_) {
            std::size_t home = mix(slots_[j].key) & mask_;
            if (((j - home) & mask_) >= ((j - i) & mask_)) {
                slots_[i] = slots_[j];
                i = j;
            }
        }
        slots_[i] = Slot{};
        --size_;
    }

private:
    struct Slot {
        std::uint64_t key = 0;
        V value{};
    };
    void grow(std::size_t want) {
        std::size_t n = 16;
        while (n < want) n *= 2;
        std::vector<Slot> old = std::move(slots_);
        slots_.assign(n, Slot{});
        mask_ = n - 1;
        size_ = 0;
        for (auto& s : old)
            if (s.key != 0) emplace(s.key, s.value);
    }
    std::vector<Slot> slots_;
    std::size_t size_ = 0, mask_ = 0;
};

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

// Value bytes of the stored operations. Bytes are only ever appended and never change once
// written, so copies of a document share the blocks; each document appends only to a block it
// made itself. A load adopts the inflated value column as one block instead of copying out
// every value.
class ValueStore {
public:
    ValueStore() = default;
    ValueStore(ValueStore&&) = default;
    ValueStore& operator=(ValueStore&&) = default;
    ValueStore(const ValueStore& o) : blocks_(o.blocks_) {}
    ValueStore& operator=(const ValueStore&) = delete;

    std::string_view keep(std::string_view v) {
        if (v.empty()) return {};
        if (!tail_ || tail_->cap - tail_->used < v.size()) {
            auto b = std::make_shared<Block>();
            b->cap = std::max<std::size_t>(block_size, v.size());
            b->data = std::make_unique<char[]>(b->cap);
            tail_ = b.get();
            tail_index_ = blocks_.size();
            blocks_.push_back(std::move(b));
        }
        char* at = tail_->data.get() + tail_->used;
        std::memcpy(at, v.data(), v.size());
        tail_->used += v.size();
        return {at, v.size()};
    }
    // Takes `bytes` as one block; views into it stay valid for the store's life.
    const std::uint8_t* adopt(Bytes&& bytes) {
        auto b = std::make_shared<Block>();
        b->adopted = std::move(bytes);
        blocks_.push_back(b);
        return b->adopted.data();
    }
    // Gives back the room of the latest kept value when it is undone, so a put and rollback
    // loop does not grow the store; not while a copy of the document shares the block, as the
    // copy may still show the value.
    void release(std::string_view v) {
        if (tail_ && !v.empty() && blocks_[tail_index_].use_count() == 1 &&
            v.data() + v.size() == tail_->data.get() + tail_->used)
            tail_->used -= v.size();
    }

private:
    static constexpr std::size_t block_size = 64u << 10;
    struct Block {
        std::unique_ptr<char[]> data;
        std::size_t cap = 0, used = 0;
        Bytes adopted;
    };
    std::vector<std::shared_ptr<Block>> blocks_;
    Block* tail_ = nullptr;  // only ever a block of this store's own
    std::size_t tail_index_ = 0;
};

// One stored operation, as the document form keeps it (successors rather than predecessors).
struct Op {
    OpRef id;
    OpRef elem;          // list key: the element referenced (insert) or changed; ctr 0 is the head
    std::uint64_t action = 0;
    std::uint64_t meta = 0;  // value metadata: length << 4 | type code
    std::string_view raw;    // held by the document's value store
    RefList succ;
    std::uint32_t overwritten = 0;  // successors that are not increments
    bool insert = false;
    bool expand = false;
    std::optional<std::string> mark_name;
};

struct Object {
    ObjType type = ObjType::map;
    std::map<std::string, std::vector<Op>, std::less<>> props;
    std::vector<Op> seq;
    bool is_map() const { return type == ObjType::map || type == ObjType::table; }
};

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

// ---------- chunk header ----------

Bytes with_header(std::uint8_t type, const Bytes& body, ChangeHash* hash_out) {
    Bytes out;
    out.reserve(body.size() + 19);
    out.insert(out.end(), magic, magic + 4);
    out.insert(out.end(), 4, 0);  // checksum, filled in below
    out.push_back(type);
    put_uleb(out, body.size());
    out.insert(out.end(), body.begin(), body.end());
    ChangeHash h = sha256(out.data() + 8, out.size() - 8);
    std::memcpy(out.data() + 4, h.data(), 4);
    if (hash_out) *hash_out = h;
    return out;
}

// ---------- change encoding (the bytes whose hash names a change) ----------

struct ColumnOut {
    std::uint32_t spec;
    Bytes data;
    // Where a large column is cut into separately compressed pieces; empty for one piece.
    std::vector<std::size_t> cuts = {};
};

Bytes deflate_whole(const Bytes& data) {
    Bytes best;
    z_stream zs{};
    if (deflateInit2(&zs, deflate_level, Z_DEFLATED, -15, 8, Z_FILTERED) != Z_OK) return best;
    Bytes out(deflateBound(&zs, data.size()));
    zs.next_in = const_cast<std::uint8_t*>(data.data());
    zs.avail_in = static_cast<uInt>(data.size());
    zs.next_out = out.data();
    zs.avail_out = static_cast<uInt>(out.size());
    int rc = deflate(&zs, Z_FINISH);
    deflateEnd(&zs);
    if (rc == Z_STREAM_END) {
        out.resize(zs.total_out);
        best = std::move(out);
    }
    return best;
}

constexpr std::size_t deflate_window = 32u << 10;
// Pieces of a large column: the change columns are cut every `piece_fixed` bytes, the value
// column before about one operation in `piece_mask + 1`, at least `piece_min` bytes apart.
constexpr std::size_t piece_fixed = 64u << 10;
constexpr std::size_t piece_min = 32u << 10;
constexpr std::uint64_t piece_mask = 255;
constexpr int piece_level = 7;  // a notch above the whole-column level: pieces cost a little size

// One piece of a column as a run of non-final blocks ending on a byte boundary, primed with the
// window of column bytes before it, so that pieces joined in order (and closed by an empty
// final block) inflate as one stream. Empty on failure.
Bytes deflate_piece(const std::uint8_t* col, std::size_t off, std::size_t n) {
    Bytes out;
    z_stream zs{};
    if (deflateInit2(&zs, piece_level, Z_DEFLATED, -15, 8, Z_FILTERED) != Z_OK) return out;
    std::size_t w = std::min(off, deflate_window);
    if (w && deflateSetDictionary(&zs, col + off - w, static_cast<uInt>(w)) != Z_OK) { deflateEnd(&zs); return out; }
    out.resize(deflateBound(&zs, n) + 16);
    zs.next_in = const_cast<std::uint8_t*>(col + off);
    zs.avail_in = static_cast<uInt>(n);
    zs.next_out = out.data();
    zs.avail_out = static_cast<uInt>(out.size());
    int rc = deflate(&zs, Z_SYNC_FLUSH);
    bool ok = rc == Z_OK && zs.avail_in == 0 && zs.avail_out > 0;
    out.resize(ok ? zs.total_out : 0);
    deflateEnd(&zs);
    return out;
}

}  // namespace

// Compressed pieces of the last save's large columns. A write changes a few places of the value
// column, so most pieces, and the window before each, are byte for byte as last time and their
// compressed bytes are taken over instead of compressing megabytes again on every save.
struct DeflateCache {
    struct Piece {
        std::size_t off, n;
        Bytes out;
    };
    struct Column {
        Bytes input;
        std::vector<Piece> pieces;
    };
    std::map<std::uint32_t, Column> columns;
};

namespace {

// The column in pieces at `c.cuts`, reusing the cached compression of every piece whose bytes
// and window are unchanged. Empty when compression fails. `next` receives the pieces for the
// cache (without the column's bytes, which the caller moves in once it is done with them).
Bytes deflate_pieces(const ColumnOut& c, const DeflateCache::Column* cache, DeflateCache::Column& next) {
    const Bytes& in = c.data;
    Bytes out;
    std::size_t start = 0;
    for (std::size_t k = 0; k <= c.cuts.size(); ++k) {
        std::size_t end = k < c.cuts.size() ? c.cuts[k] : in.size();
        if (end <= start) continue;
        std::size_t n = end - start, w = std::min(start, deflate_window);
        const Bytes* found = nullptr;
        if (cache) {
            // The piece at the same place first (a write moves few cuts), then any of the same
            // length; pieces of equal length are rare unless their bytes are equal too.
            auto same = [&](const DeflateCache::Piece& p) {
                return p.n == n && std::min(p.off, deflate_window) == w &&
                       std::memcmp(cache->input.data() + p.off - w, in.data() + start - w, w + n) == 0;
            };
            std::size_t at = next.pieces.size();
            if (at < cache->pieces.size() && same(cache->pieces[at])) found = &cache->pieces[at].out;
            for (std::size_t j = 0; j < cache->pieces.size() && !found; ++j)
                if (j != at && same(cache->pieces[j])) found = &cache->pieces[j].out;
        }
        Bytes piece = found ? *found : deflate_piece(in.data(), start, n);
        if (piece.empty()) return {};
        out.insert(out.end(), piece.begin(), piece.end());
        next.pieces.push_back({start, n, std::move(piece)});
        start = end;
    }
    out.push_back(0x03);  // an empty final block with fixed codes
    out.push_back(0x00);
    return out;
}

// `group` tells the change columns from the operation columns in the cache.
void write_columns(Bytes& body, std::vector<ColumnOut>& cols, bool compress, DeflateCache* cache = nullptr,
                   std::uint32_t group = 0) {
    std::vector<ColumnOut*> kept;
    for (auto& c : cols)
        if (!c.data.empty()) kept.push_back(&c);
    std::vector<Bytes> stored(kept.size());
    std::vector<std::uint32_t> specs(kept.size());
    for (std::size_t i = 0; i < kept.size(); ++i) {
        specs[i] = kept[i]->spec;
        if (compress && kept[i]->data.size() >= deflate_min_size) {
            DeflateCache::Column* cached = cache && !kept[i]->cuts.empty() ? &cache->columns[group << 16 | kept[i]->spec] : nullptr;
            DeflateCache::Column next;
            Bytes best = kept[i]->cuts.empty() ? deflate_whole(kept[i]->data) : deflate_pieces(*kept[i], cached, next);
            bool use = !best.empty() && best.size() < kept[i]->data.size();
            if (cached) {
                next.input = use ? std::move(kept[i]->data) : kept[i]->data;
                *cached = std::move(next);
            }
            if (use) {
                stored[i] = std::move(best);
                specs[i] |= 0x08;
                continue;
            }
        }
        stored[i] = std::move(kept[i]->data);
    }
    put_uleb(body, kept.size());
    for (std::size_t i = 0; i < kept.size(); ++i) {
        put_uleb(body, specs[i]);
        put_uleb(body, stored[i].size());
    }
    for (auto& s : stored) body.insert(body.end(), s.begin(), s.end());
}

void put_value_raw(Bytes& raw_out, RleEncoder<UlebCodec>& meta, std::uint64_t m, std::string_view raw) {
    meta.value(m);
    put_bytes(raw_out, raw.data(), raw.size());
}

// What a change chunk holds besides its dependencies and operations.
struct ChangeFields {
    std::uint32_t actor = 0;
    std::uint64_t seq = 0, start_op = 0;
    std::int64_t time = 0;
    std::optional<std::string_view> message;
    std::string_view extra;
};

// Encodes everything of a change chunk that follows its dependencies, exactly as the reference
// encoder would: the hash that names a change is taken over these bytes. `actor_bytes` maps
// document actor indexes to ids; `rank` orders them by bytes. Loading encodes every change, so
// the buffers are reused rather than allocated per change.
void encode_change_tail(const ChangeFields& ch, const ChangeOp* ops, std::size_t nops,
                        const std::vector<std::string>& actor_bytes, const std::vector<std::uint32_t>& rank,
                        Bytes& out) {
    struct Scratch {
        std::vector<std::uint32_t> others;
        std::array<Bytes, 12> cols;
    };
    static thread_local Scratch sc;
    // The change's own actor is 0; every other actor it mentions follows in byte order.
    auto& others = sc.others;
    others.clear();
    auto note = [&](std::uint32_t a) {
        if (a != ch.actor && std::find(others.begin(), others.end(), a) == others.end()) others.push_back(a);
    };
    for (std::size_t k = 0; k < nops; ++k) {
        auto& op = ops[k];
        if (op.obj.ctr) note(op.obj.actor);
        if (!op.prop_key && op.elem.ctr) note(op.elem.actor);
        for (auto& p : op.pred) note(p.actor);
    }
    std::sort(others.begin(), others.end(), [&](auto a, auto b) { return rank[a] < rank[b]; });
    auto local = [&](std::uint32_t a) -> std::uint64_t {
        if (a == ch.actor) return 0;
        return 1 + static_cast<std::uint64_t>(std::find(others.begin(), others.end(), a) - others.begin());
    };

    static constexpr std::uint32_t specs[12] = {c_obj_actor, c_obj_ctr,  c_key_actor, c_key_ctr,
                                                c_key_str,   c_insert,   c_action,    c_val_meta,
                                                c_val_raw,   c_pred_num, c_pred_actor, c_pred_ctr};
    auto& cols = sc.cols;
    for (auto& c : cols) c.clear();
    {
        RleEncoder<UlebCodec> obj_actor(cols[0]), obj_ctr(cols[1]), key_actor(cols[2]);
        DeltaEncoder key_ctr(cols[3]);
        RleEncoder<StrCodec> key_str(cols[4]);
        BoolEncoder insert(cols[5]);
        RleEncoder<UlebCodec> action(cols[6]), meta(cols[7]);
        RleEncoder<UlebCodec> pred_num(cols[9]), pred_actor(cols[10]);
        DeltaEncoder pred_ctr(cols[11]);
        for (std::size_t k = 0; k < nops; ++k) {
            auto& op = ops[k];
            if (op.obj.ctr == 0) { obj_actor.null(); obj_ctr.null(); }
            else { obj_actor.value(local(op.obj.actor)); obj_ctr.value(op.obj.ctr); }
            if (op.prop_key) {
                key_actor.null(); key_ctr.append(std::nullopt); key_str.value(op.prop);
            } else {
                if (op.elem.ctr == 0) key_actor.null();
                else key_actor.value(local(op.elem.actor));
                key_ctr.append(static_cast<std::int64_t>(op.elem.ctr));
                key_str.null();
            }
            insert.append(op.insert);
            action.value(op.action);
            put_value_raw(cols[8], meta, op.meta, op.raw);
            pred_num.value(op.pred.size());
            for (auto& p : op.pred) {
                pred_actor.value(local(p.actor));
                pred_ctr.append(static_cast<std::int64_t>(p.ctr));
            }
        }
        obj_actor.finish(); obj_ctr.finish(); key_actor.finish(); key_ctr.finish(); key_str.finish();
        insert.finish(); action.finish(); meta.finish(); pred_num.finish(); pred_actor.finish(); pred_ctr.finish();
    }

    out.clear();
    put_str(out, actor_bytes[ch.actor]);
    put_uleb(out, ch.seq);
    put_uleb(out, ch.start_op);
    put_sleb(out, ch.time);
    put_str(out, ch.message ? *ch.message : std::string_view());
    put_uleb(out, others.size());
    for (auto a : others) put_str(out, actor_bytes[a]);
    std::size_t ncols = 0;
    for (auto& c : cols) ncols += !c.empty();
    put_uleb(out, ncols);
    for (std::size_t i = 0; i < cols.size(); ++i)
        if (!cols[i].empty()) { put_uleb(out, specs[i]); put_uleb(out, cols[i].size()); }
    for (auto& c : cols) out.insert(out.end(), c.begin(), c.end());
    put_bytes(out, ch.extra.data(), ch.extra.size());
}

// The hash of a change chunk: its type and length, then its dependencies (in hash order, as the
// format lists them) and the rest of it as `encode_change_tail` wrote it.
ChangeHash hash_change(const ChangeHash* deps, std::size_t ndeps, const Bytes& tail) {
    std::uint8_t count[10], head[21];
    auto leb = [](std::uint8_t* out, std::uint64_t v) {
        std::size_t n = 0;
        do {
            std::uint8_t b = v & 0x7f;
            v >>= 7;
            out[n++] = v ? (b | 0x80) : b;
        } while (v);
        return n;
    };
    std::size_t count_n = leb(count, ndeps), head_n = 1;
    head[0] = 1;  // a change chunk
    head_n += leb(head + 1, count_n + 32 * ndeps + tail.size());
    std::memcpy(head + head_n, count, count_n);
    head_n += count_n;
    const std::pair<const void*, std::size_t> parts[] = {{head, head_n}, {deps, 32 * ndeps}, {tail.data(), tail.size()}};
    return sha256_parts(parts, 3);
}

// The hash of a change as `encode_change_tail` and `hash_change` give it. `deps` are in hash order.
ChangeHash encode_change(const ChangeMeta& ch, const std::vector<ChangeHash>& deps, const std::vector<ChangeOp>& ops,
                         const std::vector<std::string>& actor_bytes, const std::vector<std::uint32_t>& rank) {
    static thread_local Bytes tail;
    ChangeFields f{ch.actor, ch.seq, ch.start_op, ch.time, std::nullopt, ch.extra};
    if (ch.message) f.message = std::string_view(*ch.message);
    encode_change_tail(f, ops.data(), ops.size(), actor_bytes, rank, tail);
    return hash_change(deps.data(), deps.size(), tail);
}

// ---------- parsing a saved document ----------

struct RawCol {
    std::uint32_t spec;
    const std::uint8_t* p;
    std::size_t n;
};

struct Parsed {
    // The op value column is by far the largest; it is only inflated when a change we lack
    // needs its values.
    const std::uint8_t* raw_p = nullptr;
    std::size_t raw_n = 0;
    bool raw_compressed = false;
    std::size_t budget = 0;
    std::vector<std::string> actors;
    std::vector<ChangeHash> heads;
    std::vector<RawCol> change_cols, op_cols;
    std::vector<Bytes> inflated;  // owns decompressed column data
};

// Inflates a raw DEFLATE column, at most `budget` bytes; with `enough`, stops as soon as that
// many bytes are out (the rest of the column is then not checked).
bool inflate_col(const std::uint8_t* p, std::size_t n, Bytes& out, std::size_t& budget,
                 std::size_t enough = ~std::size_t(0)) {
    z_stream zs{};
    if (inflateInit2(&zs, -15) != Z_OK) return false;
    zs.next_in = const_cast<std::uint8_t*>(p);
    zs.avail_in = static_cast<uInt>(n);
    out.resize(std::min<std::size_t>(std::max<std::size_t>(4 * n, 4096), budget + 1));
    std::size_t have = 0;
    int rc;
    for (;;) {
        if (have == out.size()) {
            if (out.size() > budget) break;
            out.resize(std::min(out.size() * 2, budget + 1));
        }
        zs.next_out = out.data() + have;
        zs.avail_out = static_cast<uInt>(std::min<std::size_t>(out.size() - have, 1u << 30));
        std::size_t before = zs.avail_out;
        rc = inflate(&zs, Z_NO_FLUSH);
        have += before - zs.avail_out;
        if (rc == Z_STREAM_END || have >= enough) break;
        if (rc != Z_OK) { inflateEnd(&zs); return false; }
        if (before == zs.avail_out && zs.avail_in == 0) { inflateEnd(&zs); return false; }
    }
    inflateEnd(&zs);
    if (have > budget) return false;
    budget -= have;
    out.resize(have);
    return have >= enough || (rc == Z_STREAM_END && zs.avail_in == 0);
}

Result<void> read_col_meta(Reader& r, std::vector<std::pair<std::uint32_t, std::uint64_t>>& meta) {
    std::uint64_t n;
    if (!r.uleb(n) || n > r.left()) return err("truncated column list");
    std::uint32_t last = 0;
    for (std::uint64_t i = 0; i < n; ++i) {
        std::uint64_t spec, len;
        if (!r.uleb(spec) || !r.uleb(len) || spec > 0xffffffffu) return err("truncated column list");
        std::uint32_t s = static_cast<std::uint32_t>(spec);
        if (i && (s & ~0x08u) <= (last & ~0x08u)) return err("columns out of order");
        last = s;
        meta.emplace_back(s, len);
    }
    return {};
}

Result<Parsed> parse_document(std::span<const std::uint8_t> bytes) {
    Reader r(bytes.data(), bytes.size());
    const std::uint8_t* p;
    if (!r.take(4, p) || std::memcmp(p, magic, 4) != 0) return err("not an Automerge document (bad magic bytes)");
    const std::uint8_t* checksum;
    if (!r.take(4, checksum)) return err("truncated chunk header");
    const std::uint8_t* hashed_start = r.pos();
    std::uint8_t type;
    std::uint64_t len;
    if (!r.byte(type) || !r.uleb(len)) return err("truncated chunk header");
    if (type != 0) return err("not a document chunk (type " + std::to_string(type) + ")");
    if (len != r.left()) return err(len > r.left() ? "truncated document chunk" : "trailing bytes after the document chunk");
    ChangeHash h = sha256(hashed_start, static_cast<std::size_t>(r.pos() - hashed_start) + len);
    if (std::memcmp(h.data(), checksum, 4) != 0) return err("document checksum mismatch");

    Parsed d;
    std::uint64_t n;
    if (!r.uleb(n) || n > r.left() || n > max_actors) return err("bad actor list");
    d.actors.reserve(n);
    for (std::uint64_t i = 0; i < n; ++i) {
        std::uint64_t l;
        if (!r.uleb(l) || l > r.left() || !r.take(l, p)) return err("bad actor list");
        d.actors.emplace_back(reinterpret_cast<const char*>(p), l);
    }
    if (!r.uleb(n) || n > r.left() / 32) return err("bad heads list");
    for (std::uint64_t i = 0; i < n; ++i) {
        r.take(32, p);
        ChangeHash hh;
        std::memcpy(hh.data(), p, 32);
        d.heads.push_back(hh);
    }
    std::vector<std::pair<std::uint32_t, std::uint64_t>> cmeta, ometa;
    if (auto res = read_col_meta(r, cmeta); !res) return res.error();
    if (auto res = read_col_meta(r, ometa); !res) return res.error();
    std::size_t budget = max_inflated_bytes;
    auto take_cols = [&](auto& meta, std::vector<RawCol>& out) -> Result<void> {
        for (auto& [spec, l] : meta) {
            if (l > r.left() || !r.take(l, p)) return err("truncated column data");
            if (&out == &d.op_cols && (spec & ~0x08u) == c_val_raw) {
                d.raw_p = p;
                d.raw_n = static_cast<std::size_t>(l);
                d.raw_compressed = spec & 0x08;
                continue;
            }
            if (spec & 0x08) {
                Bytes data;
                if (!inflate_col(p, l, data, budget)) return err("bad compressed column");
                d.inflated.push_back(std::move(data));
                out.push_back({spec & ~0x08u, d.inflated.back().data(), d.inflated.back().size()});
            } else {
                out.push_back({spec, p, static_cast<std::size_t>(l)});
            }
        }
        return {};
    };
    if (auto res = take_cols(cmeta, d.change_cols); !res) return res.error();
    if (auto res = take_cols(ometa, d.op_cols); !res) return res.error();
    d.budget = budget;
    // What follows is the heads' change indexes, which we recompute rather than trust.
    return d;
}

Reader col(const std::vector<RawCol>& cols, std::uint32_t spec) {
    for (auto& c : cols)
        if (c.spec == spec) return Reader(c.p, c.n);
    return Reader();
}

std::size_t total_bytes(const Parsed& d) {
    std::size_t t = 0;
    for (auto& c : d.change_cols) t += c.n;
    for (auto& c : d.op_cols) t += c.n;
    return t;
}

struct ChangeRow {
    std::uint32_t actor;
    std::uint64_t seq, max_op;
    std::int64_t time;
    std::optional<std::string_view> message;
    std::uint32_t deps_begin, deps_end;  // into the dependency table
    std::string_view extra;
};

struct OpRow {
    OpRef obj;
    bool prop_key;
    std::string_view prop;
    OpRef elem;
    OpRef id;
    bool insert;
    std::uint64_t action;
    std::uint64_t meta;
    std::uint64_t raw_offset;  // into the value column
    std::string_view raw;      // set once the value column is at hand
    std::uint32_t succ_begin, succ_end;  // into the succ table
    bool expand;
    std::optional<std::string_view> mark_name;
};

bool take_value(Reader& raw, std::uint64_t meta, std::string_view& out) {
    std::uint64_t l = meta >> 4;
    std::uint8_t t = meta & 0x0f;
    if ((t == v_null || t == v_false || t == v_true) && l != 0) return false;
    const std::uint8_t* p;
    if (l > raw.left() || !raw.take(l, p)) return false;
    out = std::string_view(reinterpret_cast<const char*>(p), l);
    return true;
}

Result<void> decode_changes(const Parsed& d, std::vector<ChangeRow>& rows, std::vector<std::uint32_t>& dep_table,
                            std::size_t row_cap) {
    RleDecoder<UlebCodec> actor(col(d.change_cols, c_ch_actor));
    DeltaDecoder seq(col(d.change_cols, c_ch_seq)), max_op(col(d.change_cols, c_ch_max_op)),
        time(col(d.change_cols, c_ch_time));
    RleDecoder<StrCodec> message(col(d.change_cols, c_ch_message));
    RleDecoder<UlebCodec> deps_num(col(d.change_cols, c_ch_deps_num));
    DeltaDecoder deps_index(col(d.change_cols, c_ch_deps_index));
    RleDecoder<UlebCodec> extra_meta(col(d.change_cols, c_ch_extra_meta));
    Reader extra_raw = col(d.change_cols, c_ch_extra_raw);
    rows.clear();
    dep_table.clear();
    while (!actor.done()) {
        if (rows.size() >= row_cap) return err("too many changes");
        ChangeRow row;
        auto a = actor.next();
        auto s = seq.next();
        auto m = max_op.next();
        auto t = time.next();
        if (!a || !s || !m || *a >= d.actors.size() || *s <= 0 || *m < 0 ||
            static_cast<std::uint64_t>(*m) > max_counter)
            return err("bad change columns");
        row.actor = static_cast<std::uint32_t>(*a);
        row.seq = static_cast<std::uint64_t>(*s);
        row.max_op = static_cast<std::uint64_t>(*m);
        row.time = t.value_or(0);
        row.message = message.next();
        std::uint64_t nd = deps_num.next().value_or(0);
        if (nd > rows.size()) return err("bad change dependencies");
        // Each row may name every earlier one: a few bytes of runs could ask for billions.
        if (dep_table.size() + nd > max_deps_per_row_cap * row_cap) return err("too many dependencies");
        row.deps_begin = static_cast<std::uint32_t>(dep_table.size());
        for (std::uint64_t i = 0; i < nd; ++i) {
            auto di = deps_index.next();
            if (!di || *di < 0 || static_cast<std::uint64_t>(*di) >= rows.size())
                return err("bad change dependencies");
            dep_table.push_back(static_cast<std::uint32_t>(*di));
        }
        row.deps_end = static_cast<std::uint32_t>(dep_table.size());
        std::uint64_t em = extra_meta.next().value_or(0);
        if (!take_value(extra_raw, em, row.extra)) return err("bad change extra bytes");
        rows.push_back(row);
    }
    // A decoder that failed reads as nulls from then on; one check at the end catches it.
    if (!actor.ok() || !seq.ok() || !max_op.ok() || !time.ok() || !message.ok() || !deps_num.ok() ||
        !deps_index.ok() || !extra_meta.ok())
        return err("bad change columns");
    return {};
}

// The same rows in two parts that can run side by side: `decode_change_rows` everything but
// the dependency values (each row's range in the dependency table is counted from the number
// column), `decode_dep_values` the values, at most `limit` of them. `join_changes` puts them
// together. Both only ever succeed on what `decode_changes` accepts; on anything else the
// caller runs `decode_changes` itself, for its error.
bool decode_change_rows(const Parsed& d, std::vector<ChangeRow>& rows, std::size_t row_cap, std::size_t& total_deps) {
    RleDecoder<UlebCodec> actor(col(d.change_cols, c_ch_actor));
    DeltaDecoder seq(col(d.change_cols, c_ch_seq)), max_op(col(d.change_cols, c_ch_max_op)),
        time(col(d.change_cols, c_ch_time));
    RleDecoder<StrCodec> message(col(d.change_cols, c_ch_message));
    RleDecoder<UlebCodec> deps_num(col(d.change_cols, c_ch_deps_num));
    RleDecoder<UlebCodec> extra_meta(col(d.change_cols, c_ch_extra_meta));
    Reader extra_raw = col(d.change_cols, c_ch_extra_raw);
    rows.clear();
    total_deps = 0;
    while (!actor.done()) {
        if (rows.size() >= row_cap) return false;
        ChangeRow row;
        auto a = actor.next();
        auto s = seq.next();
        auto m = max_op.next();
        auto t = time.next();
        if (!a || !s || !m || *a >= d.actors.size() || *s <= 0 || *m < 0 ||
            static_cast<std::uint64_t>(*m) > max_counter)
            return false;
        row.actor = static_cast<std::uint32_t>(*a);
        row.seq = static_cast<std::uint64_t>(*s);
        row.max_op = static_cast<std::uint64_t>(*m);
        row.time = t.value_or(0);
        row.message = message.next();
        std::uint64_t nd = deps_num.next().value_or(0);
        if (nd > rows.size()) return false;
        row.deps_begin = static_cast<std::uint32_t>(total_deps);
        total_deps += nd;
        if (total_deps > max_deps_per_row_cap * row_cap) return false;
        row.deps_end = static_cast<std::uint32_t>(total_deps);
        std::uint64_t em = extra_meta.next().value_or(0);
        if (!take_value(extra_raw, em, row.extra)) return false;
        rows.push_back(row);
    }
    return actor.ok() && seq.ok() && max_op.ok() && time.ok() && message.ok() && deps_num.ok() && extra_meta.ok();
}

// The dependency values up to the first that is missing or malformed, or up to `limit`.
void decode_dep_values(const Parsed& d, std::vector<std::int64_t>& values, std::size_t limit) {
    DeltaDecoder deps_index(col(d.change_cols, c_ch_deps_index));
    values.clear();
    while (values.size() < limit && !deps_index.done()) {
        auto v = deps_index.next();
        if (!v) return;
        values.push_back(*v);
    }
}

// False when a row's dependencies are not all at hand and earlier than the row.
bool join_changes(const std::vector<ChangeRow>& rows, const std::vector<std::int64_t>& values, std::size_t total_deps,
                  std::vector<std::uint32_t>& dep_table) {
    if (values.size() < total_deps) return false;
    dep_table.resize(total_deps);
    for (std::size_t i = 0; i < rows.size(); ++i)
        for (auto k = rows[i].deps_begin; k < rows[i].deps_end; ++k) {
            if (values[k] < 0 || static_cast<std::uint64_t>(values[k]) >= i) return false;
            dep_table[k] = static_cast<std::uint32_t>(values[k]);
        }
    return true;
}

// Keeps only the rows a merge needs: operations newer than `known_max` of their actor, and
// operations that such a newer operation succeeds. All rows are still checked.
Result<void> decode_ops(const Parsed& d, std::vector<OpRow>& rows, std::vector<OpRef>& succ, std::size_t row_cap,
                        const std::vector<std::uint64_t>& known_max) {
    auto& c = d.op_cols;
    RleDecoder<UlebCodec> obj_actor(col(c, c_obj_actor)), obj_ctr(col(c, c_obj_ctr)),
        key_actor(col(c, c_key_actor));
    DeltaDecoder key_ctr(col(c, c_key_ctr));
    RleDecoder<StrCodec> key_str(col(c, c_key_str));
    RleDecoder<UlebCodec> id_actor(col(c, c_id_actor));
    DeltaDecoder id_ctr(col(c, c_id_ctr));
    BoolDecoder insert(col(c, c_insert));
    RleDecoder<UlebCodec> action(col(c, c_action)), meta(col(c, c_val_meta));
    std::uint64_t raw_offset = 0;
    RleDecoder<UlebCodec> succ_num(col(c, c_succ_num)), succ_actor(col(c, c_succ_actor));
    DeltaDecoder succ_ctr(col(c, c_succ_ctr));
    BoolDecoder expand(col(c, c_expand));
    RleDecoder<StrCodec> mark_name(col(c, c_mark_name));
    const std::uint64_t nactors = d.actors.size();
    rows.clear();
    succ.clear();
    auto ctr_ok = [](std::optional<std::int64_t> v) {
        return v && *v > 0 && static_cast<std::uint64_t>(*v) <= max_counter;
    };
    std::size_t count = 0;
    while (!action.done()) {
        if (count++ >= row_cap) return err("too many operations");
        OpRow row{};
        auto oa = obj_actor.next();
        auto oc = obj_ctr.next();
        if (oa.has_value() != oc.has_value() || (oa && (*oa >= nactors || *oc == 0 || *oc > max_counter)))
            return err("bad object id");
        if (oa) row.obj = {*oc, static_cast<std::uint32_t>(*oa)};
        auto ka = key_actor.next();
        auto kc = key_ctr.next();
        auto ks = key_str.next();
        if (ks && !ka && !kc) {
            row.prop_key = true;
            row.prop = *ks;
        } else if (!ks && !ka && kc && *kc == 0) {
            row.prop_key = false;
        } else if (!ks && ka && *ka < nactors && ctr_ok(kc)) {
            row.prop_key = false;
            row.elem = {static_cast<std::uint64_t>(*kc), static_cast<std::uint32_t>(*ka)};
        } else {
            return err("bad operation key");
        }
        auto ia = id_actor.next();
        auto ic = id_ctr.next();
        if (!ia || *ia >= nactors || !ctr_ok(ic)) return err("bad operation id");
        row.id = {static_cast<std::uint64_t>(*ic), static_cast<std::uint32_t>(*ia)};
        row.insert = insert.next();
        auto act = action.next();
        if (!act) return err("bad operation action");
        row.action = *act;
        row.meta = meta.next().value_or(0);
        {
            std::uint8_t t = row.meta & 0x0f;
            if ((t == v_null || t == v_false || t == v_true) && (row.meta >> 4) != 0) return err("bad operation value");
            if ((row.meta >> 4) > max_inflated_bytes) return err("bad operation value");
            row.raw_offset = raw_offset;
            raw_offset += row.meta >> 4;
        }
        std::uint64_t ns = succ_num.next().value_or(0);
        if (ns > row_cap || succ.size() + ns > 4 * row_cap) return err("too many successors");
        row.succ_begin = static_cast<std::uint32_t>(succ.size());
        bool keep = row.id.ctr > known_max[row.id.actor];
        for (std::uint64_t i = 0; i < ns; ++i) {
            auto sa = succ_actor.next();
            auto sc = succ_ctr.next();
            if (!sa || *sa >= nactors || !ctr_ok(sc)) return err("bad successor");
            OpRef sref{static_cast<std::uint64_t>(*sc), static_cast<std::uint32_t>(*sa)};
            keep = keep || sref.ctr > known_max[sref.actor];
            succ.push_back(sref);
        }
        row.succ_end = static_cast<std::uint32_t>(succ.size());
        row.expand = expand.next();
        row.mark_name = mark_name.next();
        if (row.prop_key && row.insert) return err("insert with a map key");
        if (keep) rows.push_back(row);
        else succ.resize(row.succ_begin);
    }
    // A decoder that failed reads as nulls from then on; one check at the end catches it.
    if (!obj_actor.ok() || !obj_ctr.ok() || !key_actor.ok() || !key_ctr.ok() || !key_str.ok() ||
        !id_actor.ok() || !id_ctr.ok() || !insert.ok() || !action.ok() || !meta.ok() ||
        !succ_num.ok() || !succ_actor.ok() || !succ_ctr.ok() || !expand.ok() || !mark_name.ok())
        return err("bad operation columns");
    return {};
}

}  // namespace

// The change columns of a save, open at their end: the encoders hold their state there.
struct ChangeColumns {
    std::array<Bytes, 9> data;
    RleEncoder<UlebCodec> actor{data[0]};
    DeltaEncoder seq{data[1]}, max{data[2]}, time{data[3]};
    RleEncoder<OwnedStrCodec> msg{data[4]};
    RleEncoder<UlebCodec> dnum{data[5]};
    DeltaEncoder dindex{data[6]};
    RleEncoder<UlebCodec> emeta{data[7]};
    std::size_t rows = 0;  // changes written
    std::uint64_t truncations = 0;  // of the document's change list when they were written
    std::vector<std::uint32_t> order;  // the actors that had made changes, in column order

    ChangeColumns() = default;
    ChangeColumns(const ChangeColumns& o)
        : data(o.data), actor(o.actor), seq(o.seq), max(o.max), time(o.time), msg(o.msg), dnum(o.dnum),
          dindex(o.dindex), emeta(o.emeta), rows(o.rows), truncations(o.truncations), order(o.order) {
        actor.rebind(data[0]); seq.rebind(data[1]); max.rebind(data[2]); time.rebind(data[3]);
        msg.rebind(data[4]); dnum.rebind(data[5]); dindex.rebind(data[6]); emeta.rebind(data[7]);
    }
    ChangeColumns& operator=(const ChangeColumns&) = delete;

    void add(const ChangeMeta& c, std::uint64_t actor_index) {
        actor.value(actor_index);
        seq.append(static_cast<std::int64_t>(c.seq));
        max.append(static_cast<std::int64_t>(c.max_op));
        time.append(c.time);
        if (c.message) msg.value(*c.message);
        else msg.null();
        dnum.value(c.deps.size());
        for (auto dd : c.deps) dindex.append(dd);  // in the order of their hashes
        emeta.value((c.extra.size() << 4) | v_bytes);
        put_bytes(data[8], c.extra.data(), c.extra.size());
    }
    // Closes the columns; the encoders are done with after this.
    std::vector<ColumnOut> finish() {
        actor.finish(); seq.finish(); max.finish(); time.finish(); msg.finish(); dnum.finish();
        dindex.finish(); emeta.finish();
        static constexpr std::uint32_t specs[9] = {c_ch_actor, c_ch_seq, c_ch_max_op, c_ch_time, c_ch_message,
                                                   c_ch_deps_num, c_ch_deps_index, c_ch_extra_meta, c_ch_extra_raw};
        std::vector<ColumnOut> out;
        for (std::size_t i = 0; i < data.size(); ++i) out.push_back({specs[i], std::move(data[i])});
        return out;
    }
};

struct Document::Impl {
    std::vector<std::string> actors;
    std::unordered_map<std::string, std::uint32_t> actor_index;
    std::vector<std::uint32_t> rank;  // position of each actor in byte order
    std::uint32_t self = 0;

    struct Loc {
        std::uint64_t obj;
        std::string_view key;  // map ops only: views the key held by the object's map
    };
    ValueStore values;  // declared before the objects whose operations view it
    std::string_view borrowed;  // during a load: the adopted value column, viewed in place
    std::unordered_map<std::uint64_t, Object> objects;  // by packed id; the root is 0
    IdMap<Loc> op_loc;

    std::vector<ChangeMeta> changes;
    std::vector<std::vector<std::uint32_t>> by_actor;  // change indexes by seq - 1
    std::vector<std::uint32_t> heads;
    std::uint64_t max_op = 0;

    struct Undo {
        OpRef id;
        std::uint64_t action;
        RefList pred;
        bool stored;
    };
    struct Mark {
        std::size_t actors, changes, undo;
        std::vector<std::uint32_t> heads;
        std::uint64_t max_op;
    };
    std::vector<Undo> undo;
    // Steps left for scanning lists in the current merge: a hostile document must not buy
    // unbounded work with list operations, whose placement is a linear search.
    std::uint64_t budget = ~std::uint64_t(0);
    bool keep_undo = true;
    // While a merge applies: where the latest (object, key) pairs were found, by the address of
    // the key text in the merged document (all operations of one key run view the same bytes).
    // Objects and map entries stay where they are while operations are added to them.
    struct SlotHint {
        const char* key = nullptr;
        std::size_t len = 0;
        std::uint64_t obj = 0;
        std::map<std::string, std::vector<Op>, std::less<>>::iterator slot;
    };
    std::array<SlotHint, 64> hints{};
    bool use_hints = false;
    std::uint64_t hint_obj_key = 0;
    Object* hint_obj = nullptr;

    // open transaction
    bool in_tx = false;
    std::vector<ChangeOp> tx_ops;
    std::deque<std::string> tx_strings;
    std::optional<Mark> tx_mark;

    // The last save's bytes: a peer that publishes often saves a document that has not changed
    // since. Every change of the op set, the changes or the actors drops it.
    mutable std::shared_ptr<const Bytes> saved;
    mutable DeflateCache deflate_cache;
    // Sizes of the last save's op columns: the next save reserves them instead of growing there.
    mutable std::array<std::size_t, 16> op_col_sizes{};
    mutable std::unique_ptr<ChangeColumns> change_columns;
    std::uint64_t truncations = 0;  // times changes were taken off the end of `changes`
    void touched() { saved.reset(); }

    Impl() { objects.emplace(0, Object{}); }
    Impl(Impl&&) = default;
    Impl& operator=(Impl&&) = default;
    Impl& operator=(const Impl&) = delete;
    // A copy's index must view the copy's own keys.
    Impl(const Impl& o)
        : actors(o.actors), actor_index(o.actor_index), rank(o.rank), self(o.self), values(o.values),
          objects(o.objects),
          changes(o.changes), by_actor(o.by_actor), heads(o.heads), max_op(o.max_op),
          saved(o.saved) {
        // Room to grow, as the original has: the copy is about to take changes too.
        changes.reserve(changes.size() + changes.size() / 4 + 16);
        op_loc.reserve(o.op_loc.size() + o.op_loc.size() / 4 + 16);
        for (auto& [k, obj] : objects) {
            for (auto& [key, ops] : obj.props)
                for (auto& op : ops) op_loc.emplace(op.id.packed(), Loc{k, std::string_view(key)});
            for (auto& op : obj.seq) op_loc.emplace(op.id.packed(), Loc{k, {}});
        }
    }

    bool lt(OpRef a, OpRef b) const {
        if (a.ctr != b.ctr) return a.ctr < b.ctr;
        return rank[a.actor] < rank[b.actor];
    }

    void rerank() {
        std::vector<std::uint32_t> order(actors.size());
        for (std::uint32_t i = 0; i < order.size(); ++i) order[i] = i;
        std::sort(order.begin(), order.end(), [&](auto a, auto b) { return actors[a] < actors[b]; });
        rank.assign(actors.size(), 0);
        for (std::uint32_t i = 0; i < order.size(); ++i) rank[order[i]] = i;
    }

    std::uint32_t intern(const std::string& a) {
        auto it = actor_index.find(a);
        if (it != actor_index.end()) return it->second;
        touched();
        auto idx = static_cast<std::uint32_t>(actors.size());
        actors.push_back(a);
        actor_index.emplace(a, idx);
        by_actor.emplace_back();
        rerank();
        return idx;
    }

    Mark mark() const { return Mark{actors.size(), changes.size(), undo.size(), heads, max_op}; }

    Object* object(OpRef id) {
        auto it = objects.find(id.packed());
        return it == objects.end() ? nullptr : &it->second;
    }
    const Object* object(OpRef id) const { return const_cast<Impl*>(this)->object(id); }

    Op* find_op(OpRef id) {
        const Loc* loc = op_loc.find(id.packed());
        if (!loc) return nullptr;
        auto& o = objects.at(loc->obj);
        std::vector<Op>* v = &o.seq;
        if (o.is_map()) {
            auto p = o.props.find(loc->key);
            if (p == o.props.end()) return nullptr;
            v = &p->second;
        }
        // Searched from the end: the operations referred to are most often the latest ones.
        for (auto i = v->size(); i-- > 0;) {
            if (budget) --budget;
            if ((*v)[i].id == id) return &(*v)[i];
        }
        return nullptr;
    }

    // An operation as the op set keeps it, from its change form or its saved row. Its value
    // bytes are viewed where a load adopted the value column, and copied in otherwise.
    template <typename Row>
    Op stored_op(const Row& r, OpRef id, OpRef elem) {
        Op op;
        op.id = id;
        op.elem = elem;
        op.action = r.action;
        op.meta = r.meta;
        op.raw = !borrowed.empty() && r.raw.data() >= borrowed.data() &&
                         r.raw.data() + r.raw.size() <= borrowed.data() + borrowed.size()
                     ? r.raw
                     : values.keep(r.raw);
        op.insert = r.insert;
        op.expand = r.expand;
        if (r.mark_name) op.mark_name.emplace(*r.mark_name);
        return op;
    }

    // Puts one operation into the op set where the document order wants it.
    Result<void> apply(const ChangeOp& c, OpRef id) {
        touched();
        if (budget == 0) return err("document too complex");
        Object* obj;
        if (use_hints && hint_obj && hint_obj_key == c.obj.packed()) {
            obj = hint_obj;
        } else {
            obj = object(c.obj);
            if (use_hints) { hint_obj_key = c.obj.packed(); hint_obj = obj; }
        }
        if (!obj) return err("operation on a missing object");
        if (c.action == del) {
            for (auto& p : c.pred)
                if (Op* t = find_op(p)) { add_succ(*t, id, c.action); }
            if (keep_undo) undo.push_back({id, c.action, c.pred, false});
            max_op = std::max(max_op, id.ctr);
            return {};
        }
        if (op_loc.contains(id.packed())) return err("duplicate operation id");
        Op op = stored_op(c, id, c.elem);
        std::uint64_t obj_key = c.obj.packed();
        std::vector<Op>* same_key = nullptr;
        if (obj->is_map()) {
            if (!c.prop_key) return err("list key on a map object");
            SlotHint* hint = nullptr;
            decltype(obj->props)::iterator slot;
            if (use_hints && !c.prop.empty()) {
                hint = &hints[((reinterpret_cast<std::uintptr_t>(c.prop.data()) >> 3) ^ mix(obj_key)) & (hints.size() - 1)];
                if (hint->key != c.prop.data() || hint->len != c.prop.size() || hint->obj != obj_key) hint = nullptr;
            }
            if (hint) {
                slot = hint->slot;
            } else {
                slot = obj->props.find(c.prop);
                if (slot == obj->props.end()) slot = obj->props.emplace(std::string(c.prop), std::vector<Op>()).first;
                if (use_hints && !c.prop.empty())
                    hints[((reinterpret_cast<std::uintptr_t>(c.prop.data()) >> 3) ^ mix(obj_key)) & (hints.size() - 1)] =
                        SlotHint{c.prop.data(), c.prop.size(), obj_key, slot};
            }
            auto& v = slot->second;
            auto pos = std::upper_bound(v.begin(), v.end(), id, [&](OpRef a, const Op& b) { return lt(a, b.id); });
            v.insert(pos, std::move(op));
            same_key = &v;
            op_loc.emplace(id.packed(), Loc{obj_key, std::string_view(slot->first)});
        } else {
            if (c.prop_key) return err("map key on a list object");
            auto& s = obj->seq;
            std::size_t pos = 0, n = s.size();
            // Placing one list operation scans and shifts at most a few times the list's length.
            if (budget <= n) return err("document too complex");
            budget -= n + 1;
            auto find_elem = [&](OpRef e) -> std::size_t {
                for (auto i = n; i-- > 0;)
                    if (s[i].insert && s[i].id == e) return i;
                return n;
            };
            if (c.insert) {
                if (c.elem.ctr != 0) {
                    pos = find_elem(c.elem);
                    if (pos == n) return err("insert after a missing element");
                    ++pos;
                    while (pos < n && !s[pos].insert) ++pos;
                }
                // Later concurrent inserts at the same place come first; their own descendants
                // have even larger ids, so skipping larger ids skips whole subtrees.
                while (pos < n && lt(id, s[pos].id)) {
                    ++pos;
                    while (pos < n && !s[pos].insert) ++pos;
                }
            } else {
                pos = find_elem(c.elem);
                if (pos == n) return err("update of a missing element");
                ++pos;
                while (pos < n && !s[pos].insert && lt(s[pos].id, id)) ++pos;
            }
            s.insert(s.begin() + static_cast<std::ptrdiff_t>(pos), std::move(op));
            op_loc.emplace(id.packed(), Loc{obj_key, {}});
        }
        for (auto& p : c.pred) {
            // A map write's predecessors are nearly always the latest operations under the
            // same key, at hand without the id index.
            Op* t = nullptr;
            if (same_key)
                for (std::size_t i = same_key->size(), steps = 0; i-- > 0 && steps < 4; ++steps) {
                    if (budget) --budget;
                    if ((*same_key)[i].id == p) { t = &(*same_key)[i]; break; }
                }
            if (!t) t = find_op(p);
            if (t) add_succ(*t, id, c.action);
        }
        if (is_make(c.action)) {
            Object o;
            o.type = made_type(c.action);
            objects.emplace(id.packed(), std::move(o));
        }
        if (keep_undo) undo.push_back({id, c.action, c.pred, true});
        max_op = std::max(max_op, id.ctr);
        return {};
    }

    void add_succ(Op& t, OpRef id, std::uint64_t action) {
        t.succ.push_back(id);
        if (action != inc) ++t.overwritten;
    }

    void undo_to(const Mark& m) {
        touched();
        while (undo.size() > m.undo) {
            Undo u = std::move(undo.back());
            undo.pop_back();
            for (auto& p : u.pred)
                if (Op* t = find_op(p)) {
                    if (t->succ.erase(u.id) && u.action != inc) --t->overwritten;
                }
            if (u.stored) {
                if (const Loc* loc = op_loc.find(u.id.packed())) {
                    auto& o = objects.at(loc->obj);
                    auto erase_from = [&](std::vector<Op>& v) {
                        for (auto i = v.begin(); i != v.end(); ++i)
                            if (i->id == u.id) { values.release(i->raw); v.erase(i); break; }
                    };
                    if (o.is_map()) {
                        auto p = o.props.find(loc->key);
                        if (p != o.props.end()) {
                            erase_from(p->second);
                            if (p->second.empty()) o.props.erase(p);
                        }
                    } else {
                        erase_from(o.seq);
                    }
                    op_loc.erase(u.id.packed());
                }
                if (is_make(u.action)) objects.erase(u.id.packed());
            }
        }
        if (changes.size() > m.changes) ++truncations;
        while (changes.size() > m.changes) {
            auto& ch = changes.back();
            by_actor[ch.actor].pop_back();
            changes.pop_back();
        }
        heads = m.heads;
        max_op = m.max_op;
        if (actors.size() > m.actors) {
            while (actors.size() > m.actors) {
                actor_index.erase(actors.back());
                actors.pop_back();
                by_actor.pop_back();
            }
            rerank();
        }
    }

    void add_change(ChangeMeta ch) {
        changes.push_back(std::move(ch));
        link_last_change();
    }
    // Takes the latest entry of `changes` into the heads and the actor's list.
    void link_last_change() {
        touched();
        auto idx = static_cast<std::uint32_t>(changes.size() - 1);
        const ChangeMeta& ch = changes.back();
        for (auto d : ch.deps) {
            auto it = std::find(heads.begin(), heads.end(), d);
            if (it != heads.end()) heads.erase(it);
        }
        heads.push_back(idx);
        by_actor[ch.actor].push_back(idx);
    }

    bool visible(const Op& op) const { return op.action != inc && op.overwritten == 0; }

    Value value_of(const Op& op, const std::vector<Op>& siblings) const {
        if (is_make(op.action)) {
            return Value{std::make_pair(made_type(op.action), ObjId{op.id.ctr, op.id.actor})};
        }
        Scalar s;
        Reader r(reinterpret_cast<const std::uint8_t*>(op.raw.data()), op.raw.size());
        std::uint8_t t = op.meta & 0x0f;
        std::uint64_t u;
        std::int64_t i;
        switch (t) {
        case v_null: s.type = ScalarType::null; break;
        case v_false: s.type = ScalarType::boolean; break;
        case v_true: s.type = ScalarType::boolean; s.boolean = true; break;
        case v_uint:
            if (r.uleb(u) && r.done()) { s.type = ScalarType::uint; s.uint = u; }
            else s.type = ScalarType::unknown;
            break;
        case v_int:
        case v_counter:
        case v_timestamp:
            if (r.sleb(i) && r.done()) {
                s.type = t == v_int ? ScalarType::int_ : t == v_counter ? ScalarType::counter : ScalarType::timestamp;
                s.int_ = i;
            } else {
                s.type = ScalarType::unknown;
            }
            break;
        case v_f64:
            if (op.raw.size() == 8) { s.type = ScalarType::f64; std::memcpy(&s.f64, op.raw.data(), 8); }
            else s.type = ScalarType::unknown;
            break;
        case v_str: s.type = ScalarType::str; s.bytes.assign(op.raw); break;
        case v_bytes: s.type = ScalarType::bytes; s.bytes.assign(op.raw); break;
        default: s.type = ScalarType::unknown; s.bytes.assign(op.raw); break;
        }
        if (s.type == ScalarType::unknown) { s.type_code = t; s.bytes.assign(op.raw); }
        if (s.type == ScalarType::counter) {
            for (auto& sib : siblings) {
                if (sib.action != inc || std::find(op.succ.begin(), op.succ.end(), sib.id) == op.succ.end()) continue;
                Reader ir(reinterpret_cast<const std::uint8_t*>(sib.raw.data()), sib.raw.size());
                std::int64_t d;
                if (ir.sleb(d)) s.int_ = static_cast<std::int64_t>(static_cast<std::uint64_t>(s.int_) + static_cast<std::uint64_t>(d));
            }
        }
        return Value{std::move(s)};
    }

    Result<const Object*> map_object(ObjId obj) const {
        const Object* o = object(OpRef{obj.counter, obj.actor});
        if (!o || (!obj.is_root() && obj.actor >= actors.size())) return err("no such object");
        if (!o->is_map()) return err("not a map object");
        return o;
    }

    Result<std::vector<Value>> get_all(ObjId obj, std::string_view key) const {
        auto o = map_object(obj);
        if (!o) return o.error();
        std::vector<Value> out;
        auto it = (*o)->props.find(key);
        if (it == (*o)->props.end()) return out;
        for (auto op = it->second.rbegin(); op != it->second.rend(); ++op)
            if (visible(*op)) out.push_back(value_of(*op, it->second));
        return out;
    }

    Result<std::optional<Value>> get(ObjId obj, std::string_view key) const {
        auto o = map_object(obj);
        if (!o) return o.error();
        auto it = (*o)->props.find(key);
        if (it == (*o)->props.end()) return std::optional<Value>();
        for (auto op = it->second.rbegin(); op != it->second.rend(); ++op)
            if (visible(*op)) return std::optional<Value>(value_of(*op, it->second));
        return std::optional<Value>();
    }

    Result<std::vector<std::string>> keys(ObjId obj) const {
        auto o = map_object(obj);
        if (!o) return o.error();
        std::vector<std::string> out;
        for (auto& [k, v] : (*o)->props)
            if (std::any_of(v.begin(), v.end(), [&](const Op& op) { return visible(op); })) out.push_back(k);
        return out;
    }

    Result<std::size_t> merge_saved(std::span<const std::uint8_t> bytes, bool verify_heads = true);
    Result<void> take_rows(const std::vector<OpRow>& rows, const std::vector<OpRef>& succ,
                           const std::vector<std::pair<std::uint64_t, std::uint32_t>>& stored,
                           const std::vector<std::uint32_t>& map);
    Bytes save() const;
    Bytes encode() const;
};

namespace {

// A few threads kept for large loads, made on the first load that wants them and kept for the
// life of the process: a thread made per load would fault in its stack, its buffers and its
// allocator's memory every time. Tasks run in the order they were given; the tasks of one load
// only ever wait for tasks given before them, or for the caller.
class Pool {
public:
    static Pool& get() {
        static Pool pool;
        return pool;
    }
    std::size_t threads() const { return threads_.size(); }

    struct Batch {
        struct State {
            std::mutex m;
            std::condition_variable cv;
            std::size_t left = 0;
        };
        std::shared_ptr<State> state;
        Batch() = default;
        Batch(Batch&&) = default;
        Batch& operator=(Batch&& o) {
            if (this != &o) {
                wait();
                state = std::move(o.state);
            }
            return *this;
        }
        ~Batch() { wait(); }
        void wait() {
            if (!state) return;
            {
                std::unique_lock lock(state->m);
                state->cv.wait(lock, [&] { return state->left == 0; });
            }
            state.reset();
        }
    };

    Batch start(std::vector<std::function<void()>> tasks) {
        Batch b;
        b.state = std::make_shared<Batch::State>();
        b.state->left = tasks.size();
        {
            std::lock_guard lock(m_);
            for (auto& t : tasks) queue_.push_back({std::move(t), b.state});
        }
        cv_.notify_all();
        return b;
    }

private:
    Pool() {
        const std::size_t n = std::clamp<std::size_t>(std::thread::hardware_concurrency(), 3, 9) - 1;
        try {
            for (std::size_t i = 0; i < n; ++i) threads_.emplace_back([this] { loop(); });
        } catch (const std::system_error&) {
            // Fewer threads, or none: callers look at `threads()` before they use the pool.
        }
    }
    ~Pool() {
        {
            std::lock_guard lock(m_);
            quit_ = true;
        }
        cv_.notify_all();
        for (auto& t : threads_) t.join();
    }
    void loop() {
        for (;;) {
            std::pair<std::function<void()>, std::shared_ptr<Batch::State>> job;
            {
                std::unique_lock lock(m_);
                cv_.wait(lock, [&] { return quit_ || !queue_.empty(); });
                if (queue_.empty()) return;
                job = std::move(queue_.front());
                queue_.pop_front();
            }
            job.first();
            std::lock_guard lock(job.second->m);
            if (--job.second->left == 0) job.second->cv.notify_all();
        }
    }
    std::mutex m_;
    std::condition_variable cv_;
    std::deque<std::pair<std::function<void()>, std::shared_ptr<Batch::State>>> queue_;
    bool quit_ = false;
    std::vector<std::thread> threads_;
};

// Waits for `ready` to hold, or for `stop`; false on `stop`. What a load's tasks wait for is
// most often a microsecond away (the hash of a change another thread is taking), so it spins a
// while before it lets the processor go.
template <typename Ready>
bool wait_for(Ready ready, const std::atomic<bool>& stop) {
    for (int spins = 0; !ready(); ++spins) {
        if (stop.load(std::memory_order_relaxed)) return false;
        if (spins >= 300) std::this_thread::yield();
#if defined(__x86_64__) || defined(__i386__)
        else __builtin_ia32_pause();
#endif
    }
    return true;
}

std::string random_actor() {
    std::string a(16, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(a.data()), 16) != 1) {
        std::fputs("automerge: no random bytes for an actor id\n", stderr);
        std::abort();
    }
    return a;
}

}  // namespace

// A load into an empty document takes the op set from the document's rows as they stand: the
// format keeps operations in op set order (by object, then key, then id), with their successors,
// so nothing is placed or looked up change by change. The checks are those that applying each
// operation makes. `stored` gives the row of each operation by `by_actor_key` (in the document's own
// actor numbering), `map` takes that numbering to ours. Touches the op set only, not the
// changes nor the op counter: those are recorded alongside.
Result<void> Document::Impl::take_rows(const std::vector<OpRow>& rows, const std::vector<OpRef>& succ,
                                       const std::vector<std::pair<std::uint64_t, std::uint32_t>>& stored,
                                       const std::vector<std::uint32_t>& map) {
    auto tr = [&](OpRef r) { return OpRef{r.ctr, r.ctr ? map[r.actor] : 0}; };
    auto row_of = [&](OpRef id) -> const OpRow* {
        const std::uint64_t key = by_actor_key(id.ctr, id.actor);
        auto it = std::lower_bound(stored.begin(), stored.end(), std::make_pair(key, std::uint32_t(0)));
        return it != stored.end() && it->first == key ? &rows[it->second] : nullptr;
    };
    for (auto& r : rows) {
        if (r.action == del) return err("stored deletion");
        if (!is_make(r.action)) continue;
        Object o;
        o.type = made_type(r.action);
        objects.emplace(tr(r.id).packed(), std::move(o));
    }
    op_loc.reserve(rows.size());
    // Only a successor that is an increment leaves its predecessor standing; most documents
    // hold none.
    std::vector<std::uint64_t> incs;
    for (auto& r : rows)
        if (r.action == inc) incs.push_back(r.id.packed());
    std::sort(incs.begin(), incs.end());
    Object* obj = nullptr;
    OpRef obj_id{~std::uint64_t(0), 0};
    std::uint64_t obj_key = 0;
    std::vector<Op>* run = nullptr;  // the operations of the current key
    std::string_view run_key;
    std::string_view run_slot_key;  // the key as the object holds it
    std::vector<std::vector<Op>*> runs;
    for (auto& r : rows) {
        if (!obj || !(r.obj == obj_id)) {
            obj_id = r.obj;
            obj_key = tr(r.obj).packed();
            auto it = objects.find(obj_key);
            if (it == objects.end()) return err("operation on a missing object");
            obj = &it->second;
            run = nullptr;
        }
        Op op = stored_op(r, tr(r.id), tr(r.elem));
        for (auto i = r.succ_begin; i < r.succ_end; ++i) {
            op.succ.push_back(tr(succ[i]));
            if (incs.empty() || !std::binary_search(incs.begin(), incs.end(), succ[i].packed())) ++op.overwritten;
        }
        const OpRef id = op.id;
        if (obj->is_map()) {
            if (!r.prop_key) return err("list key on a map object");
            if (!run || r.prop.data() != run_key.data() || r.prop.size() != run_key.size()) {
                if (!run || r.prop != run_key) {
                    auto slot = obj->props.find(r.prop);
                    if (slot == obj->props.end()) slot = obj->props.emplace(std::string(r.prop), std::vector<Op>()).first;
                    run = &slot->second;
                    run_slot_key = slot->first;
                    runs.push_back(run);
                    // The rest of the key's operations follow in a run of rows.
                    std::size_t n = 1;
                    for (const OpRow* next = &r + 1; next != rows.data() + rows.size() && next->obj == r.obj &&
                                                     next->prop_key && next->prop == r.prop;
                         ++next)
                        ++n;
                    run->reserve(run->size() + n);
                }
                run_key = r.prop;
            }
            run->push_back(std::move(op));
            op_loc.emplace(id.packed(), Loc{obj_key, run_slot_key});
        } else {
            if (r.prop_key) return err("map key on a list object");
            if (r.insert || r.elem.ctr != 0) {
                const OpRow* e = r.elem.ctr ? row_of(r.elem) : nullptr;
                if (r.elem.ctr && (!e || !e->insert || !(e->obj == r.obj)))
                    return err(r.insert ? "insert after a missing element" : "update of a missing element");
            } else {
                return err("update of a missing element");
            }
            obj->seq.push_back(std::move(op));
            op_loc.emplace(id.packed(), Loc{obj_key, {}});
        }
    }
    // The winner of a key is its last operation in id order, as saved; a document that saved
    // them otherwise is put right.
    for (auto* v : runs) {
        auto by_id = [&](const Op& a, const Op& b) { return lt(a.id, b.id); };
        if (!std::is_sorted(v->begin(), v->end(), by_id)) std::sort(v->begin(), v->end(), by_id);
    }
    return {};
}

Result<std::size_t> Document::Impl::merge_saved(std::span<const std::uint8_t> bytes, bool verify_heads) {
    if (in_tx) return err("a transaction is open");
    auto parsed = parse_document(bytes);
    if (!parsed) return parsed.error();
    Parsed& d = *parsed;
    std::size_t cap = std::min(max_rows, 8 * total_bytes(d) + 64);
    // Every node takes in every peer's whole document every minute: the row buffers are kept
    // between merges (per thread) rather than allocated and faulted in each time.
    struct Scratch {
        std::vector<ChangeRow> crows;
        std::vector<std::uint32_t> dep_table;
        std::vector<OpRow> orows;
        std::vector<OpRef> succ;
        std::vector<ChangeHash> hashes;
        std::vector<ChangeOp> all_ops;
        std::vector<std::int64_t> dep_values;
    };
    static thread_local Scratch scratch;
    auto& dep_table = scratch.dep_table;
    auto& crows = scratch.crows;
    auto& succ = scratch.succ;
    auto& orows = scratch.orows;
    const std::size_t na = d.actors.size();

    // A large load into an empty document decodes the operations and inflates the value column
    // while the changes are decoded: it will need all three. The column is inflated whole there;
    // should that fail, it is inflated below as far as the operations need, as it is otherwise.
    // What we hold of each of the document's actors: the changes it made up to which sequence
    // number and op counter.
    std::vector<std::int64_t> ours(na, -1);
    std::vector<std::uint64_t> known_count(na, 0), known_max(na, 0), last_seq(na, 0), last_max(na, 0);
    for (std::size_t a = 0; a < na; ++a) {
        auto it = actor_index.find(d.actors[a]);
        if (it == actor_index.end()) continue;
        ours[a] = it->second;
        known_count[a] = by_actor[it->second].size();
        if (known_count[a]) known_max[a] = changes[by_actor[it->second].back()].max_op;
    }

    // A large document has its operations decoded while its changes are, before it is known
    // whether any change is new (when none is, that work is simply not used). A load into an
    // empty document also inflates its value column meanwhile: it will need all of it. The
    // column is inflated whole there; should that fail, it is inflated below as far as the
    // operations need, as it is otherwise.
    // A document whose heads are all heads of ours holds nothing new, unless it lies about
    // them: its operations are then not decoded ahead (the check below still finds out).
    bool heads_are_ours = !changes.empty();
    for (auto& h : d.heads)
        heads_are_ours = heads_are_ours && std::any_of(heads.begin(), heads.end(), [&](std::uint32_t i) { return changes[i].hash == h; });
    Pool* pool = nullptr;
    if (!heads_are_ours && total_bytes(d) >= parallel_min_bytes && Pool::get().threads() >= 2) pool = &Pool::get();
    bool ops_decoded = false;
    Result<void> orows_r;
    Bytes early_raw;
    bool early_raw_ok = false;
    if (pool) {
        Result<void> crows_r;
        {
            auto decode_the_ops = [&] { orows_r = decode_ops(d, orows, succ, cap, known_max); };
            // The dependency values are most of the change columns' work: they are decoded apart.
            bool rows_ok = false;
            std::size_t total_deps = 0;
            auto decode_the_rows = [&] { rows_ok = decode_change_rows(d, crows, cap, total_deps); };
            // (Named here: inside a task, `scratch` would be the pool thread's own.)
            auto& dep_values = scratch.dep_values;
            auto decode_the_deps = [&] { decode_dep_values(d, dep_values, max_deps_per_row_cap * cap); };
            if (changes.empty()) {
                auto batch = pool->start({decode_the_deps, decode_the_rows, decode_the_ops});
                if (d.raw_compressed) {
                    std::size_t budget = d.budget;
                    early_raw_ok = inflate_col(d.raw_p, d.raw_n, early_raw, budget);
                    if (early_raw_ok) d.budget = budget;
                }
            } else {
                auto batch = pool->start({decode_the_deps, decode_the_ops});
                decode_the_rows();
            }
            ops_decoded = true;
            if (!rows_ok || !join_changes(crows, dep_values, total_deps, dep_table))
                crows_r = decode_changes(d, crows, dep_table, cap);  // for its error, or what the parts missed
        }
        if (!crows_r) return crows_r.error();
    } else {
        auto crows_r = decode_changes(d, crows, dep_table, cap);
        if (!crows_r) return crows_r.error();
    }

    std::vector<char> lacking(crows.size(), 0);
    std::size_t n_lacking = 0;
    for (std::size_t i = 0; i < crows.size(); ++i) {
        auto& c = crows[i];
        if (c.seq != last_seq[c.actor] + 1) return err("change sequence numbers out of order");
        if (c.max_op < last_max[c.actor]) return err("change op counters out of order");
        last_seq[c.actor] = c.seq;
        last_max[c.actor] = c.max_op;
        if (c.seq > known_count[c.actor]) { lacking[i] = 1; ++n_lacking; }
        else if (changes[by_actor[ours[c.actor]][c.seq - 1]].max_op != c.max_op)
            return err("change differs from the one held under the same actor and sequence number");
    }

    // Nothing new: the history is all ours already, so only its heads are checked; the
    // operations are not looked at (a small document's are not even decoded).
    if (n_lacking == 0) {
        if (verify_heads) {
            std::vector<char> depended(crows.size(), 0);
            for (auto& c : crows)
                for (auto k = c.deps_begin; k < c.deps_end; ++k) depended[dep_table[k]] = 1;
            std::vector<ChangeHash> computed;
            for (std::size_t i = 0; i < crows.size(); ++i)
                if (!depended[i]) computed.push_back(changes[by_actor[ours[crows[i].actor]][crows[i].seq - 1]].hash);
            std::sort(computed.begin(), computed.end());
            std::vector<ChangeHash> saved = d.heads;
            std::sort(saved.begin(), saved.end());
            if (computed != saved) return err("change hashes do not match the document's heads");
        }
        return std::size_t{0};
    }

    if (!ops_decoded) orows_r = decode_ops(d, orows, succ, cap, known_max);
    if (!orows_r) return orows_r.error();
    auto is_lacking_row = [&](const OpRow& r) { return r.id.ctr > known_max[r.id.actor]; };
    // The adopted value column is only viewed during this merge; a load that fails before it
    // applied anything drops it again.
    struct Unborrow {
        Impl& s;
        ~Unborrow() {
            if (s.borrowed.empty()) return;
            s.borrowed = {};
            if (s.changes.empty()) s.values = ValueStore();
        }
    } unborrow{*this};
    {
        std::uint64_t need = 0;  // end of the last value a lacking change needs
        for (auto& r : orows)
            if (is_lacking_row(r)) need = std::max(need, r.raw_offset + (r.meta >> 4));
        const std::uint8_t* raw = d.raw_p;
        std::size_t raw_n = d.raw_n;
        if (need > 0 && d.raw_compressed) {
            Bytes data;
            if (early_raw_ok) data = std::move(early_raw);
            else if (!inflate_col(d.raw_p, d.raw_n, data, d.budget, need)) return err("bad compressed column");
            // A load into an empty document uses most of the column: the operations view it
            // where it is instead of each copying its value out. (A failed load starts the
            // document afresh, so nothing is left holding the column.)
            std::uint64_t used = 0;
            for (auto& r : orows)
                if (is_lacking_row(r)) used += r.meta >> 4;
            raw_n = data.size();
            if (changes.empty() && 2 * used >= data.size()) {
                raw = values.adopt(std::move(data));
                borrowed = std::string_view(reinterpret_cast<const char*>(raw), raw_n);
            } else {
                d.inflated.push_back(std::move(data));
                raw = d.inflated.back().data();
            }
        }
        if (need > raw_n) return err("bad operation value");
        for (auto& r : orows)
            if (is_lacking_row(r) && raw) r.raw = std::string_view(reinterpret_cast<const char*>(raw) + r.raw_offset, r.meta >> 4);
    }

    std::vector<std::uint32_t> drank(na);
    {
        std::vector<std::uint32_t> order(na);
        for (std::uint32_t i = 0; i < na; ++i) order[i] = i;
        std::sort(order.begin(), order.end(), [&](auto a, auto b) { return d.actors[a] < d.actors[b]; });
        for (std::uint32_t i = 0; i < na; ++i) drank[order[i]] = i;
    }
    auto dlt = [&](OpRef a, OpRef b) { return a.ctr != b.ctr ? a.ctr < b.ctr : drank[a.actor] < drank[b.actor]; };
    auto is_lacking_id = [&](OpRef id) { return id.ctr > known_max[id.actor]; };

    // Ops of the changes we lack, in change form: stored ops, plus the deletions the document
    // form keeps only as successors.
    // Sorted tables rather than hash maps: a load builds them for every operation.
    std::vector<std::pair<std::uint64_t, std::uint32_t>> stored;  // by_actor_key of the id, op row
    std::vector<std::pair<std::uint64_t, std::uint32_t>> preds;  // by_actor_key of a successor, row that it succeeds
    auto build_stored = [&] {
        for (std::uint32_t r = 0; r < orows.size(); ++r)
            if (is_lacking_id(orows[r].id)) stored.push_back({by_actor_key(orows[r].id.ctr, orows[r].id.actor), r});
        std::sort(stored.begin(), stored.end());
    };
    auto build_preds = [&] {
        for (std::uint32_t r = 0; r < orows.size(); ++r)
            for (auto i = orows[r].succ_begin; i < orows[r].succ_end; ++i)
                if (is_lacking_id(succ[i])) preds.push_back({by_actor_key(succ[i].ctr, succ[i].actor), r});
        std::sort(preds.begin(), preds.end());
    };
    if (pool) {
        pool->start({build_stored, build_preds}).wait();
    } else {
        build_stored();
        build_preds();
    }
    for (std::size_t i = 1; i < stored.size(); ++i)
        if (stored[i].first == stored[i - 1].first) return err("duplicate operation id");
    struct Item {
        OpRef id;
        std::int64_t row;  // op row, or -1 for a deletion
        std::uint32_t target;  // for a deletion: the first row it deletes
    };
    // Both tables are in actor then counter order: walked side by side they give each actor's
    // operations in counter order. A successor that is not stored is a deletion.
    std::vector<std::vector<Item>> items(na);
    for (std::size_t i = 0, j = 0; i < stored.size() || j < preds.size();) {
        if (j < preds.size() && (i == stored.size() || preds[j].first < stored[i].first)) {
            OpRef s{preds[j].first & ((std::uint64_t(1) << 40) - 1), static_cast<std::uint32_t>(preds[j].first >> 40)};
            items[s.actor].push_back({s, -1, preds[j].second});
            const auto id = preds[j].first;
            while (j < preds.size() && preds[j].first == id) ++j;
        } else {
            const auto [id, r] = stored[i++];
            items[orows[r].id.actor].push_back({orows[r].id, r, 0});
            while (j < preds.size() && preds[j].first == id) ++j;
        }
    }

    // One pass in document order: each change we lack is rebuilt in change form, hashed, and
    // applied at once; a failure anywhere, the heads check included, undoes what was applied.
    Mark m = mark();
    const bool fresh = changes.empty();  // a failure then starts afresh instead of undoing
    if (fresh) keep_undo = false;
    budget = std::uint64_t(1) << 28;
    hints.fill({});
    hint_obj = nullptr;
    use_hints = true;
    struct BudgetReset {
        Impl& s;
        ~BudgetReset() {
            s.budget = ~std::uint64_t(0);
            s.keep_undo = true;
            s.use_hints = false;
        }
    } budget_reset{*this};
    auto fail = [&](Error e) -> Result<std::size_t> {
        if (fresh) {
            std::string self_actor = actors[self];
            *this = Impl();
            self = intern(self_actor);
        } else {
            undo_to(m);
        }
        return e;
    };
    if (fresh) {
        // A load: room for the whole history at once rather than growing as it is applied.
        changes.reserve(n_lacking);
        op_loc.reserve(orows.size());
    }
    std::vector<std::uint32_t> map(na);
    if (n_lacking)
        for (std::size_t a = 0; a < na; ++a) map[a] = intern(d.actors[a]);
    auto tr = [&](OpRef r) { return OpRef{r.ctr, r.ctr ? map[r.actor] : 0}; };

    auto& hashes = scratch.hashes;
    hashes.resize(crows.size());
    std::vector<std::uint32_t> our_index(crows.size(), 0);  // each lacking row's change in this document
    // Rows we already hold are looked up only when a lacking change or the heads refer to them:
    // a take-in of one new change does not touch the whole history.
    auto index_of = [&](std::size_t r) -> std::uint32_t {
        return lacking[r] ? our_index[r] : by_actor[ours[crows[r].actor]][crows[r].seq - 1];
    };
    auto hash_of = [&](std::size_t r) -> ChangeHash { return lacking[r] ? hashes[r] : changes[index_of(r)].hash; };

    // Every change we lack is rebuilt in change form, in document order; then its ops are
    // applied to the op set, and it is hashed: the bytes its hash covers besides its
    // dependencies are encoded, then hashed with the hashes of its dependencies (earlier rows).
    // A large load runs these side by side: the rebuild on one thread, the apply on this one
    // behind it, and the hashing on a few more, each taking the next change in turn (changes of
    // one moment by different actors do not depend on each other). The hashes are only needed
    // once everything is applied.
    struct Lacking {
        std::uint32_t row;
        std::uint64_t start_op;
        std::size_t ops_begin, ops_end;  // into `all_ops`
    };
    std::vector<Lacking> todo(n_lacking);
    auto& all_ops = scratch.all_ops;
    {
        std::size_t total = 0;
        for (auto& v : items) total += v.size();
        all_ops.clear();
        all_ops.resize(total);
    }
    std::atomic<bool> stop{false};
    std::atomic<std::size_t> rebuilt{0};  // entries of `todo` that are complete
    auto wait_rebuilt = [&](std::size_t t) {
        return wait_for([&] { return rebuilt.load(std::memory_order_acquire) > t; }, stop);
    };
    auto rebuild_all = [&]() -> Result<void> {
        std::vector<std::size_t> cursor(na, 0), pred_at(na, 0);
        for (std::size_t a = 0; a < na; ++a)
            pred_at[a] = static_cast<std::size_t>(
                std::lower_bound(preds.begin(), preds.end(), std::make_pair(by_actor_key(0, static_cast<std::uint32_t>(a)), std::uint32_t(0))) -
                preds.begin());
        std::vector<std::uint64_t> prev_max = known_max;
        std::size_t next_op = 0, t = 0;
        for (std::size_t i = 0; i < crows.size() && !stop.load(std::memory_order_relaxed); ++i) {
            auto& c = crows[i];
            if (!lacking[i]) continue;
            auto& its = items[c.actor];
            std::size_t b = cursor[c.actor], e = b;
            while (e < its.size() && its[e].id.ctr <= c.max_op) ++e;
            cursor[c.actor] = e;
            std::uint64_t nops = e - b;
            if (nops > c.max_op + 1 || c.max_op + 1 - nops <= prev_max[c.actor] || c.max_op + 1 - nops == 0)
                return err("change op counters do not fit its operations");
            std::uint64_t start_op = c.max_op + 1 - nops;
            prev_max[c.actor] = c.max_op;
            for (std::size_t k = b; k < e; ++k) {
                ChangeOp& op = all_ops[next_op + (k - b)];
                OpRef id = its[k].id;
                if (id.ctr != start_op + (k - b)) return err("change operations are not contiguous");
                const OpRow* row;
                if (its[k].row >= 0) {
                    row = &orows[static_cast<std::size_t>(its[k].row)];
                    op.obj = row->obj;
                    op.prop_key = row->prop_key;
                    op.prop = row->prop;
                    op.elem = row->elem;
                    op.insert = row->insert;
                    op.action = row->action;
                    op.meta = row->meta;
                    op.raw = row->raw;
                    op.expand = row->expand;
                    op.mark_name = row->mark_name;
                    if (op.action == del) return err("stored deletion");
                } else {
                    row = &orows[its[k].target];
                    op.obj = row->obj;
                    if (row->insert) { op.prop_key = false; op.elem = row->id; }
                    else { op.prop_key = row->prop_key; op.prop = row->prop; op.elem = row->elem; }
                    op.action = del;
                }
                // The actor's operations come in counter order, and so do its entries in `preds`.
                const std::uint64_t key = by_actor_key(id.ctr, id.actor);
                std::size_t& p = pred_at[id.actor];
                while (p < preds.size() && preds[p].first < key) ++p;
                for (; p < preds.size() && preds[p].first == key; ++p) op.pred.push_back(orows[preds[p].second].id);
                std::sort(op.pred.begin(), op.pred.end(), dlt);
            }
            todo[t] = {static_cast<std::uint32_t>(i), start_op, next_op, next_op + nops};
            next_op += nops;
            rebuilt.store(++t, std::memory_order_release);
        }
        if (stop.load(std::memory_order_relaxed)) return {};  // the load is being given up
        for (std::size_t a = 0; a < na; ++a)
            if (cursor[a] != items[a].size()) return err("operation outside every change");
        return {};
    };

    // Each lacking row's dependency rows in the order of their hashes, as the format lists them.
    std::vector<std::uint32_t> deps_in_hash_order(dep_table.size());
    std::unique_ptr<std::atomic<bool>[]> hashed(new std::atomic<bool>[crows.size()]);
    for (std::size_t i = 0; i < crows.size(); ++i) hashed[i].store(!lacking[i], std::memory_order_relaxed);
    std::atomic<std::size_t> next_hash{0};
    auto hash_some = [&] {
        Bytes tail;
        std::vector<ChangeHash> deps;
        std::vector<std::pair<ChangeHash, std::uint32_t>> pairs;
        for (;;) {
            std::size_t t = next_hash.fetch_add(1, std::memory_order_relaxed);
            if (t >= todo.size() || !wait_rebuilt(t)) return;
            const Lacking& l = todo[t];
            auto& c = crows[l.row];
            ChangeFields f{c.actor, c.seq, l.start_op, c.time, c.message, c.extra};
            encode_change_tail(f, all_ops.data() + l.ops_begin, l.ops_end - l.ops_begin, d.actors, drank, tail);
            deps.clear();
            for (auto k = c.deps_begin; k < c.deps_end; ++k) {
                std::uint32_t r = dep_table[k];
                // An earlier change, taken by this or another thread before this one.
                if (!wait_for([&] { return hashed[r].load(std::memory_order_acquire); }, stop)) return;
                deps.push_back(hash_of(r));
            }
            // Saved documents list dependencies in hash order already.
            if (std::is_sorted(deps.begin(), deps.end())) {
                std::copy(dep_table.begin() + c.deps_begin, dep_table.begin() + c.deps_end,
                          deps_in_hash_order.begin() + c.deps_begin);
            } else {
                pairs.clear();
                for (auto k = c.deps_begin; k < c.deps_end; ++k) pairs.push_back({deps[k - c.deps_begin], dep_table[k]});
                std::sort(pairs.begin(), pairs.end());
                for (std::size_t j = 0; j < pairs.size(); ++j) {
                    deps[j] = pairs[j].first;
                    deps_in_hash_order[c.deps_begin + j] = pairs[j].second;
                }
            }
            hashes[l.row] = hash_change(deps.data(), deps.size(), tail);
            hashed[l.row].store(true, std::memory_order_release);
        }
    };
    // Records each change; `with_ops` applies its operations too (otherwise `take_rows` builds
    // the op set alongside).
    auto apply_all = [&](bool with_ops) -> Result<void> {
        ChangeOp op;
        for (std::size_t t = 0; t < todo.size(); ++t) {
            if (!wait_rebuilt(t)) return {};  // the rebuild failed; its error is the one to give
            const Lacking& l = todo[t];
            auto& c = crows[l.row];
            // A change's hash covers its actor and sequence number, and neither a document's rows
            // nor a merge take one actor's sequence number twice: no change comes in twice.
            if (by_actor[map[c.actor]].size() + 1 != c.seq) return err("missing earlier change of an actor");
            our_index[l.row] = static_cast<std::uint32_t>(changes.size());
            ChangeMeta& meta = changes.emplace_back();  // built in place: a load makes thousands
            meta.actor = map[c.actor];
            meta.seq = c.seq;
            meta.start_op = l.start_op;
            meta.max_op = c.max_op;
            meta.time = c.time;
            if (c.message) meta.message.emplace(*c.message);
            meta.extra.assign(c.extra);
            // Dependencies are earlier rows, each already held here (known, or applied above);
            // they are put in hash order once the hashes are known.
            meta.deps.reserve(c.deps_end - c.deps_begin);
            for (auto k = c.deps_begin; k < c.deps_end; ++k) meta.deps.push_back(index_of(dep_table[k]));
            std::uint64_t ctr = l.start_op;
            // The last op of a change is its `max_op`: deletions, kept by the op set only as
            // successors, count too.
            if (!with_ops) max_op = std::max(max_op, c.max_op);
            for (std::size_t k = l.ops_begin; with_ops && k < l.ops_end; ++k) {
                op = all_ops[k];  // the hashing threads may be reading the original
                op.obj = tr(op.obj);
                op.elem = tr(op.elem);
                for (auto& p : op.pred) p = tr(p);
                if (auto res = apply(op, OpRef{ctr++, meta.actor}); !res) {
                    changes.pop_back();  // not linked yet: the undo must not see it
                    return res;
                }
            }
            link_last_change();
        }
        return {};
    };

    // Threads only pay off for a load of many changes. A merge into a document that holds
    // changes already reads their hashes, which must not move while it applies: it runs alone.
    // A failed rebuild stops the other tasks (they wait for it); the others run to their end, so
    // that a document with several faults is refused for the same one however its load ran.
    Result<void> rebuilt_r, taken, applied;
    {
        Pool::Batch batch;
        // The tasks read the operations' values where the document keeps them: they are done
        // before this block is left, whichever way.
        struct Stop {
            std::atomic<bool>& stop;
            Pool::Batch& batch;
            ~Stop() {
                if (batch.state) stop.store(true);
                batch.wait();
            }
        } stop_on_exit{stop, batch};
        bool given = false;
        if (fresh && todo.size() >= parallel_min_changes && Pool::get().threads() >= 3) {
            std::vector<std::function<void()>> tasks;
            tasks.push_back([&] {
                rebuilt_r = rebuild_all();
                if (!rebuilt_r) stop.store(true);
            });
            tasks.push_back([&] { taken = take_rows(orows, succ, stored, map); });
            for (std::size_t w = 2; w < Pool::get().threads(); ++w) tasks.push_back(hash_some);
            batch = Pool::get().start(std::move(tasks));
            given = true;
        }
        if (!given) {
            rebuilt_r = rebuild_all();
            if (!rebuilt_r) return fail(rebuilt_r.error());
            if (fresh) taken = take_rows(orows, succ, stored, map);
            if (!taken) return fail(taken.error());
        }
        applied = apply_all(!fresh);
        hash_some();  // what the pool has not taken yet, if any (all of it without the pool)
        batch.wait();
    }
    if (!rebuilt_r) return fail(rebuilt_r.error());
    if (!taken) return fail(taken.error());
    if (!applied) return fail(applied.error());
    // The new changes' hashes, and their dependencies in hash order.
    for (auto& t : todo) {
        auto& ch = changes[our_index[t.row]];
        ch.hash = hashes[t.row];
        auto& c = crows[t.row];
        for (auto k = c.deps_begin; k < c.deps_end; ++k) ch.deps[k - c.deps_begin] = index_of(deps_in_hash_order[k]);
    }

    // The saved heads must be exactly the changes nothing depends on, by recomputed hash.
    if (verify_heads) {
        std::vector<char> depended(crows.size(), 0);
        for (auto& c : crows)
            for (auto k = c.deps_begin; k < c.deps_end; ++k) depended[dep_table[k]] = 1;
        std::vector<ChangeHash> computed;
        for (std::size_t i = 0; i < crows.size(); ++i)
            if (!depended[i]) computed.push_back(hash_of(i));
        std::sort(computed.begin(), computed.end());
        std::vector<ChangeHash> saved = d.heads;
        std::sort(saved.begin(), saved.end());
        if (computed != saved) return fail(err("change hashes do not match the document's heads"));
    }
    undo.resize(m.undo);
    return n_lacking;
}

Bytes Document::Impl::save() const {
    if (!saved) saved = std::make_shared<const Bytes>(encode());
    return *saved;
}

Bytes Document::Impl::encode() const {
    // Actors that made changes, in byte order.
    std::vector<std::uint32_t> order;
    for (std::uint32_t a = 0; a < actors.size(); ++a)
        if (!by_actor[a].empty()) order.push_back(a);
    std::sort(order.begin(), order.end(), [&](auto a, auto b) { return rank[a] < rank[b]; });
    std::vector<std::uint64_t> idx(actors.size(), 0);
    for (std::size_t i = 0; i < order.size(); ++i) idx[order[i]] = i;

    // Changes are only ever appended (or the latest ones undone), so the change columns go on
    // from where the last save left them while the actors that made changes stay the same.
    if (!change_columns || change_columns->truncations != truncations || change_columns->order != order ||
        change_columns->rows > changes.size())
        change_columns = std::make_unique<ChangeColumns>();
    ChangeColumns& cc = *change_columns;
    cc.truncations = truncations;
    cc.order = order;
    for (std::size_t i = cc.rows; i < changes.size(); ++i) cc.add(changes[i], idx[changes[i].actor]);
    cc.rows = changes.size();
    std::vector<ColumnOut> ccols = ChangeColumns(cc).finish();

    std::vector<std::size_t> raw_cuts;
    std::vector<ColumnOut> ocols = {
        {c_obj_actor, {}}, {c_obj_ctr, {}}, {c_key_actor, {}}, {c_key_ctr, {}}, {c_key_str, {}},
        {c_id_actor, {}},  {c_id_ctr, {}},  {c_insert, {}},    {c_action, {}},  {c_val_meta, {}},
        {c_val_raw, {}},   {c_succ_num, {}}, {c_succ_actor, {}}, {c_succ_ctr, {}}, {c_expand, {}},
        {c_mark_name, {}}};
    for (std::size_t i = 0; i < ocols.size(); ++i) ocols[i].data.reserve(op_col_sizes[i] + op_col_sizes[i] / 8 + 64);
    {
        RleEncoder<UlebCodec> obj_actor(ocols[0].data), obj_ctr(ocols[1].data), key_actor(ocols[2].data);
        DeltaEncoder key_ctr(ocols[3].data);
        RleEncoder<StrCodec> key_str(ocols[4].data);
        RleEncoder<UlebCodec> id_actor(ocols[5].data);
        DeltaEncoder id_ctr(ocols[6].data);
        BoolEncoder insert(ocols[7].data);
        RleEncoder<UlebCodec> action(ocols[8].data), meta(ocols[9].data);
        RleEncoder<UlebCodec> snum(ocols[11].data), sactor(ocols[12].data);
        DeltaEncoder sctr(ocols[13].data);
        Bytes expand_data, mark_data;
        BoolEncoder expand(expand_data);
        RleEncoder<StrCodec> mark_name(mark_data);
        bool any_mark = false;

        std::vector<std::pair<OpRef, const Object*>> objs;
        objs.reserve(objects.size());
        for (auto& [k, o] : objects) objs.push_back({OpRef{k >> 20, static_cast<std::uint32_t>(k & 0xfffff)}, &o});
        std::sort(objs.begin(), objs.end(), [&](auto& a, auto& b) {
            if ((a.first.ctr == 0) != (b.first.ctr == 0)) return a.first.ctr == 0;
            return lt(a.first, b.first);
        });
        std::vector<OpRef> sorted_succ;
        std::size_t last_cut = 0;
        // The object and key columns hold long runs (every operation under one key), written
        // a run at a time; the other columns take one value per operation.
        auto emit_obj = [&](OpRef obj, std::uint64_t n) {
            if (obj.ctr == 0) { obj_actor.nulls(n); obj_ctr.nulls(n); }
            else { obj_actor.values(idx[obj.actor], n); obj_ctr.values(obj.ctr, n); }
        };
        auto emit = [&](const Op& op) {
            id_actor.value(idx[op.id.actor]);
            id_ctr.append(static_cast<std::int64_t>(op.id.ctr));
            insert.append(op.insert);
            action.value(op.action);
            meta.value(op.meta);
            // Value pieces are cut before operations picked by their id (as saved, so that equal
            // documents save equal bytes), and not too short, so that a write moves only the
            // cuts near it.
            if (std::size_t at = ocols[10].data.size();
                at - last_cut >= piece_min && (mix(pack(op.id.ctr, static_cast<std::uint32_t>(idx[op.id.actor]))) & piece_mask) == 0) {
                raw_cuts.push_back(at);
                last_cut = at;
            }
            put_bytes(ocols[10].data, op.raw.data(), op.raw.size());
            if (op.succ.size() <= 1) {
                snum.value(op.succ.size());
                for (auto s : op.succ) {
                    sactor.value(idx[s.actor]);
                    sctr.append(static_cast<std::int64_t>(s.ctr));
                }
            } else {
                sorted_succ.assign(op.succ.begin(), op.succ.end());
                std::sort(sorted_succ.begin(), sorted_succ.end(), [&](auto a, auto b) { return lt(a, b); });
                snum.value(sorted_succ.size());
                for (auto s : sorted_succ) {
                    sactor.value(idx[s.actor]);
                    sctr.append(static_cast<std::int64_t>(s.ctr));
                }
            }
            expand.append(op.expand);
            if (op.mark_name) { mark_name.value(*op.mark_name); any_mark = true; }
            else mark_name.null();
            any_mark = any_mark || op.expand;
        };
        for (auto& [id, o] : objs) {
            if (o->is_map()) {
                for (auto& [k, v] : o->props) {
                    emit_obj(id, v.size());
                    key_actor.nulls(v.size());
                    key_ctr.nulls(v.size());
                    key_str.values(k, v.size());
                    for (auto& op : v) emit(op);
                }
            } else {
                emit_obj(id, o->seq.size());
                for (auto& op : o->seq) {
                    if (op.elem.ctr == 0) key_actor.null();
                    else key_actor.value(idx[op.elem.actor]);
                    key_ctr.append(static_cast<std::int64_t>(op.elem.ctr));
                    key_str.null();
                    emit(op);
                }
            }
        }
        obj_actor.finish(); obj_ctr.finish(); key_actor.finish(); key_ctr.finish(); key_str.finish();
        id_actor.finish(); id_ctr.finish(); insert.finish(); action.finish(); meta.finish();
        snum.finish(); sactor.finish(); sctr.finish(); expand.finish(); mark_name.finish();
        if (any_mark) {
            ocols[14].data = std::move(expand_data);
            ocols[15].data = std::move(mark_data);
        }
    }

    std::vector<std::pair<ChangeHash, std::uint32_t>> hs;
    for (auto h : heads) hs.push_back({changes[h].hash, h});
    std::sort(hs.begin(), hs.end());

    Bytes body;
    put_uleb(body, order.size());
    for (auto a : order) put_str(body, actors[a]);
    put_uleb(body, hs.size());
    for (auto& [h, i] : hs) put_bytes(body, h.data(), h.size());
    // Column metadata of both groups precedes all data, so the groups are built apart and joined.
    Bytes cpart, opart;
    // Changes are only ever appended to the change columns, so fixed cuts leave all but the
    // last piece as they were.
    for (auto& c : ccols)
        for (std::size_t at = piece_fixed; at < c.data.size(); at += piece_fixed) c.cuts.push_back(at);
    ocols[10].cuts = std::move(raw_cuts);
    for (std::size_t i = 0; i < ocols.size(); ++i) op_col_sizes[i] = ocols[i].data.size();
    write_columns(cpart, ccols, true, &deflate_cache, 0);
    write_columns(opart, ocols, true, &deflate_cache, 1);
    Reader cr(cpart.data(), cpart.size()), orr(opart.data(), opart.size());
    auto split = [](Reader& r, Bytes& meta_out) {
        std::uint64_t n, s, l, total = 0;
        const std::uint8_t* start = r.pos();
        r.uleb(n);
        for (std::uint64_t i = 0; i < n; ++i) { r.uleb(s); r.uleb(l); total += l; }
        meta_out.insert(meta_out.end(), start, r.pos());
        return total;
    };
    split(cr, body);
    split(orr, body);
    body.insert(body.end(), cr.pos(), static_cast<const std::uint8_t*>(cpart.data() + cpart.size()));
    body.insert(body.end(), orr.pos(), static_cast<const std::uint8_t*>(opart.data() + opart.size()));
    for (auto& [h, i] : hs) put_uleb(body, i);
    return with_header(0, body, nullptr);
}

// ---------- public surface ----------

Result<std::size_t> merge_unverified_for_fuzzing(Document& doc, std::span<const std::uint8_t> bytes) {
    return doc.impl_->merge_saved(bytes, false);
}

Document::Document() : Document(std::span<const std::uint8_t>()) {}

Document::Document(std::span<const std::uint8_t> actor) : impl_(std::make_unique<Impl>()) {
    std::string a = actor.empty() ? random_actor() : std::string(actor.begin(), actor.end());
    impl_->self = impl_->intern(a);
}

Document::Document(Document&&) noexcept = default;
Document& Document::operator=(Document&&) noexcept = default;
Document::~Document() = default;
Document::Document(const Document& o) : impl_(std::make_unique<Impl>(*o.impl_)) {
    impl_->in_tx = false;
    impl_->tx_ops.clear();
    impl_->tx_strings.clear();
}
Document& Document::operator=(const Document& o) {
    if (this != &o) *this = Document(o);
    return *this;
}

Result<Document> Document::load(std::span<const std::uint8_t> bytes) {
    Document doc;
    auto r = doc.impl_->merge_saved(bytes);
    if (!r) return r.error();
    return doc;
}

Bytes Document::save() const { return impl_->save(); }

Result<std::size_t> Document::merge(const Document& other) {
    Bytes b = other.save();
    return impl_->merge_saved(b);
}

Result<std::size_t> Document::merge_saved(std::span<const std::uint8_t> bytes) { return impl_->merge_saved(bytes); }

Transaction Document::transaction() { return Transaction(*this); }

Result<std::optional<Value>> Document::get(ObjId obj, std::string_view key) const { return impl_->get(obj, key); }
Result<std::vector<Value>> Document::get_all(ObjId obj, std::string_view key) const { return impl_->get_all(obj, key); }
Result<std::vector<std::string>> Document::keys(ObjId obj) const { return impl_->keys(obj); }

std::vector<ChangeHash> Document::heads() const {
    std::vector<ChangeHash> out;
    for (auto h : impl_->heads) out.push_back(impl_->changes[h].hash);
    std::sort(out.begin(), out.end());
    return out;
}
std::size_t Document::change_count() const { return impl_->changes.size(); }
std::vector<std::uint8_t> Document::actor_id() const {
    auto& a = impl_->actors[impl_->self];
    return {a.begin(), a.end()};
}

Transaction::Transaction(Document& doc) : doc_(&doc) {
    auto& d = *doc_->impl_;
    if (d.in_tx) {
        std::fputs("automerge: a second transaction opened on one document\n", stderr);
        std::abort();
    }
    d.in_tx = true;
    d.tx_mark = d.mark();
}
Transaction::Transaction(Transaction&& o) noexcept : doc_(o.doc_) { o.doc_ = nullptr; }
Transaction::~Transaction() { rollback(); }

Result<std::optional<Value>> Transaction::get(ObjId obj, std::string_view key) const {
    if (!doc_) return err("transaction is closed");
    return doc_->impl_->get(obj, key);
}
Result<std::vector<Value>> Transaction::get_all(ObjId obj, std::string_view key) const {
    if (!doc_) return err("transaction is closed");
    return doc_->impl_->get_all(obj, key);
}
Result<std::vector<std::string>> Transaction::keys(ObjId obj) const {
    if (!doc_) return err("transaction is closed");
    return doc_->impl_->keys(obj);
}

namespace {

Result<ObjId> put_op(Document::Impl& d, ObjId obj, std::string_view key, std::uint64_t action,
                     std::uint64_t meta, std::string_view raw) {
    auto o = d.map_object(obj);
    if (!o) return o.error();
    if (d.max_op >= max_counter) return err("operation counter overflow");
    ChangeOp op;
    op.obj = OpRef{obj.counter, obj.actor};
    d.tx_strings.emplace_back(key);
    op.prop = d.tx_strings.back();
    d.tx_strings.emplace_back(raw);
    op.raw = d.tx_strings.back();
    op.action = action;
    op.meta = meta;
    if (auto it = (*o)->props.find(key); it != (*o)->props.end())
        for (auto& existing : it->second)
            if (d.visible(existing) || (existing.action != inc && existing.overwritten == 0)) op.pred.push_back(existing.id);
    OpRef id{d.max_op + 1, d.self};
    if (auto r = d.apply(op, id); !r) return r.error();
    d.tx_ops.push_back(std::move(op));
    return ObjId{id.ctr, id.actor};
}

}  // namespace

Result<void> Transaction::put(ObjId obj, std::string_view key, std::string_view text) {
    if (!doc_) return err("transaction is closed");
    auto r = put_op(*doc_->impl_, obj, key, set, (std::uint64_t(text.size()) << 4) | v_str, text);
    if (!r) return r.error();
    return {};
}

Result<ObjId> Transaction::put_object(ObjId obj, std::string_view key, ObjType type) {
    if (!doc_) return err("transaction is closed");
    std::uint64_t a = type == ObjType::map ? make_map : type == ObjType::table ? make_table
                    : type == ObjType::list ? make_list : make_text;
    return put_op(*doc_->impl_, obj, key, a, 0, {});
}

void Transaction::commit(std::optional<std::int64_t> time) {
    if (!doc_) return;
    auto& d = *doc_->impl_;
    if (!d.tx_ops.empty()) {
        ChangeMeta meta;
        meta.actor = d.self;
        meta.seq = d.by_actor[d.self].size() + 1;
        meta.start_op = d.tx_mark->max_op + 1;
        meta.max_op = d.max_op;
        meta.time = time ? *time : static_cast<std::int64_t>(std::time(nullptr));
        std::vector<std::pair<ChangeHash, std::uint32_t>> by_hash_order;
        for (auto h : d.heads) by_hash_order.push_back({d.changes[h].hash, h});
        std::sort(by_hash_order.begin(), by_hash_order.end());
        std::vector<ChangeHash> deps;
        for (auto& [hash, h] : by_hash_order) {
            deps.push_back(hash);
            meta.deps.push_back(h);
        }
        meta.hash = encode_change(meta, deps, d.tx_ops, d.actors, d.rank);
        d.add_change(std::move(meta));
    }
    d.undo.resize(d.tx_mark->undo);
    d.in_tx = false;
    d.tx_ops.clear();
    d.tx_strings.clear();
    d.tx_mark.reset();
    doc_ = nullptr;
}

void Transaction::rollback() {
    if (!doc_) return;
    auto& d = *doc_->impl_;
    d.undo_to(*d.tx_mark);
    d.in_tx = false;
    d.tx_ops.clear();
    d.tx_strings.clear();
    d.tx_mark.reset();
    doc_ = nullptr;
}

std::string Scalar::to_string() const {
    char buf[64];
    switch (type) {
    case ScalarType::null: return "null";
    case ScalarType::boolean: return boolean ? "true" : "false";
    case ScalarType::uint: return std::to_string(uint);
    case ScalarType::int_:
    case ScalarType::counter:
    case ScalarType::timestamp: return std::to_string(int_);
    case ScalarType::f64: {
        auto r = std::to_chars(buf, buf + sizeof buf, f64);
        return std::string(buf, r.ptr);
    }
    case ScalarType::str: {
        std::string out = "\"";
        for (char c : bytes) {
            if (c == '"' || c == '\\') out += '\\';
            out += c;
        }
        return out + "\"";
    }
    case ScalarType::bytes: {
        std::string out = "\"";
        static const char* hex = "0123456789abcdef";
        for (unsigned char c : bytes) { out += hex[c >> 4]; out += hex[c & 15]; }
        return out + "\"";
    }
    case ScalarType::unknown: return "unknown";
    }
    return "unknown";
}

}  // namespace automerge
