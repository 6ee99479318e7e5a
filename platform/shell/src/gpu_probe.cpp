/*
 * Finds out whether a GPU draws for a display by making a tiny GLES 2 context on it and reading
 * the renderer's name. `probe_display_gpu` gets the EGL display from `egl_display_for`, and a step
 * that fails leaves `gl` false, which `gpu_rendering_available` treats as no GPU. A name that was
 * read is then searched for known CPU rasterisers.
 */
#include "gpu_probe.hpp"

#include <epoxy/egl.h>
#include <epoxy/gl.h>
#include <gdk/gdk.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif
#ifdef GDK_WINDOWING_WAYLAND
#include <gdk/gdkwayland.h>
#endif

#include <algorithm>
#include <cctype>

namespace brantover::shell::detail {

namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  // The lambda takes unsigned char because `std::tolower` is undefined for negative values other
  // than EOF.
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Compares whole space-separated names, so a longer extension that merely starts with `name` does
// not match. A null list, which EGL returns when the query fails, counts as empty.
bool has_extension(const char* list, std::string_view name) {
  if (list == nullptr) return false;
  std::string_view rest(list);
  while (!rest.empty()) {
    auto space = rest.find(' ');
    if (rest.substr(0, space) == name) return true;
    if (space == std::string_view::npos) break;
    rest.remove_prefix(space + 1);
  }
  return false;
}

EGLDisplay egl_display_for(GdkDisplay* display) {
  const char* client = eglQueryString(EGL_NO_DISPLAY, EGL_EXTENSIONS);
  bool platforms = has_extension(client, "EGL_EXT_platform_base");
#ifdef GDK_WINDOWING_X11
  if (GDK_IS_X11_DISPLAY(display)) {
    void* native = gdk_x11_display_get_xdisplay(display);
    // Naming the platform spares EGL from guessing what kind of display the native pointer is; the
    // plain call below is the fallback.
    if (platforms && has_extension(client, "EGL_KHR_platform_x11"))
      return eglGetPlatformDisplayEXT(EGL_PLATFORM_X11_KHR, native, nullptr);
    return eglGetDisplay(reinterpret_cast<EGLNativeDisplayType>(native));
  }
#endif
#ifdef GDK_WINDOWING_WAYLAND
  if (GDK_IS_WAYLAND_DISPLAY(display)) {
    void* native = gdk_wayland_display_get_wl_display(display);
    if (platforms && has_extension(client, "EGL_KHR_platform_wayland"))
      return eglGetPlatformDisplayEXT(EGL_PLATFORM_WAYLAND_KHR, native, nullptr);
    return eglGetDisplay(reinterpret_cast<EGLNativeDisplayType>(native));
  }
#endif
  return EGL_NO_DISPLAY;
}

}  // namespace

bool is_software_renderer(std::string_view renderer) {
  std::string name = lower(renderer);
  // Entries must be lower case, since they are sought in the lowered name: "LLVMPIPE (256 bits)"
  // matches "llvmpipe".
  for (std::string_view cpu : {"llvmpipe", "softpipe", "swrast", "software rasterizer", "swiftshader",
                               "gdi generic", "microsoft basic render"}) {
    if (name.find(cpu) != std::string::npos) return true;
  }
  return false;
}

bool gpu_rendering_available(const GpuProbe& probe) {
  // An empty name matches no CPU rasteriser, so it has to be ruled out separately.
  return probe.gl && !probe.renderer.empty() && !is_software_renderer(probe.renderer);
}

GpuProbe probe_display_gpu(GdkDisplay* display) {
  GpuProbe probe;
  if (display == nullptr) return probe;
  EGLDisplay egl = egl_display_for(display);
  if (egl == EGL_NO_DISPLAY) return probe;
  EGLint major = 0, minor = 0;
  if (!eglInitialize(egl, &major, &minor)) return probe;

  const EGLint config_attrs[] = {EGL_SURFACE_TYPE, EGL_PBUFFER_BIT, EGL_RENDERABLE_TYPE,
                                 EGL_OPENGL_ES2_BIT, EGL_NONE};
  const EGLint context_attrs[] = {EGL_CONTEXT_CLIENT_VERSION, 2, EGL_NONE};
  // Nothing is drawn; one pixel is enough to make the context current without a window.
  const EGLint surface_attrs[] = {EGL_WIDTH, 1, EGL_HEIGHT, 1, EGL_NONE};
  EGLConfig config = nullptr;
  EGLint count = 0;
  EGLContext context = EGL_NO_CONTEXT;
  EGLSurface surface = EGL_NO_SURFACE;
  // `eglBindAPI` decides which kind of context `eglCreateContext` makes. `eglChooseConfig` can
  // succeed with no match, hence the check on `count`.
  if (eglBindAPI(EGL_OPENGL_ES_API) && eglChooseConfig(egl, config_attrs, &config, 1, &count) &&
      count > 0) {
    context = eglCreateContext(egl, config, EGL_NO_CONTEXT, context_attrs);
    surface = eglCreatePbufferSurface(egl, config, surface_attrs);
  }
  if (context != EGL_NO_CONTEXT && surface != EGL_NO_SURFACE &&
      eglMakeCurrent(egl, surface, surface, context)) {
    const auto* renderer = reinterpret_cast<const char*>(glGetString(GL_RENDERER));
    probe.gl = renderer != nullptr;
    // Copies the text while the context that owns it still exists.
    if (renderer != nullptr) probe.renderer = renderer;
    // A context or surface that is still current is not destroyed until it is released, so unbind
    // before the clean-up.
    eglMakeCurrent(egl, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
  }
  if (surface != EGL_NO_SURFACE) eglDestroySurface(egl, surface);
  if (context != EGL_NO_CONTEXT) eglDestroyContext(egl, context);
  eglTerminate(egl);
  // Resets this thread's EGL state, including the API bound above.
  eglReleaseThread();
  return probe;
}

}  // namespace brantover::shell::detail
