// Log records with a target: each target is a named spdlog logger that writes to the default
// logger's sinks and takes its level from the environment configuration (SPDLOG_LEVEL, e.g.
// "info,tovanka::discovery=warn") when the program has loaded it with spdlog::cfg::load_env_levels.
#pragma once

#include <memory>
#include <string>

#include <spdlog/logger.h>

namespace tovanka {

// The logger of `target`, made on first use. Safe to call from several threads at once.
std::shared_ptr<spdlog::logger> log_target(const std::string& target);

}  // namespace tovanka
