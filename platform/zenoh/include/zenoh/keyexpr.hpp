// Key expressions: "/"-separated chunks where "*" stands for one chunk, "**" for any number of
// chunks (none included) and "$*" for any text inside one chunk.
#pragma once

#include "zenoh/result.hpp"

#include <string>
#include <string_view>

namespace brantover::zenoh {

// Checks that `key` is a usable key expression (no empty chunk, no leading or trailing "/", no
// "#" or "?", "**" only as a whole chunk, "$" only in "$*") and returns it in canonical form
// ("$*" alone becomes "*", "**/**" becomes "**").
Result<std::string> canonize_keyexpr(std::string_view key);

// True when some key matches both expressions. Pure; safe from any thread. Works on any text,
// including malformed expressions from the network (they simply match less).
bool keyexpr_intersects(std::string_view a, std::string_view b);

}  // namespace brantover::zenoh
