// The scripts of the shell's global script API, for the application context's script list.
#pragma once

#include <string>
#include <vector>

namespace brantover::shell {

// The global object's script, then the file-system and link-opening plugins' additions, in the
// order they are injected.
std::vector<std::string> global_api_scripts();

}  // namespace brantover::shell
