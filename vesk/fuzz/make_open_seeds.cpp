// Writes the seeds of fuzz_vesk_open: the files of a few real stores, packed. Run once by hand
// when the store's formats change:
//   vesk_make_open_seeds vesk/fuzz/fuzz_vesk_open_seeds
// Each store is packed while it is still open (as a crash would leave it) and once more after it
// was released and opened again (a snapshot written, segments zeroed).
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "epoch/epoch.hpp"
#include "store_files.hpp"
#include "vesk/db.hpp"

namespace fs = std::filesystem;

namespace {

vesk::Config config_for(const fs::path& dir) {
  vesk::Config c = vesk::config_new();
  c.set_path(dir);
  c.edit().segment_size = vesk::fuzzing::kSegmentSize;
  c.edit().flush_every_ms = std::nullopt;
  return c;
}

void save(const fs::path& out, const std::string& name, const fs::path& store) {
  auto packed = vesk::fuzzing::pack(vesk::fuzzing::read_store(store));
  std::ofstream(out / (name + ".bin"), std::ios::binary)
      .write(reinterpret_cast<const char*>(packed.data()), static_cast<std::streamsize>(packed.size()));
  std::printf("%s: %zu bytes\n", name.c_str(), packed.size());
}

// The work of one seed store: `values` writes of the given sizes, key by key in turn.
struct Shape {
  const char* name;
  int writes;
  int keys;
  std::size_t value_len;  // over 1024, a quarter of the segment, the value goes to a blob
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <seed folder>\n", argv[0]);
    return 2;
  }
  const fs::path out = argv[1];
  fs::create_directories(out);
  std::string tmpl = (fs::temp_directory_path() / "vesk-seeds-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) return 1;
  const fs::path root = tmpl;

  const Shape shapes[] = {
      {"empty", 0, 0, 0},
      {"node", 2, 2, 40},
      {"small_keys", 60, 20, 100},
      {"blobs", 6, 1, 3000},
      {"overwrites", 40, 2, 900},
  };
  for (const Shape& s : shapes) {
    const fs::path dir = root / s.name;
    {
      auto db = vesk::config_open(config_for(dir));
      if (!db) {
        std::fprintf(stderr, "%s: %s\n", s.name, db.error().to_string().c_str());
        return 1;
      }
      for (int i = 0; i < s.writes; ++i) {
        std::string key = i % s.keys == 0 ? "full_state" : "k" + std::to_string(i % s.keys);
        std::vector<std::uint8_t> value(s.value_len + static_cast<std::size_t>(i), static_cast<std::uint8_t>('a' + i % 26));
        (void)vesk::tree_insert(db->default_tree(), key, std::move(value));
        if (i % 5 == 4) (void)vesk::db_flush(*db);
      }
      (void)vesk::db_flush(*db);
      save(out, std::string(s.name) + "_open", dir);
    }
    brantover::epoch::collect();
    // Reopened after the release: recovery has run and written its snapshot.
    for (int attempt = 0;; ++attempt) {
      auto db = vesk::config_open(config_for(dir));
      if (db) break;
      if (attempt == 1000) {
        std::fprintf(stderr, "%s: %s\n", s.name, db.error().to_string().c_str());
        return 1;
      }
      ::usleep(5000);
    }
    brantover::epoch::collect();
    save(out, std::string(s.name) + "_reopened", dir);
  }
  fs::remove_all(root);
  return 0;
}
