// Finds top-level windows on the X display by title, reads their size and asks them to close
// the way a window manager would (WM_DELETE_WINDOW). For the window tests only.
#pragma once

#include <optional>
#include <string>

namespace brantover::x11 {

struct WindowInfo {
  unsigned long id = 0;
  int width = 0;
  int height = 0;
};

// The first mapped window whose title is exactly `title`, or nothing. Opens its own display
// connection ($DISPLAY), so it may be called from any thread.
std::optional<WindowInfo> find_window(const std::string& title);

// Polls `find_window` until it answers or `timeout_ms` has passed.
std::optional<WindowInfo> wait_for_window(const std::string& title, int timeout_ms);

// Sends WM_DELETE_WINDOW to the window titled `title`. False when there is no such window.
bool close_window(const std::string& title);

}  // namespace brantover::x11
