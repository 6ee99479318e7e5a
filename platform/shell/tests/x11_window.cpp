// x11_window wait <title> <timeout-ms>   prints "<width>x<height>" once the window is shown
// x11_window close <title>               asks the window to close, as a window manager would
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "x11_probe.hpp"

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
  std::fprintf(stderr, "usage: x11_window wait <title> <timeout-ms> | close <title>\n");
  return 2;
}
