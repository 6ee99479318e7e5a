// The application context the shell is started with: who the application is, its one window,
// its security switches, the embedded assets and the access-control data. Plain values, built
// once before `Builder::run` and never changed afterwards.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brantover::shell {

struct WindowConfig {
  std::string label;
  std::string url;  // relative to the application's own origin, e.g. "index.html"
  std::string title;
  int width = 800;   // logical pixels
  int height = 600;
  bool resizable = true;
  bool decorations = true;
  bool visible = true;
  bool focus = true;
  bool file_drop = true;  // dropped files are taken by the shell, never navigated to
};

// Serves the embedded front end. `get` returns the uncompressed bytes of the entry with exactly
// that key ("/index.html"), or nothing. Must be safe to call from the main thread at any time.
struct AssetProvider {
  std::function<std::optional<std::string>(std::string_view key)> get;
  std::vector<std::string> script_hashes;  // content-security source expressions
  std::map<std::string, std::vector<std::string>> inline_hashes;  // per page; empty here
};

// A 32 x 32 (or other size) 8-bit RGBA image, rows from the top.
struct Icon {
  std::vector<std::uint8_t> rgba;
  int width = 0;
  int height = 0;
};

struct SemVer {
  std::uint64_t major = 0, minor = 0, patch = 0;
};

struct PackageInfo {
  std::string name;
  SemVer version;
  std::string authors;
  std::string description;
  std::string crate_name;
};

// One permission manifest: a named group of permissions. `default_set` lists the permissions
// that "<name>:default" stands for.
struct PermissionManifest {
  std::string name;
  std::vector<std::string> default_set;
  std::vector<std::string> commands;  // commands its permissions may allow
};

struct Capability {
  std::string identifier;
  std::string description;
  std::vector<std::string> windows;
  bool local = true;                 // pages of the application's own origin only
  std::vector<std::string> permissions;
};

// One resolved grant: the page of a window matching `window_pattern`, loaded from the local
// origin, may call the plugin command `command` ("plugin:event|listen").
struct Grant {
  std::string command;
  std::string window_pattern;
  bool local = true;
};

struct Context {
  // identity
  std::string product_name;
  std::string version;
  std::string identifier;  // also names the webview's persistent data directory

  std::vector<WindowConfig> windows;

  bool global_api = false;  // inject `global_scripts` into every page
  bool freeze_prototype = false;
  std::optional<std::string> csp;  // none: no content-security policy

  std::string frontend_dist;  // build data only
  std::string dev_url;        // build data only: a development build could load from here

  std::vector<std::string> bundle_icons;  // packaging data only

  std::vector<std::string> global_scripts;
  AssetProvider assets;
  std::optional<Icon> default_window_icon;
  PackageInfo package;

  std::vector<PermissionManifest> manifests;
  std::vector<Capability> capabilities;
  std::vector<Grant> grants;
};

}  // namespace brantover::shell
