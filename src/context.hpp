// The application context the window shell runs with: identity, the window "main", icons,
// build and security settings, access-control data and the embedded front end. Every value is
// fixed when the program is built.
#pragma once

#include "brantover/shell/context.hpp"
#include "tovanka/result.hpp"

namespace brantover::app {

// Builds the record. Fails only if one of its fixed texts (the version, the development URL)
// does not parse, which the caller treats as fatal. Allocates; call once.
tovanka::Result<shell::Context> generated_context();

}  // namespace brantover::app
