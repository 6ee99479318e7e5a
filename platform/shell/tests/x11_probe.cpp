#include "x11_probe.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <chrono>
#include <cstring>
#include <thread>

namespace brantover::x11 {

namespace {

std::string window_title(Display* display, Window window) {
  Atom net_wm_name = XInternAtom(display, "_NET_WM_NAME", False);
  Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::string title;
  if (XGetWindowProperty(display, window, net_wm_name, 0, 1024, False, utf8, &type, &format,
                         &count, &after, &data) == Success && data != nullptr) {
    title.assign(reinterpret_cast<char*>(data), count);
    XFree(data);
    return title;
  }
  char* name = nullptr;
  if (XFetchName(display, window, &name) && name != nullptr) {
    title = name;
    XFree(name);
  }
  return title;
}

Window search(Display* display, Window window, const std::string& title) {
  XWindowAttributes attrs;
  if (XGetWindowAttributes(display, window, &attrs) && attrs.map_state == IsViewable &&
      window_title(display, window) == title)
    return window;
  Window root = 0, parent = 0;
  Window* children = nullptr;
  unsigned int count = 0;
  if (!XQueryTree(display, window, &root, &parent, &children, &count)) return 0;
  Window found = 0;
  for (unsigned int i = 0; i < count && found == 0; ++i) found = search(display, children[i], title);
  if (children) XFree(children);
  return found;
}

int ignore_errors(Display*, XErrorEvent*) { return 0; }

}  // namespace

std::optional<WindowInfo> find_window(const std::string& title) {
  XSetErrorHandler(ignore_errors);  // windows may vanish while we walk the tree
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return std::nullopt;
  std::optional<WindowInfo> result;
  Window found = search(display, DefaultRootWindow(display), title);
  if (found != 0) {
    XWindowAttributes attrs;
    if (XGetWindowAttributes(display, found, &attrs))
      result = WindowInfo{found, attrs.width, attrs.height};
  }
  XCloseDisplay(display);
  return result;
}

std::optional<WindowInfo> wait_for_window(const std::string& title, int timeout_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    if (auto info = find_window(title)) return info;
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

bool close_window(const std::string& title) {
  XSetErrorHandler(ignore_errors);
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return false;
  Window found = search(display, DefaultRootWindow(display), title);
  if (found != 0) {
    XEvent event;
    std::memset(&event, 0, sizeof event);
    event.xclient.type = ClientMessage;
    event.xclient.window = found;
    event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(display, found, False, NoEventMask, &event);
    XFlush(display);
  }
  XCloseDisplay(display);
  return found != 0;
}

}  // namespace brantover::x11
