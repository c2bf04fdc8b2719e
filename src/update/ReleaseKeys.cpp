/*
 * Builds the list of accepted release public keys. The compiled-in hex list is split into tokens
 * and each token is decoded with libsodium. Only in builds defined with SYNCORA_TEST_RELEASE_KEYS
 * are the keys from the settings' testReleaseKeys added after them.
 */
#include "update/ReleaseKeys.h"

#include <sodium.h>

#include <string>

#include "platform/Settings.h"

#ifndef SYNCORA_BUILTIN_RELEASE_KEYS
#define SYNCORA_BUILTIN_RELEASE_KEYS ""
#endif

namespace syncora::update {
namespace {

void AddKeys(std::string_view list, std::vector<PublicKey>& keys) {
  size_t start = 0;
  // The loop runs while start <= size, so the last token is still parsed whether or not a
  // separator follows it. Adjacent separators yield empty tokens, which ParsePublicKey rejects by
  // length.
  while (start <= list.size()) {
    size_t end = list.find_first_of(",; \t\r\n", start);
    if (end == std::string_view::npos) end = list.size();
    if (auto key = ParsePublicKey(list.substr(start, end - start))) keys.push_back(*key);
    start = end + 1;
  }
}

}  // namespace

std::optional<PublicKey> ParsePublicKey(std::string_view hex) {
  if (hex.size() != 64) return std::nullopt;
  PublicKey key{};
  size_t length = 0;
  if (sodium_hex2bin(key.data(), key.size(), hex.data(), hex.size(), nullptr, &length, nullptr) !=
          0 ||
      length != key.size())
    return std::nullopt;
  return key;
}

bool AcceptsTestReleaseKeys() {
#ifdef SYNCORA_TEST_RELEASE_KEYS
  return true;
#else
  return false;
#endif
}

std::vector<PublicKey> ReleaseKeys() {
  std::vector<PublicKey> keys;
  AddKeys(SYNCORA_BUILTIN_RELEASE_KEYS, keys);
  if (AcceptsTestReleaseKeys()) AddKeys(AppSettings().testReleaseKeys, keys);
  return keys;
}

}  // namespace syncora::update
