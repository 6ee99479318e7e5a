// The table of the embedded front end, generated at build time from ui/dist (or from the
// placeholder page when the front end has not been built). Read through assets.hpp.
#pragma once

#include <cstddef>

namespace brantover::app::generated {

struct EmbeddedAsset {
  const char* key;             // path below the distribution directory, with a leading "/"
  const unsigned char* data;   // one Brotli stream
  std::size_t size;            // compressed bytes
  std::size_t raw_size;        // bytes after decompression
};

extern const EmbeddedAsset kAssets[];
extern const std::size_t kAssetCount;
extern const char* const kScriptHashes[];  // 'sha256-…' of every script, for a CSP
extern const std::size_t kScriptHashCount;
extern const unsigned char kWindowIcon[4096];  // 32 x 32 RGBA, rows from the top

}  // namespace brantover::app::generated
