// Whether the display can draw the web view's layers on a GPU. WebKit composites with GL
// whatever the GL is: on a CPU rasteriser (no GPU, a virtual machine, a virtual display) parts of
// the page that it moves to layers of their own while they fade or turn are left unpainted, so
// the shell turns compositing off where the display has no GPU to give it.
#pragma once

#include <string>
#include <string_view>

typedef struct _GdkDisplay GdkDisplay;

namespace brantover::shell::detail {

struct GpuProbe {
  bool gl = false;        // a GLES 2 context could be made current on the display's EGL
  std::string renderer;   // its GL_RENDERER, when it could
};

// True when `renderer` names a rasteriser that runs on the CPU (Mesa's llvmpipe, softpipe and
// swrast, and the like). Case does not matter.
bool is_software_renderer(std::string_view renderer);

// True when `probe` found GL drawn by a GPU.
bool gpu_rendering_available(const GpuProbe& probe);

// Makes a throw-away GLES 2 context on the EGL of `display` (X11 or Wayland) and reads its
// renderer. Main thread only; call it before any web view exists, since it terminates the EGL
// display it initialised.
GpuProbe probe_display_gpu(GdkDisplay* display);

}  // namespace brantover::shell::detail
