#include "tovanka/log_target.hpp"

#include <mutex>

#include <spdlog/spdlog.h>

namespace tovanka {

std::shared_ptr<spdlog::logger> log_target(const std::string& target) {
    // Creation and registration are one step here: two threads asking for a new target at once
    // would otherwise both try to register it.
    static std::mutex creation;
    std::lock_guard lock(creation);
    if (auto existing = spdlog::get(target)) return existing;
    auto base = spdlog::default_logger();
    auto logger = std::make_shared<spdlog::logger>(target, base->sinks().begin(), base->sinks().end());
    spdlog::initialize_logger(logger);  // applies the configured level and registers it
    return logger;
}

}  // namespace tovanka
