// The program's embedded front end: lookup by exact key, decompressed on each request.
// All functions are safe to call from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brantover::app {

// The uncompressed bytes of the entry with exactly this key ("/index.html"), or nothing when
// the table has no such entry (or, which a build cannot produce, it does not decompress).
std::optional<std::string> asset_get(std::string_view key);

// Every key of the table, in table order.
std::vector<std::string> asset_keys();

// The script hash list: 'sha256-<base64>' of each script of the table.
std::vector<std::string> asset_script_hashes();

}  // namespace brantover::app
