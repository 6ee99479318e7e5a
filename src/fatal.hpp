// The last word of a start-up that cannot bring the node up: one message, shown to the operator,
// then the process ends with exit code 1. Called on the main thread only, before any window.
#pragma once

#include <string>
#include <string_view>

namespace brantover::app {

// The four-line text (joined by "\n", nothing after the last line) naming the store directory
// and the error's text; the second line names another running copy as the likely cause.
std::string fatal_startup_message(std::string_view store_dir, std::string_view error_text);

// Writes `message` on standard error, shows it in a modal error box titled "Брантовер" when a
// display can be opened, waits until the operator dismisses it, and ends the process with exit
// code 1. Nothing is stopped or stored first.
[[noreturn]] void show_fatal_error(std::string_view message);

}  // namespace brantover::app
