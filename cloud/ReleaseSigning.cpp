/*
 * Makes and checks Ed25519 release signatures with libsodium, and hashes archives with SHA-256.
 * Every entry point calls Init first, so none depends on another having run. Signing and checking
 * build the same three-line message from version and digest. The signature file is that message
 * followed by a hex signature line, and the checker compares the message byte for byte before
 * verifying it against each trusted key. Secret-key bytes are wiped from the stack once used.
 */
#include "cloud/ReleaseSigning.h"

#include <sodium.h>

#include <fstream>
#include <stdexcept>
#include <vector>

namespace syncora::cloud {
namespace {

// sodium_init may be called repeatedly; after the first success it returns 1, which passes.
void Init() {
  if (sodium_init() < 0) throw std::runtime_error("libsodium cannot start");
}

// sodium_bin2hex writes a terminating NUL, hence the extra byte that pop_back removes: 32 bytes
// become 64 lower-case digits.
std::string Hex(const unsigned char* data, size_t size) {
  std::string out(size * 2 + 1, '\0');
  sodium_bin2hex(out.data(), out.size(), data, size);
  out.pop_back();
  return out;
}

}  // namespace

// A public key is 32 bytes and a secret key 64, so the pair is 64 and 128 hex digits.
ReleaseKeyPair MakeReleaseKeyPair() {
  Init();
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
  crypto_sign_keypair(pk, sk);
  ReleaseKeyPair pair{Hex(pk, sizeof pk), Hex(sk, sizeof sk)};
  sodium_memzero(sk, sizeof sk);
  return pair;
}

std::string Sha256Hex(std::string_view bytes) {
  Init();
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  return Hex(digest, sizeof digest);
}

std::string Sha256OfFile(const std::string& path) {
  Init();
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  crypto_hash_sha256_state state;
  crypto_hash_sha256_init(&state);
  std::vector<char> buffer(1 << 16);
  // Reads 64 KiB at a time. The last read is short and sets eof and fail, but gcount still reports
  // the bytes it got, so they are hashed before the loop ends.
  while (in) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    const std::streamsize n = in.gcount();
    if (n > 0)
      crypto_hash_sha256_update(&state, reinterpret_cast<const unsigned char*>(buffer.data()),
                                static_cast<unsigned long long>(n));
  }
  // Ending without eof means a read failed partway, so no digest of half a file is returned.
  if (!in.eof()) throw std::runtime_error("cannot read " + path);
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256_final(&state, digest);
  return Hex(digest, sizeof digest);
}

std::string ReleaseSignatureFile(std::string_view version, std::string_view sha256Hex,
                                 std::string_view secretHex) {
  Init();
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
  size_t length = 0;
  // Whitespace in the key text is skipped, and the decoded length must be exactly 64 bytes.
  if (sodium_hex2bin(sk, sizeof sk, secretHex.data(), secretHex.size(), " \t\r\n", &length,
                     nullptr) != 0 ||
      length != sizeof sk)
    throw std::runtime_error("malformed release secret key");
  // A newline in either value would add lines to the signed message and shift the layout the
  // checker expects.
  if (version.find('\n') != std::string_view::npos ||
      sha256Hex.find('\n') != std::string_view::npos)
    throw std::runtime_error("malformed version or digest");
  const std::string message = "syncora-release-v1\nversion: " + std::string(version) +
                              "\nsha256: " + std::string(sha256Hex) + "\n";
  unsigned char signature[crypto_sign_BYTES];
  crypto_sign_detached(signature, nullptr, reinterpret_cast<const unsigned char*>(message.data()),
                       message.size(), sk);
  sodium_memzero(sk, sizeof sk);
  return message + "signature: " + Hex(signature, sizeof signature) + "\n";
}

namespace {

bool FromHex(std::string_view hex, unsigned char* out, size_t size) {
  size_t length = 0;
  return sodium_hex2bin(out, size, hex.data(), hex.size(), " \t\r\n", &length, nullptr) == 0 &&
         length == size;
}

}  // namespace

std::string PublicKeyOf(std::string_view secretHex) {
  Init();
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
  if (!FromHex(secretHex, sk, sizeof sk)) throw std::runtime_error("malformed release secret key");
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  // A libsodium Ed25519 secret key holds the public key in its second half; this copies it out.
  crypto_sign_ed25519_sk_to_pk(pk, sk);
  sodium_memzero(sk, sizeof sk);
  return Hex(pk, sizeof pk);
}

std::string CheckReleaseSignature(std::string_view signatureFile, std::string_view version,
                                  std::string_view sha256Hex,
                                  const std::vector<std::string>& trustedKeys) {
  Init();
  const std::string expected = "syncora-release-v1\nversion: " + std::string(version) +
                               "\nsha256: " + std::string(sha256Hex) + "\n";
  // The signed part must match version and digest byte for byte, so an upper-case digest does not
  // match a lower-case one.
  if (signatureFile.substr(0, expected.size()) != expected)
    return "the signature file is not for version " + std::string(version) +
           " and this archive's SHA-256";
  const std::string_view rest = signatureFile.substr(expected.size());
  const std::string_view prefix = "signature: ";
  unsigned char signature[crypto_sign_BYTES];
  // The rest must be "signature: ", 128 hex digits and one newline (140 characters), with nothing
  // after.
  if (rest.substr(0, prefix.size()) != prefix || rest.size() != prefix.size() + 128 + 1 ||
      rest.back() != '\n' || !FromHex(rest.substr(prefix.size(), 128), signature, sizeof signature))
    return "unreadable signature line";
  // Keys that are not valid hex of 32 bytes are skipped. The first key that verifies ends the
  // search with an empty text. An empty key list reaches the final message.
  for (const std::string& key : trustedKeys) {
    unsigned char pk[crypto_sign_PUBLICKEYBYTES];
    if (!FromHex(key, pk, sizeof pk)) continue;
    if (crypto_sign_verify_detached(signature,
                                    reinterpret_cast<const unsigned char*>(expected.data()),
                                    expected.size(), pk) == 0)
      return {};
  }
  return "not signed by any trusted release key";
}

}  // namespace syncora::cloud
