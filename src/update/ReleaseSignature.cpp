/*
 * Checks a release in two stages. VerifySignature parses the four-line signature file strictly and
 * tries its detached Ed25519 signature against each key until one matches. It then requires the
 * signed version to equal the announced one and to be newer than the running one. VerifyArchive
 * later compares the archive's streamed SHA-256 with the signed digest. Failed checks throw
 * ReleaseRefused; a libsodium start failure or a read failure throws UpdateError.
 */
#include "update/ReleaseSignature.h"

#include <sodium.h>

#include <QFile>

#include "update/LiveUpdate.h"

namespace syncora::update {
namespace {

[[noreturn]] void Refuse(const std::string& why) {
  throw ReleaseRefused(why);
}

bool LowerHex(std::string_view s) {
  for (const char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

bool DottedDate(std::string_view v) {
  // Accepts exactly ten characters, with dots at positions 4 and 7 and digits everywhere else, as
  // in "2023.07.15".
  if (v.size() != 10 || v[4] != '.' || v[7] != '.') return false;
  for (size_t i = 0; i < v.size(); ++i)
    if (i != 4 && i != 7 && (v[i] < '0' || v[i] > '9')) return false;
  return true;
}

std::string Compact(std::string_view dotted) {
  // Drops the dots, so "2023.07.15" becomes "20230715", the same form as the running version.
  return std::string(dotted.substr(0, 4)) + std::string(dotted.substr(5, 2)) +
         std::string(dotted.substr(8, 2));
}

// The rest of `text` after `prefix` up to the next "\n", which `pos` then
// passes; nothing when the line does not start with the prefix.
std::optional<std::string_view> Line(std::string_view text, size_t& pos, std::string_view prefix) {
  const size_t end = text.find('\n', pos);
  // A line without its closing "\n" does not count, so the signature line must end with a newline
  // too.
  if (end == std::string_view::npos) return std::nullopt;
  const std::string_view line = text.substr(pos, end - pos);
  if (line.substr(0, prefix.size()) != prefix) return std::nullopt;
  pos = end + 1;
  return line.substr(prefix.size());
}

void InitSodium() {
  if (sodium_init() < 0) throw UpdateError("libsodium cannot start");
}

}  // namespace

std::optional<SignedRelease> ParseSignatureFile(std::string_view text) {
  size_t pos = 0;
  const auto context = Line(text, pos, kReleaseContext);
  // The context line must be exactly kReleaseContext, with nothing after it.
  if (!context || !context->empty()) return std::nullopt;
  const auto version = Line(text, pos, "version: ");
  const auto sha = Line(text, pos, "sha256: ");
  if (!version || !sha) return std::nullopt;
  // Marks the end of the sha256 line, so the signed message is the first three lines with their
  // newlines.
  const size_t signedEnd = pos;
  const auto signature = Line(text, pos, "signature: ");
  // pos must reach the end of the text, so anything after the signature line makes the file
  // unreadable.
  if (!signature || pos != text.size()) return std::nullopt;
  // 64 hex digits give the 32-byte digest and 128 give the 64-byte signature. Lower case only,
  // matching the sodium_bin2hex output that VerifyArchive compares against.
  if (!DottedDate(*version) || sha->size() != 64 || !LowerHex(*sha) || signature->size() != 128 ||
      !LowerHex(*signature))
    return std::nullopt;

  SignedRelease r;
  r.message = std::string(text.substr(0, signedEnd));
  r.version = std::string(*version);
  r.sha256 = std::string(*sha);
  size_t length = 0;
  if (sodium_hex2bin(r.signature.data(), r.signature.size(), signature->data(), signature->size(),
                     nullptr, &length, nullptr) != 0 ||
      length != r.signature.size())
    return std::nullopt;
  return r;
}

std::string Sha256OfFile(const QString& path) {
  InitSodium();
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) throw UpdateError("cannot read " + path.toStdString());
  crypto_hash_sha256_state state;
  crypto_hash_sha256_init(&state);
  // Reading in 64 KiB chunks keeps memory use the same whatever the archive's size.
  std::vector<unsigned char> buffer(1 << 16);
  for (;;) {
    const qint64 n =
        file.read(reinterpret_cast<char*>(buffer.data()), static_cast<qint64>(buffer.size()));
    if (n < 0) throw UpdateError("cannot read " + path.toStdString());
    if (n == 0) break;
    crypto_hash_sha256_update(&state, buffer.data(), static_cast<unsigned long long>(n));
  }
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256_final(&state, digest);
  // Two hex digits per digest byte plus the terminating NUL, which sodium_bin2hex writes.
  char hex[crypto_hash_sha256_BYTES * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
  return hex;
}

// Example: announced "2023.07.15" against running "20230601" compares "20230715" with "20230601"
// and passes. An announced version equal to the running one is refused.
void RequireNewerVersion(const QString& announced, const QString& running) {
  const std::string dotted = announced.toStdString();
  if (!DottedDate(dotted)) Refuse("versão anunciada malformada (\"" + dotted + "\")");
  // Same width, digits only: text order is date order.
  if (Compact(dotted) <= running.toStdString())
    Refuse("a versão " + dotted + " não é mais nova que a versão em uso " + running.toStdString());
}

SignedRelease VerifySignature(std::string_view signatureFile, const QString& announced,
                              const QString& running, const std::vector<PublicKey>& keys) {
  InitSodium();
  if (keys.empty()) Refuse("este programa não tem nenhuma chave de versão");
  std::optional<SignedRelease> release = ParseSignatureFile(signatureFile);
  if (!release) Refuse(std::string("assinatura ilegível (") + kSignatureName + ")");

  bool verified = false;
  // Any one key is enough, so during a key rotation releases signed with either the old or the new
  // key are accepted.
  for (const PublicKey& key : keys) {
    if (crypto_sign_verify_detached(release->signature.data(),
                                    reinterpret_cast<const unsigned char*>(release->message.data()),
                                    release->message.size(), key.data()) == 0) {
      verified = true;
      break;
    }
  }
  if (!verified) Refuse("assinatura não confere com nenhuma chave de versão");

  // Checked only after the signature holds, so a genuinely signed file of another release is not
  // accepted for the announced one.
  if (QString::fromStdString(release->version) != announced)
    Refuse("assinatura da versão " + release->version + ", não da anunciada " +
           announced.toStdString());
  RequireNewerVersion(announced, running);
  return std::move(*release);
}

void VerifyArchive(const SignedRelease& release, const QString& archivePath) {
  if (Sha256OfFile(archivePath) != release.sha256)
    Refuse(std::string(kArchiveName) + " não confere com o resumo SHA-256 assinado");
}

void VerifyRelease(std::string_view signatureFile, const QString& archivePath,
                   const QString& announced, const QString& running,
                   const std::vector<PublicKey>& keys) {
  // The signature is judged first; the archive's digest is only compared against a digest that has
  // been verified.
  VerifyArchive(VerifySignature(signatureFile, announced, running, keys), archivePath);
}

}  // namespace syncora::update
