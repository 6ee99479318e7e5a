#include <algorithm>

#include "codec.hpp"
#include "chunk.hpp"
#include "document_impl.hpp"
#include "format.hpp"

namespace automerge {

using namespace codec;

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
    std::vector<ColumnOut> ocols = encode_ops(idx, raw_cuts);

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

// The operation columns, object by object in id order (the root first), each map's keys in byte
// order. `raw_cuts` receives where the value column is cut into pieces.
std::vector<ColumnOut> Document::Impl::encode_ops(const std::vector<std::uint64_t>& idx,
                                                  std::vector<std::size_t>& raw_cuts) const {
    std::vector<ColumnOut> ocols = {
        {c_obj_actor, {}}, {c_obj_ctr, {}}, {c_key_actor, {}}, {c_key_ctr, {}}, {c_key_str, {}},
        {c_id_actor, {}},  {c_id_ctr, {}},  {c_insert, {}},    {c_action, {}},  {c_val_meta, {}},
        {c_val_raw, {}},   {c_succ_num, {}}, {c_succ_actor, {}}, {c_succ_ctr, {}}, {c_expand, {}},
        {c_mark_name, {}}};
    for (std::size_t i = 0; i < ocols.size(); ++i) ocols[i].data.reserve(op_col_sizes[i] + op_col_sizes[i] / 8 + 64);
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
    return ocols;
}

}  // namespace automerge
