/*
 * Declares the JavaScript sources, as C strings, for injection into the shell's pages.
 */
#pragma once

namespace brantover::shell::detail {

extern const char* const kBridgeScript;
extern const char* const kGlobalCoreScript;
extern const char* const kGlobalFsScript;
extern const char* const kGlobalShellScript;

}  // namespace brantover::shell::detail
