// The save path. A save writes the whole document; it carries on from the previous save rather
// than starting over: the change columns' encoders are kept open at their end (changes are only
// ever appended, or the latest ones undone), and the compressed pieces of large columns are kept
// for the next save to take over where their bytes are unchanged. What is kept belongs to one
// document and is not safe for concurrent use.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "change.hpp"
#include "codec.hpp"
#include "deflate.hpp"
#include "format.hpp"

namespace automerge {

// The change columns of a save, open at their end: the encoders hold their state there.
struct ChangeColumns {
    std::array<Bytes, 9> data;
    codec::RleEncoder<codec::UlebCodec> actor{data[0]};
    codec::DeltaEncoder seq{data[1]}, max{data[2]}, time{data[3]};
    codec::RleEncoder<codec::OwnedStrCodec> msg{data[4]};
    codec::RleEncoder<codec::UlebCodec> dnum{data[5]};
    codec::DeltaEncoder dindex{data[6]};
    codec::RleEncoder<codec::UlebCodec> emeta{data[7]};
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
        codec::put_bytes(data[8], c.extra.data(), c.extra.size());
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

}  // namespace automerge
