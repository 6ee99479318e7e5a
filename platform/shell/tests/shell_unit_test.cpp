/*
 * Checks the parts of the shell that need no window: the MIME lookup, the failures of Builder, and
 * the choice between GPU and CPU compositing. The table-driven tests print the failing input, so a
 * case can be added as one row.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "brantover/shell/shell.hpp"
#include "gpu_probe.hpp"

namespace shell = brantover::shell;

// Covers upper case, a missing extension, an unknown one, and a dot that belongs to a directory.
TEST(MimeType, ByExtension) {
  struct Case {
    const char* path;
    const char* type;
  } cases[] = {
      {"/index.html", "text/html"},
      {"/assets/index-DOW1Xa1a.js", "text/javascript"},  // module scripts need a script type
      {"/assets/x.MJS", "text/javascript"},
      {"/assets/index-CQ2XiqSx.css", "text/css"},
      {"/a/b.svg", "image/svg+xml"},
      {"/fonts/f.woff2", "font/woff2"},
      {"/favicon.ico", "image/x-icon"},
      {"/noext", "application/octet-stream"},
      {"/dir.d/noext", "application/octet-stream"},
      {"/x.unknown", "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(shell::mime_type_for(c.path), c.type) << c.path;
}

struct Counter {
  int value;
};

TEST(Builder, RegisteringATypeTwiceIsFatal) {
  // The statement runs in a child process because it exits. The pattern is matched against the
  // child's stderr, so it also shows that the type name is readable.
  EXPECT_EXIT(
      {
        shell::Builder builder;
        builder.manage(Counter{1}).manage(Counter{2});
      },
      testing::ExitedWithCode(101), "Counter.*already managed");
}

TEST(Builder, RunWithoutADisplayFails) {
  // Both variables must go, or GTK could still connect through the other one.
  unsetenv("DISPLAY");
  unsetenv("WAYLAND_DISPLAY");
  shell::Builder builder;
  shell::Context context;
  context.windows.push_back({.label = "main", .url = "index.html", .title = "t"});
  auto result = builder.run(std::move(context));
  EXPECT_FALSE(result.ok);
  EXPECT_FALSE(result.error.empty());
}

// Compositing goes to the GPU only where GL is drawn by one: a CPU rasteriser leaves layers that
// fade or turn unpainted.
TEST(GpuProbe, CompositesOnlyOnAGpu) {
  namespace d = brantover::shell::detail;
  // "LLVM" alone does not mean a CPU rasteriser: the radeonsi row names it and counts as a GPU,
  // while llvmpipe does not, in either case.
  struct Case {
    d::GpuProbe probe;
    bool gpu;
  } cases[] = {
      {{true, "llvmpipe (LLVM 15.0.6, 256 bits)"}, false},
      {{true, "softpipe"}, false},
      {{true, "Mesa OffScreen / Software Rasterizer"}, false},
      {{true, "SwiftShader Device (Subzero)"}, false},
      {{true, "LLVMPIPE"}, false},
      {{true, ""}, false},
      {{false, ""}, false},
      {{true, "Mesa Intel(R) UHD Graphics 620 (KBL GT2)"}, true},
      {{true, "AMD Radeon RX 6600 (radeonsi, navi23, LLVM 15.0.6, DRM 3.49)"}, true},
      {{true, "NVIDIA GeForce GTX 1650/PCIe/SSE2"}, true},
      {{true, "virgl (Mesa Intel(R) UHD Graphics)"}, true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(d::gpu_rendering_available(c.probe), c.gpu) << "\"" << c.probe.renderer << "\"";
}
