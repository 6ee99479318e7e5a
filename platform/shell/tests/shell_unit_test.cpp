#include <gtest/gtest.h>

#include <cstdlib>

#include "brantover/shell/shell.hpp"

namespace shell = brantover::shell;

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
  EXPECT_EXIT(
      {
        shell::Builder builder;
        builder.manage(Counter{1}).manage(Counter{2});
      },
      testing::ExitedWithCode(101), "Counter.*already managed");
}

TEST(Builder, RunWithoutADisplayFails) {
  unsetenv("DISPLAY");
  unsetenv("WAYLAND_DISPLAY");
  shell::Builder builder;
  shell::Context context;
  context.windows.push_back({.label = "main", .url = "index.html", .title = "t"});
  auto result = builder.run(std::move(context));
  EXPECT_FALSE(result.ok);
  EXPECT_FALSE(result.error.empty());
}
