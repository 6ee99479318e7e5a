// Save, load and merge of a realistic shared document (a day of a 10-node mesh with 200 targets
// edited 20 times each), and the take-in of one received publish that carries one new change,
// against the reference implementation running the same work in Node in the same run.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>

#include "automerge/document.hpp"

namespace {

automerge::Bytes g_day, g_plus;
automerge::Document* g_doc = nullptr;

automerge::Bytes read_file(const std::filesystem::path& p) {
    std::ifstream f(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), {}};
}

std::string run(const std::string& cmd) {
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    std::size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    if (pclose(p) != 0) out.clear();
    return out;
}

std::string node_cmd(const std::string& what, const std::filesystem::path& day, const std::filesystem::path& plus) {
    return std::string("node '") + BENCH_REFERENCE_SCRIPT + "' '" + BENCH_REFERENCE_DIR + "' " + what + " '" +
           day.string() + "' '" + plus.string() + "'";
}

void BM_Save(benchmark::State& state) {
    std::size_t size = 0;
    for (auto _ : state) {
        auto b = g_doc->save();
        size = b.size();
        benchmark::DoNotOptimize(b.data());
    }
    state.counters["bytes"] = static_cast<double>(size);
}

// Every local write is followed by a save: one heartbeat committed, then the whole document
// saved (ours only; the reference has no counterpart in this run).
void BM_SaveAfterOneChange(benchmark::State& state) {
    automerge::Document d = *g_doc;
    auto nodes = d.get(automerge::root, "nodes");
    if (!nodes || !*nodes || !(*nodes)->is_object()) {
        state.SkipWithError("no nodes map");
        return;
    }
    auto id = (*nodes)->object_id();
    std::int64_t n = 0;
    std::size_t size = 0;
    for (auto _ : state) {
        state.PauseTiming();
        {
            auto tx = d.transaction();
            ++n;
            if (!tx.put(id, "a1b2c3d4-e5f6-4711-8899-aabbccdd0003-1003",
                        "{\"name\":\"brantover-04\",\"operator\":\"OP-3\",\"ts\":" + std::to_string(1767312000000 + n * 60000) + "}"))
                state.SkipWithError("put failed");
            tx.commit(1767312000 + n * 60);
        }
        state.ResumeTiming();
        auto b = d.save();
        size = b.size();
        benchmark::DoNotOptimize(b.data());
    }
    state.counters["bytes"] = static_cast<double>(size);
}

void BM_Load(benchmark::State& state) {
    for (auto _ : state) {
        auto d = automerge::Document::load(g_day);
        if (!d) state.SkipWithError(d.error().message.c_str());
        benchmark::DoNotOptimize(d);
    }
}

// A peer's whole document that holds nothing new, as every minute's publishes mostly are.
void BM_MergeWholeDocument(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        automerge::Document d = *g_doc;
        state.ResumeTiming();
        auto r = d.merge_saved(g_day);
        if (!r || *r != 0) state.SkipWithError("merge failed");
    }
}

void BM_ReceiveOnePublish(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        automerge::Document d = *g_doc;
        state.ResumeTiming();
        auto r = d.merge_saved(g_plus);
        if (!r || *r != 1) state.SkipWithError("receive failed");
    }
}

BENCHMARK(BM_Save)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SaveAfterOneChange)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Load)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MergeWholeDocument)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReceiveOnePublish)->Unit(benchmark::kMillisecond);

// Keeps each benchmark's mean real time in milliseconds for the comparison printed at the end.
class Recorder : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> ms;
    void ReportRuns(const std::vector<Run>& runs) override {
        for (auto& r : runs)
            if (!r.error_occurred && r.iterations > 0)
                ms[r.benchmark_name()] = r.GetAdjustedRealTime() * benchmark::GetTimeUnitMultiplier(benchmark::kMillisecond) /
                                         benchmark::GetTimeUnitMultiplier(r.time_unit);
        ConsoleReporter::ReportRuns(runs);
    }
};

double field(const std::string& json, const std::string& key) {
    auto p = json.find("\"" + key + "\":");
    if (p == std::string::npos) return 0;
    return std::atof(json.c_str() + p + key.size() + 3);
}

}  // namespace

int main(int argc, char** argv) {
    auto dir = std::filesystem::temp_directory_path() / "brantover-automerge-bench";
    std::filesystem::create_directories(dir);
    auto day = dir / "day.bin", plus = dir / "plus-one.bin";
    if (!std::filesystem::exists(day) || !std::filesystem::exists(plus)) {
        std::fprintf(stderr, "building the day document with the reference implementation...\n");
        if (std::system(node_cmd("build", day, plus).c_str()) != 0) {
            std::fprintf(stderr, "the reference implementation is needed to build the document (scripts/install-deps)\n");
            return 1;
        }
    }
    g_day = read_file(day);
    g_plus = read_file(plus);
    auto doc = automerge::Document::load(g_day);
    if (!doc) {
        std::fprintf(stderr, "day document does not load: %s\n", doc.error().message.c_str());
        return 1;
    }
    g_doc = &*doc;

    benchmark::Initialize(&argc, argv);
    Recorder rec;
    benchmark::RunSpecifiedBenchmarks(&rec);
    benchmark::Shutdown();

    std::string ref = run(node_cmd("measure", day, plus));
    std::printf("\nday document: %zu changes, reference save %zu bytes, ours %zu bytes\n", g_doc->change_count(),
                static_cast<std::size_t>(field(ref, "saved_bytes")), g_doc->save().size());
    if (ref.empty()) {
        std::printf("reference measurement failed; no ratios\n");
        return 0;
    }
    struct Row {
        const char* what;
        const char* ours;
        const char* theirs;
    };
    for (auto& r : {Row{"save, nothing changed since the last", "BM_Save", "save_ms"}, Row{"load", "BM_Load", "load_ms"},
                    Row{"merge of a whole known document", "BM_MergeWholeDocument", "merge_ms"},
                    Row{"take-in of one received publish", "BM_ReceiveOnePublish", "receive_ms"}}) {
        double o = rec.ms.count(r.ours) ? rec.ms[r.ours] : 0, t = field(ref, r.theirs);
        if (o > 0) std::printf("%-38s ours %8.3f ms  reference %8.3f ms  ratio %6.1fx\n", r.what, o, t, t / o);
    }
    if (rec.ms.count("BM_SaveAfterOneChange"))
        std::printf("%-38s ours %8.3f ms  (against the reference's save: ratio %6.1fx)\n", "save after one new change",
                    rec.ms["BM_SaveAfterOneChange"], field(ref, "save_ms") / rec.ms["BM_SaveAfterOneChange"]);
    return 0;
}
