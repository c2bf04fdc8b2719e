#pragma once
// Signed releases. Beside each release's "Syncora.zip" the download folder
// keeps "Syncora.zip.sig", a short text of four lines, each ended by "\n":
//
//   syncora-release-v1
//   version: 2023.07.15
//   sha256: <SHA-256 of Syncora.zip, 64 lower-case hex digits>
//   signature: <Ed25519 signature, 128 lower-case hex digits>
//
// The signature (libsodium's crypto_sign_detached) covers the first three
// lines exactly as they stand, newlines included. The version is the release
// folder's name: the dotted form of the "versao" the update service announces.
// No archive is downloaded before its signature file has been accepted, and
// nothing of it is unpacked before its digest matches the signed one.

#include <QString>
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "update/ReleaseKeys.h"

namespace syncora::update {

inline constexpr const char* kSignatureName = "Syncora.zip.sig";
inline constexpr const char* kReleaseContext = "syncora-release-v1";

struct SignedRelease {
  std::string message;  // the signed lines
  std::string version;  // dotted, "2023.07.15"
  std::string sha256;   // lower-case hex
  std::array<unsigned char, 64> signature{};
};

// The signature file read strictly; nothing when it is not in the form above.
std::optional<SignedRelease> ParseSignatureFile(std::string_view text);

// SHA-256 of a file's content, lower-case hex. Throws UpdateError when the
// file cannot be read.
std::string Sha256OfFile(const QString& path);

// Refuses (ReleaseRefused) an announced version that is not a dotted date or
// not newer than the running one (compact, "20230601"): an old release, even
// a genuinely signed one, is never installed again.
void RequireNewerVersion(const QString& announced, const QString& running);

// Accepts the signature file or throws ReleaseRefused naming the first check
// that failed: keys to check with, a readable signature file, a signature by
// one of `keys`, the signed version equal to the announced one and newer than
// the running one. Needs no archive: a release is judged before its archive
// is downloaded. Returns what was signed.
SignedRelease VerifySignature(std::string_view signatureFile, const QString& announced,
                              const QString& running, const std::vector<PublicKey>& keys);

// Accepts the archive of a release whose signature was accepted, or throws
// ReleaseRefused when its SHA-256 is not the signed one.
void VerifyArchive(const SignedRelease& release, const QString& archivePath);

// Both checks, in that order.
void VerifyRelease(std::string_view signatureFile, const QString& archivePath,
                   const QString& announced, const QString& running,
                   const std::vector<PublicKey>& keys);

}  // namespace syncora::update
