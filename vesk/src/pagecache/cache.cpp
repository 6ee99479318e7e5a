#include "pagecache/cache.hpp"

namespace vesk {

const std::shared_ptr<spdlog::logger>& pagecache_log() {
  static const auto lg = log_target("vesk::pagecache");
  return lg;
}

bool pagecache_tracing() { return pagecache_log()->should_log(spdlog::level::trace); }

}  // namespace vesk
