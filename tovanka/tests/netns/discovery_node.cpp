// One node's discovery, for the multi-namespace test: `respond <seconds>` runs only the responder
// for that long; `scan` starts the responder like a starting node does, then scans and prints
// one endpoint per line. Logs go to standard error (SPDLOG_LEVEL filters them).
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include <spdlog/cfg/env.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include "tovanka/discovery.hpp"

int main(int argc, char** argv) {
    spdlog::set_default_logger(spdlog::stderr_logger_mt("discovery_node"));
    spdlog::cfg::load_env_levels();
    if (argc == 3 && std::strcmp(argv[1], "respond") == 0) {
        tovanka::start_responder(7447);
        std::this_thread::sleep_for(std::chrono::seconds(std::stoi(argv[2])));
        return 0;
    }
    if (argc == 2 && std::strcmp(argv[1], "scan") == 0) {
        tovanka::start_responder(7447);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        for (const auto& endpoint : tovanka::discover_peers()) std::printf("%s\n", endpoint.c_str());
        return 0;
    }
    std::fprintf(stderr, "usage: discovery_node respond <seconds> | scan\n");
    return 2;
}
