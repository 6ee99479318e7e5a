#include "context.hpp"

namespace vesk {

const std::shared_ptr<spdlog::logger>& context_log() {
  static const auto lg = log_target("vesk::context");
  return lg;
}

}  // namespace vesk
