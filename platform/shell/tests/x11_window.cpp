// x11_window wait <title> <timeout-ms>   prints "<width>x<height>" once the window is shown
// x11_window close <title>               asks the window to close, as a window manager would
// x11_window keys <title> <key>...        focuses the window and presses the keys (X key names)
// x11_window keys-seen <title> <timeout-ms> <key>...
//     presses the keys and waits until the window shows a change; fails when it shows none
// x11_window click <title> <x> <y> [button]
//     focuses the window and clicks at (x, y) inside it (button 1, or 4 and 5 for the wheel)
// x11_window shot <title> <file.png>      saves what the window shows
// x11_window painted <title> <timeout-ms>  waits until the window shows more than a dark page
//     and its picture has settled
// x11_window panels <title> <timeout-ms> <count> <file.png>
//     waits until the window shows at least <count> rows of panels, each with its header text
//     painted; saves the last look at the window either way, and prints the rows found
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "x11_probe.hpp"

namespace {

namespace x11 = brantover::x11;

bool bright(const x11::Image& image, int x, int y) {
  const std::uint8_t* p = &image.rgb[(static_cast<std::size_t>(y) * image.width + x) * 3];
  return std::max({p[0], p[1], p[2]}) > 96;
}

int bright_pixels(const x11::Image& image, int top, int bottom) {
  int count = 0;
  for (int y = std::max(top, 0); y < std::min(bottom, image.height); ++y)
    for (int x = 0; x < image.width; ++x) count += bright(image, x, y) ? 1 : 0;
  return count;
}

// A row of panels starts with a thin blue line across most of the window (the panels' top
// borders, or a bar's bottom edge), and light header text lies right under it. A panel left
// unpainted shows neither; a divider that fades out across the width does not count. Returns the
// top of each such row whose header is painted.
std::vector<int> painted_panel_rows(const x11::Image& image) {
  std::vector<int> rows;
  int last_border = -100;
  for (int y = 0; y < image.height; ++y) {
    int blue = 0;
    for (int x = 0; x < image.width; ++x) {
      const std::uint8_t* p = &image.rgb[(static_cast<std::size_t>(y) * image.width + x) * 3];
      blue += p[2] > p[0] + 25 ? 1 : 0;
    }
    if (blue * 3 < image.width * 2) continue;
    bool same_border = y - last_border < 4;
    last_border = y;
    if (same_border) continue;
    if (y + 45 <= image.height && bright_pixels(image, y + 3, y + 45) > 150) rows.push_back(y);
  }
  return rows;
}

int wait_for(const char* title, int timeout_ms, const std::function<bool(const x11::Image&)>& done,
             const char* png = nullptr) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  std::optional<x11::Image> last;
  bool ok = false;
  for (;;) {
    if (auto image = x11::capture_window(title)) {
      ok = done(*image);
      last = std::move(image);
    }
    if (ok || std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  if (png != nullptr && last && !x11::write_png(png, *last)) {
    std::fprintf(stderr, "x11_window: cannot write %s\n", png);
    return 1;
  }
  return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 4 && std::strcmp(argv[1], "wait") == 0) {
    auto info = brantover::x11::wait_for_window(argv[2], std::atoi(argv[3]));
    if (!info) return 1;
    std::printf("%dx%d\n", info->width, info->height);
    return 0;
  }
  if (argc >= 3 && std::strcmp(argv[1], "close") == 0) {
    return brantover::x11::close_window(argv[2]) ? 0 : 1;
  }
  if (argc >= 4 && std::strcmp(argv[1], "keys") == 0) {
    return brantover::x11::press_keys(argv[2], std::vector<std::string>(argv + 3, argv + argc)) ? 0 : 1;
  }
  if (argc >= 5 && std::strcmp(argv[1], "keys-seen") == 0) {
    auto before = x11::capture_window(argv[2]);
    if (!before || !x11::press_keys(argv[2], std::vector<std::string>(argv + 4, argv + argc))) return 1;
    return wait_for(argv[2], std::atoi(argv[3]), [&](const x11::Image& image) {
      if (image.width != before->width || image.height != before->height) return true;
      std::size_t changed = 0;
      for (std::size_t i = 0; i < image.rgb.size(); ++i) changed += image.rgb[i] != before->rgb[i] ? 1 : 0;
      return changed > 100;
    });
  }
  if (argc >= 5 && std::strcmp(argv[1], "click") == 0) {
    unsigned button = argc >= 6 ? static_cast<unsigned>(std::atoi(argv[5])) : 1U;
    return x11::click(argv[2], std::atoi(argv[3]), std::atoi(argv[4]), button) ? 0 : 1;
  }
  if (argc >= 4 && std::strcmp(argv[1], "shot") == 0) {
    auto image = brantover::x11::capture_window(argv[2]);
    return image && brantover::x11::write_png(argv[3], *image) ? 0 : 1;
  }
  if (argc >= 4 && std::strcmp(argv[1], "painted") == 0) {
    // Painted, and settled: the same picture twice in a row.
    std::optional<x11::Image> previous;
    return wait_for(argv[2], std::atoi(argv[3]), [&](const x11::Image& image) {
      bool settled = previous && previous->rgb == image.rgb;
      previous = image;
      return settled && bright_pixels(image, 0, image.height) > 500;
    });
  }
  if (argc >= 6 && std::strcmp(argv[1], "panels") == 0) {
    std::vector<int> rows;
    int want = std::atoi(argv[4]);
    int rc = wait_for(argv[2], std::atoi(argv[3]), [&](const x11::Image& image) {
      rows = painted_panel_rows(image);
      return static_cast<int>(rows.size()) >= want;
    }, argv[5]);
    std::printf("panel rows painted at");
    for (int y : rows) std::printf(" %d", y);
    std::printf("\n");
    return rc;
  }
  std::fprintf(stderr, "usage: x11_window wait <title> <timeout-ms> | close <title> | keys <title> <key>... |"
                       " keys-seen <title> <timeout-ms> <key>... | click <title> <x> <y> [button] |"
                       " shot <title> <file.png> | painted <title> <timeout-ms> |"
                       " panels <title> <timeout-ms> <count> <file.png>\n");
  return 2;
}
