#pragma once
// The release public keys the agent accepts. The keys are built in at compile
// time (CMake's SYNCORA_RELEASE_KEYS, hex, as many as a key rotation needs).
// Builds made with SYNCORA_TEST_RELEASE_KEYS=ON (test and demo builds) also
// accept the keys named by the environment variable SYNCORA_RELEASE_KEYS;
// release builds never read it.

#include <array>
#include <optional>
#include <string_view>
#include <vector>

namespace syncora::update {

using PublicKey = std::array<unsigned char, 32>;

// 64 hex digits; nothing when the text is anything else.
std::optional<PublicKey> ParsePublicKey(std::string_view hex);

// The built-in keys, then those of the environment in a test build. Keys are
// separated by commas, semicolons or white space; a malformed one is skipped.
std::vector<PublicKey> ReleaseKeys();

// True when this build reads SYNCORA_RELEASE_KEYS.
bool AcceptsTestReleaseKeys();

}  // namespace syncora::update
