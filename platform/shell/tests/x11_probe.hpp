// Finds top-level windows on the X display by title, reads their size and asks them to close
// the way a window manager would (WM_DELETE_WINDOW). For the window tests only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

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

// Gives the window titled `title` the keyboard focus and sends it key presses through the XTEST
// extension, as a keyboard would: `keys` is a list of key names ("Tab", "Return", "a", "A"; an
// upper-case letter is typed with Shift). False when there is no such window or a name is unknown.
bool press_keys(const std::string& title, const std::vector<std::string>& keys);

// Gives the window titled `title` the keyboard focus and clicks pointer button `button` (1 the
// first; 4 and 5 turn the wheel) at (`x`, `y`) inside it through the XTEST extension. False when
// there is no such window.
bool click(const std::string& title, int x, int y, unsigned button = 1);

// What the window titled `title` shows, as 8-bit RGB rows from the top left.
struct Image {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgb;
};
std::optional<Image> capture_window(const std::string& title);

// Writes `image` as a PNG file. False when the file cannot be written.
bool write_png(const std::string& path, const Image& image);

}  // namespace brantover::x11
