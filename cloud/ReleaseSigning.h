#pragma once
// The release side of signed updates: key pairs and the signature file
// "Syncora.zip.sig" that the agent checks before it unpacks a release.
//
//   syncora-release-v1
//   version: <release folder, YYYY.MM.DD>
//   sha256: <SHA-256 of Syncora.zip, lower-case hex>
//   signature: <Ed25519 over the three lines above, newlines included, hex>
//
// Made apart from the agent's own reading of the file, so that the tests see
// two independent ends of the same format.

#include <string>
#include <string_view>
#include <vector>

namespace syncora::cloud {

struct ReleaseKeyPair {
  std::string publicHex;  // 64 hex digits: what the agent carries built in
  std::string secretHex;  // 128 hex digits: never leaves the release machine
};

ReleaseKeyPair MakeReleaseKeyPair();

std::string Sha256Hex(std::string_view bytes);
// Throws std::runtime_error when the file cannot be read.
std::string Sha256OfFile(const std::string& path);

// The signature file for an archive with this SHA-256 released as `version`.
// Throws std::runtime_error on a malformed key or version.
std::string ReleaseSignatureFile(std::string_view version, std::string_view sha256Hex,
                                 std::string_view secretHex);

// The public key (64 hex digits) of a secret key. Throws std::runtime_error
// on a malformed key.
std::string PublicKeyOf(std::string_view secretHex);

// Checks a signature file against the archive's SHA-256, the release's
// version and the trusted public keys (hex). Returns an empty text when it
// holds, otherwise what is wrong.
std::string CheckReleaseSignature(std::string_view signatureFile, std::string_view version,
                                  std::string_view sha256Hex,
                                  const std::vector<std::string>& trustedKeys);

}  // namespace syncora::cloud
