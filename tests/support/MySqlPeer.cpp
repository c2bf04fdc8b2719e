/*
 * Runs a small server speaking the MySQL protocol, for tests. An accept thread polls the TCP
 * listener, the Unix socket listener and a wake pipe, and hands each accepted socket to a worker
 * thread. The worker sends the greeting, parses the handshake response, checks the password
 * through Authenticate and FullPassword, records a Login and then answers a few commands. Impl's
 * mutex guards the login list, the password cache, the set of open sockets and the stopping flag,
 * which workers, the accept thread and the public getters all share. The destructor stops
 * accepting, shuts the open sockets so that blocked workers return, joins them and removes the
 * socket folder.
 */
#include "support/MySqlPeer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <thread>

#include "support/MySqlWire.h"

namespace syncora::test {
namespace {

using mysql::Packet;
using mysql::Reader;
using mysql::Writer;

constexpr std::string_view kCachingSha2 = "caching_sha2_password";
constexpr std::string_view kSha256 = "sha256_password";
constexpr std::string_view kNative = "mysql_native_password";
// Sent in every OK and EOF packet, so clients see autocommit on.
constexpr uint16_t kStatusAutocommit = 0x0002;
// The greeting carries the scramble in two parts, the first 8 bytes and then the remaining 12, and
// announces 21 as its length, counting the 0 that ends it.
constexpr size_t kNonceLength = 20;

// Capability flags (Protocol::CapabilityFlags).
constexpr uint32_t kLongPassword = 1u << 0;  // set by MySQL, clear on MariaDB
constexpr uint32_t kFoundRows = 1u << 1;
constexpr uint32_t kLongFlag = 1u << 2;
constexpr uint32_t kConnectWithDb = 1u << 3;
constexpr uint32_t kNoSchema = 1u << 4;
constexpr uint32_t kOdbc = 1u << 6;
constexpr uint32_t kLocalFiles = 1u << 7;
constexpr uint32_t kIgnoreSpace = 1u << 8;
constexpr uint32_t kProtocol41 = 1u << 9;
constexpr uint32_t kInteractive = 1u << 10;
constexpr uint32_t kIgnoreSigpipe = 1u << 12;
constexpr uint32_t kTransactions = 1u << 13;
constexpr uint32_t kReserved = 1u << 14;
constexpr uint32_t kSecureConnection = 1u << 15;
constexpr uint32_t kMultiStatements = 1u << 16;
constexpr uint32_t kMultiResults = 1u << 17;
constexpr uint32_t kPsMultiResults = 1u << 18;
constexpr uint32_t kPluginAuth = 1u << 19;
constexpr uint32_t kConnectAttrs = 1u << 20;
constexpr uint32_t kPluginAuthLenencData = 1u << 21;
constexpr uint32_t kCanHandleExpiredPasswords = 1u << 22;
constexpr uint32_t kSessionTrack = 1u << 23;
constexpr uint32_t kDeprecateEof = 1u << 24;
// What a MySQL 8.0 server without TLS announces, less what the peer does not
// implement: compression, optional result set metadata, query attributes and
// multi-factor authentication.
constexpr uint32_t kServerCapabilities =
    kLongPassword | kFoundRows | kLongFlag | kConnectWithDb | kNoSchema | kOdbc | kLocalFiles |
    kIgnoreSpace | kProtocol41 | kInteractive | kIgnoreSigpipe | kTransactions | kReserved |
    kSecureConnection | kMultiStatements | kMultiResults | kPsMultiResults | kPluginAuth |
    kConnectAttrs | kPluginAuthLenencData | kCanHandleExpiredPasswords | kSessionTrack |
    kDeprecateEof;

// caching_sha2_password's one-byte messages.
constexpr char kFastAuthSuccess = 0x03;
constexpr char kPerformFullAuthentication = 0x04;
constexpr char kCachingSha2KeyRequest = 0x02;
constexpr char kSha256KeyRequest = 0x01;
// This has the same value as kSha256KeyRequest but another role: it is the first byte of a
// server's AuthMoreData packet, while a key request is the client's whole one-byte message.
constexpr char kAuthMoreData = 0x01;

// Hashes a and then b as one message, so Sha1(nonce, stored) is SHA1 of their concatenation. The
// context is freed before any failure throws, whichever OpenSSL step failed.
std::string Digest(const EVP_MD* md, std::string_view a, std::string_view b = {}) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned length = 0;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  const bool ok = ctx && EVP_DigestInit_ex(ctx, md, nullptr) == 1 &&
                  EVP_DigestUpdate(ctx, a.data(), a.size()) == 1 &&
                  EVP_DigestUpdate(ctx, b.data(), b.size()) == 1 &&
                  EVP_DigestFinal_ex(ctx, out, &length) == 1;
  EVP_MD_CTX_free(ctx);
  if (!ok) throw std::runtime_error("MySQL peer: digest failed");
  return std::string(reinterpret_cast<char*>(out), length);
}

std::string Sha256(std::string_view a, std::string_view b = {}) {
  return Digest(EVP_sha256(), a, b);
}

std::string Sha1(std::string_view a, std::string_view b = {}) {
  return Digest(EVP_sha1(), a, b);
}

// `data` XOR `key`, the key repeated as often as needed.
std::string Xor(std::string_view data, std::string_view key) {
  std::string out(data);
  // An empty key leaves the data unchanged, since the loop condition stops before the modulo.
  for (size_t i = 0; i < out.size() && !key.empty(); ++i) out[i] ^= key[i % key.size()];
  return out;
}

// Random bytes as MySQL makes its nonces: 7-bit, never 0 or '$'.
std::string MakeNonce() {
  std::string nonce(kNonceLength, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(nonce.data()), kNonceLength) != 1) {
    throw std::runtime_error("MySQL peer: no random bytes");
  }
  for (char& c : nonce) {
    // Clearing the top bit and then bumping 0 to 1 and '$' to '%' keeps every byte in 1..127. No
    // byte can then end the nonce early where the greeting puts a 0 after it.
    c = static_cast<char>(c & 0x7F);
    if (c == '\0' || c == '$') ++c;
  }
  return nonce;
}

// The server's RSA key pair, made once per test program (2048 bits, like the
// one a MySQL server generates at its first start).
struct RsaKeyPair {
  EVP_PKEY* key = nullptr;
  std::string publicPem;  // "-----BEGIN PUBLIC KEY-----", as the server sends it
};

const RsaKeyPair& ServerKey() {
  // A function-local static: the language runs this initializer once even when several workers
  // call first, and every connection reuses the pair. A failure throws out of the caller.
  static const RsaKeyPair pair = [] {
    RsaKeyPair p;
    p.key = EVP_RSA_gen(2048);
    BIO* bio = BIO_new(BIO_s_mem());
    char* data = nullptr;
    if (!p.key || !bio || PEM_write_bio_PUBKEY(bio, p.key) != 1) {
      throw std::runtime_error("MySQL peer: cannot make an RSA key");
    }
    const long size = BIO_get_mem_data(bio, &data);
    // The memory BIO's PEM text has no terminating 0, so it is copied by the size that
    // BIO_get_mem_data returns.
    p.publicPem.assign(data, static_cast<size_t>(size));
    BIO_free(bio);
    return p;
  }();
  return pair;
}

// Decrypts with the private key under OAEP padding. It first asks for the output size, then
// decrypts and trims to the real length. Any failure, for example a cipher text of the wrong size,
// gives nullopt, so the login is refused rather than the connection dropped.
std::optional<std::string> RsaDecrypt(std::string_view cipher) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(ServerKey().key, nullptr);
  const auto* in = reinterpret_cast<const unsigned char*>(cipher.data());
  size_t length = 0;
  std::string plain;
  bool ok = ctx && EVP_PKEY_decrypt_init(ctx) == 1 &&
            EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING) == 1 &&
            EVP_PKEY_decrypt(ctx, nullptr, &length, in, cipher.size()) == 1;
  if (ok) {
    plain.resize(length);
    ok = EVP_PKEY_decrypt(ctx, reinterpret_cast<unsigned char*>(plain.data()), &length, in,
                          cipher.size()) == 1;
    plain.resize(length);
  }
  EVP_PKEY_CTX_free(ctx);
  if (!ok) return std::nullopt;
  return plain;
}

// A text up to its first 0 byte.
std::string UpToNul(std::string_view text) {
  // With no 0 byte, find gives npos and substr keeps the whole text.
  return std::string(text.substr(0, text.find('\0')));
}

std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Strips whitespace and semicolons from both ends, so "SELECT @@version ;" matches like "SELECT
// @@version".
std::string_view Trim(std::string_view text) {
  while (!text.empty() &&
         (std::isspace(static_cast<unsigned char>(text.front())) || text.front() == ';')) {
    text.remove_prefix(1);
  }
  while (!text.empty() &&
         (std::isspace(static_cast<unsigned char>(text.back())) || text.back() == ';')) {
    text.remove_suffix(1);
  }
  return text;
}

// Packets of one connection, numbered as the protocol wants: every command
// starts at 0, every answer continues the count.
class Channel {
 public:
  explicit Channel(int fd) : fd_(fd) {}
  bool Send(std::string_view payload) {
    const int next = mysql::WritePacket(fd_, next_, payload);
    if (next < 0) return false;
    next_ = static_cast<uint8_t>(next);
    return true;
  }
  bool Receive(Packet& packet) {
    if (!mysql::ReadPacket(fd_, packet)) return false;
    next_ = static_cast<uint8_t>(packet.sequence + 1);
    return true;
  }
  // An OK with 0 affected rows and 0 last insert id. asEof swaps the 0x00 header for 0xFE, the
  // form of OK that ends a result set under DEPRECATE_EOF. Status and warnings follow only under
  // PROTOCOL_41.
  bool SendOk(uint32_t capabilities, bool asEof = false) {
    Writer w;
    w.U8(asEof ? 0xFE : 0x00).LenencInt(0).LenencInt(0);
    if (capabilities & kProtocol41) w.U16(kStatusAutocommit).U16(0);
    return Send(w.Payload());
  }
  bool SendError(uint16_t code, std::string_view state, std::string_view message) {
    // The ERR layout is 0xFF, the code, '#', the five-character SQL state and the message.
    return Send(Writer().U8(0xFF).U16(code).Bytes("#").Bytes(state).Bytes(message).Payload());
  }
  // 0xFE, 0 warnings, then the status flags.
  bool SendEof() { return Send(Writer().U8(0xFE).U16(0).U16(kStatusAutocommit).Payload()); }
  bool SendMoreData(std::string_view data) {
    return Send(Writer().U8(kAuthMoreData).Bytes(data).Payload());
  }

 private:
  int fd_;
  // Send numbers its packets from here, and Receive sets this to one past the packet it got. An
  // answer therefore continues the client's count, and each new command, which arrives numbered 0,
  // restarts it.
  uint8_t next_ = 0;
};

// A one-column, one-row text result set.
bool SendValue(Channel& ch, uint32_t capabilities, uint8_t collation, std::string_view name,
               std::string_view value) {
  // Without DEPRECATE_EOF, the column definitions and the rows each end with an EOF packet. With
  // it, only the rows end, with an OK whose header is 0xFE.
  const bool eofPackets = !(capabilities & kDeprecateEof);
  Writer column;
  column.LenencText("def").LenencText("").LenencText("").LenencText("").LenencText(name);
  // Catalog, schema, table, original table, name and original name, then 0x0C as the length of the
  // fixed fields: collation, a display length of 1024 and type VAR_STRING.
  column.LenencText("").LenencInt(0x0C).U16(collation).U32(1024).U8(0xFD /* VAR_STRING */);
  // Then flags 0, decimals 0x1F and two bytes of filler.
  column.U16(0).U8(0x1F).U16(0);
  // Sends the column count 1, the definition, an optional EOF, the row as one length-encoded text,
  // and the terminator. The && chain stops at the first send that fails.
  return ch.Send(Writer().LenencInt(1).Payload()) && ch.Send(column.Payload()) &&
         (!eofPackets || ch.SendEof()) && ch.Send(Writer().LenencText(value).Payload()) &&
         (eofPackets ? ch.SendEof() : ch.SendOk(capabilities, true));
}

}  // namespace

struct MySqlPeer::Impl {
  std::vector<Account> accounts;
  MySqlFlavour flavour;
  int tcpFd = -1;
  int localFd = -1;
  int wakePipe[2] = {-1, -1};
  unsigned port = 0;
  std::string folder;  // holds the local socket
  std::string socketPath;
  std::thread acceptThread;
  // Atomic because worker threads take ids concurrently; each greeting takes the next one,
  // starting at 8.
  std::atomic<uint32_t> nextConnectionId{8};

  mutable std::mutex mutex;
  std::vector<Login> logins;
  // The cache is filled only by a full caching_sha2_password authentication that succeeds, and
  // emptied by ForgetCachedPasswords.
  std::map<std::string, std::string> cache;  // user -> SHA256(SHA256(password))
  std::set<int> openFds;
  bool stopping = false;

  struct Worker {
    std::thread thread;
    // Shared with the worker thread, which sets it as its very last step. The accept thread can
    // then join finished workers without blocking.
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::list<Worker> workers;  // touched by the accept thread, and by the destructor after it

  void AcceptLoop() {
    for (;;) {
      pollfd fds[3] = {{tcpFd, POLLIN, 0}, {localFd, POLLIN, 0}, {wakePipe[0], POLLIN, 0}};
      // poll waits with no timeout. An interrupting signal retries; any other error ends
      // accepting.
      if (::poll(fds, 3, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // A byte on the wake pipe is the destructor's signal to stop.
      if (fds[2].revents) return;
      for (int i = 0; i < 2; ++i) {
        if (!fds[i].revents) continue;
        const int fd = ::accept4(fds[i].fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        {
          std::lock_guard lock(mutex);
          // The check and the insert happen under the same lock as the destructor's stopping flag.
          // A connection accepted after stopping was set is closed at once instead of getting a
          // worker.
          if (stopping) {
            ::close(fd);
            return;
          }
          openFds.insert(fd);
        }
        // Reaps finished workers so the list does not grow with every connection. Their done flag
        // is set last, so join returns at once.
        workers.remove_if([](Worker& w) {
          if (!w.done->load()) return false;
          w.thread.join();
          return true;
        });
        auto done = std::make_shared<std::atomic<bool>>(false);
        // Index 1 is localFd, in the order fds was built.
        const bool local = i == 1;
        workers.push_back({std::thread([this, fd, local, done] {
                             Serve(fd, local);
                             {
                               std::lock_guard lock(mutex);
                               openFds.erase(fd);
                             }
                             ::close(fd);
                             // Set after close, so a reaped worker has already released its
                             // socket.
                             done->store(true);
                           }),
                           done});
      }
    }
  }

  void Serve(int fd, bool local) {
    Channel ch(fd);
    const std::string nonce = MakeNonce();
    // Protocol::HandshakeV10.
    Writer greeting;
    // HandshakeV10 layout: protocol 10, the version text, the connection id and the first 8 nonce
    // bytes. Then a 0 filler, the low capability half, the collation, the status, the high
    // capability half, the scramble length 21 and 10 reserved zeros. Last come the other 12 nonce
    // bytes with a 0, and the default plugin name.
    greeting.U8(10).NulText(flavour.version).U32(nextConnectionId++).Bytes(nonce.substr(0, 8));
    greeting.U8(0).U16(kServerCapabilities & 0xFFFF).U8(flavour.collation).U16(kStatusAutocommit);
    greeting.U16(kServerCapabilities >> 16).U8(kNonceLength + 1).Zeros(10);
    greeting.Bytes(nonce.substr(8)).U8(0).NulText(flavour.defaultPlugin);
    Packet packet;
    if (!ch.Send(greeting.Payload()) || !ch.Receive(packet)) return;

    // Protocol::HandshakeResponse41.
    Reader r(packet.payload);
    // Only capabilities both sides have count, and the rest of the response is parsed according to
    // them.
    const uint32_t capabilities = r.U32() & kServerCapabilities;
    r.U32();  // max packet size
    r.U8();   // character set
    // 23 bytes of filler.
    r.Bytes(23);
    Login login;
    login.localSocket = local;
    login.user = r.NulText();
    std::string answer;
    if (capabilities & kPluginAuthLenencData) {
      answer = r.LenencText();
    } else {
      // Without lenenc auth data, a one-byte length comes before the answer.
      answer = r.Bytes(r.U8());
    }
    // The database name is read and dropped.
    if (capabilities & kConnectWithDb) r.NulText();
    // Without PLUGIN_AUTH, the client is taken to have answered with mysql_native_password.
    login.clientPlugin =
        capabilities & kPluginAuth ? std::string(r.NulText()) : std::string(kNative);
    // A short response, or a client lacking PROTOCOL_41 or SECURE_CONNECTION, gets ERR 1043 and no
    // login record.
    if (r.Failed() || !(capabilities & kProtocol41) || !(capabilities & kSecureConnection)) {
      ch.SendError(1043, "08S01", "Bad handshake");
      return;
    }

    // An unknown user goes through the same exchange as a known one, with a
    // password nobody has: the answer does not tell whether the user exists.
    Account account{login.user, MakeNonce(), flavour.defaultPlugin};
    // If the same user appears twice in accounts, the later entry wins.
    bool known = false;
    for (const Account& a : accounts) {
      if (a.user == login.user) {
        account = a;
        known = true;
      }
    }
    // After a switch, the client's new answer replaces the first one. The nonce stays the same, so
    // the answer is checked against the greeting's scramble.
    if (login.clientPlugin != account.plugin) {
      // Protocol::AuthSwitchRequest: the account's plugin, with the same nonce.
      login.switched = true;
      if (!ch.Send(Writer().U8(0xFE).NulText(account.plugin).Bytes(nonce).U8(0).Payload()) ||
          !ch.Receive(packet)) {
        return;
      }
      answer = packet.payload;
    }
    // Only decides the "using password: YES/NO" part of the refusal text.
    const bool passwordGiven = !answer.empty();
    std::optional<bool> accepted = Authenticate(ch, account, nonce, answer, login);
    if (!accepted) return;  // the client went away
    // An unknown user is refused even if the exchange passed.
    login.accepted = *accepted && known;
    {
      std::lock_guard lock(mutex);
      // Every completed authentication is recorded, accepted or not, before its result is sent.
      logins.push_back(login);
    }
    if (!login.accepted) {
      ch.SendError(1045, "28000",
                   "Access denied for user '" + login.user +
                       "'@'localhost' (using password: " + (passwordGiven ? "YES" : "NO") + ")");
      return;
    }
    // The command loop starts only if the OK reached the client.
    if (ch.SendOk(capabilities)) Commands(ch, capabilities, login.user);
  }

  // Whether `answer`, the client's first message of the account's plugin,
  // and what follows it prove the password; nullopt when the connection broke.
  std::optional<bool> Authenticate(Channel& ch, const Account& account, const std::string& nonce,
                                   const std::string& answer, Login& login) {
    // An empty answer is a login without a password. It passes only for an account whose password
    // is empty, and no plugin exchange follows.
    if (answer.empty()) return account.password.empty();
    if (account.plugin == kNative) {
      // The client sends SHA1(pw) XOR SHA1(nonce + stored). XOR with the same SHA1 gives back
      // SHA1(pw), whose own SHA1 must equal stored; 20 bytes is the SHA1 size.
      const std::string stored = Sha1(Sha1(account.password));
      return answer.size() == 20 && Sha1(Xor(answer, Sha1(nonce, stored))) == stored;
    }
    if (account.plugin == kSha256) {
      const FullAnswer full = FullPassword(ch, answer, nonce, kSha256KeyRequest, login);
      if (!full.connected) return std::nullopt;
      // A password that could not be decrypted is nullopt, which never equals a string, so the
      // login is refused.
      return full.password == account.password;
    }
    // An account with any other plugin name never authenticates.
    if (account.plugin != kCachingSha2) return false;
    // caching_sha2_password: the fast path from the cache, else the full one.
    if (answer.size() == 32) {
      std::lock_guard lock(mutex);
      auto it = cache.find(account.user);
      login.fastPath =
          it != cache.end() && Sha256(Xor(answer, Sha256(it->second, nonce))) == it->second;
    }
    if (login.fastPath) {
      return ch.SendMoreData(std::string(1, kFastAuthSuccess)) ? std::optional(true) : std::nullopt;
    }
    Packet packet;
    if (!ch.SendMoreData(std::string(1, kPerformFullAuthentication)) || !ch.Receive(packet)) {
      return std::nullopt;
    }
    const FullAnswer full = FullPassword(ch, packet.payload, nonce, kCachingSha2KeyRequest, login);
    if (!full.connected) return std::nullopt;
    if (full.password != account.password) return false;
    std::lock_guard lock(mutex);
    // Filled only after a full authentication succeeds, so the same user's next login can take the
    // fast path.
    cache[account.user] = Sha256(Sha256(account.password));
    return true;
  }

  struct FullAnswer {
    bool connected = false;
    std::optional<std::string> password;  // nullopt: it could not be decrypted
  };

  // The password of a full authentication: as it is on the local socket (a
  // secure connection to MySQL), else encrypted with the server's public key,
  // which the client may first ask for.
  FullAnswer FullPassword(Channel& ch, std::string message, const std::string& nonce,
                          char keyRequest, Login& login) {
    // A one-byte key request makes the server send its PEM public key as AuthMoreData and read the
    // encrypted password next. This happens even on the local socket, where the RSA path is then
    // used too.
    if (message.size() == 1 && message[0] == keyRequest) {
      login.keyRequested = true;
      Packet packet;
      if (!ch.SendMoreData(ServerKey().publicPem) || !ch.Receive(packet)) return {};
      message = packet.payload;
    } else if (login.localSocket) {
      // On the local socket without a key request, the message is the password in clear, ending at
      // its 0.
      return {true, UpToNul(message)};
    }
    const std::optional<std::string> plain = RsaDecrypt(message);
    if (!plain) return {true, std::nullopt};
    // The client encrypts pw + 0 XOR nonce. XOR with the nonce again and cutting at the 0 restores
    // the password.
    return {true, UpToNul(Xor(*plain, nonce))};
  }

  void Commands(Channel& ch, uint32_t capabilities, const std::string& user) {
    // The loop ends when the connection breaks or an empty payload arrives.
    for (Packet packet; ch.Receive(packet) && !packet.payload.empty();) {
      bool sent = true;
      switch (static_cast<uint8_t>(packet.payload[0])) {
        case 0x01:  // COM_QUIT
          return;
        case 0x02:  // COM_INIT_DB
        case 0x0E:  // COM_PING
          // COM_INIT_DB changes nothing here; both commands just get an OK.
          sent = ch.SendOk(capabilities);
          break;
        case 0x03:  // COM_QUERY
          sent = Query(ch, capabilities, std::string_view(packet.payload).substr(1), user);
          break;
        default:
          sent = ch.SendError(1047, "08S01", "Unknown command");
      }
      if (!sent) return;
    }
  }

  bool Query(Channel& ch, uint32_t capabilities, std::string_view sql, const std::string& user) {
    const std::string_view text = Trim(sql);
    const std::string lower = Lower(text);
    // A ';' left after Trim means several statements in one request, such as "SET a=1; SET b=2",
    // and those fall through to the error.
    if (lower.find(';') == std::string::npos) {
      if (lower.rfind("set ", 0) == 0) return ch.SendOk(capabilities);
      if (lower.rfind("select ", 0) == 0) {
        // The name is cut from the text in its original case, so the column is named as the client
        // wrote it, while the lookup uses the lowercase copy.
        const std::string_view expression = Trim(text.substr(7));
        const std::map<std::string, std::string> values = {
            {"@@version", flavour.version},
            {"@@version_comment", "MySQL Community Server - GPL"},
            {"@@character_set_server", flavour.charset},
            {"@@global.character_set_server", flavour.charset},
            {"@@max_allowed_packet", "67108864"},
            {"current_user()", user + "@%"},
        };
        if (auto it = values.find(Lower(expression)); it != values.end()) {
          return SendValue(ch, capabilities, flavour.collation, expression, it->second);
        }
      }
    }
    // Every statement not matched above, including SELECTs of other expressions, gets ERR 1235.
    return ch.SendError(1235, "42000",
                        "This version of MySQL doesn't yet support '" + std::string(text) + "'");
  }
};

MySqlPeer::MySqlPeer(std::vector<Account> accounts, MySqlFlavour flavour)
    : impl_(std::make_unique<Impl>()) {
  Impl& d = *impl_;
  d.accounts = std::move(accounts);
  d.flavour = std::move(flavour);
  ServerKey();  // made before the first client waits for it
  // mkdtemp replaces the XXXXXX in place with a unique name.
  char folder[] = "/tmp/syncora-mysql-XXXXXX";
  if (!::mkdtemp(folder)) throw std::runtime_error("MySQL peer: no folder for its socket");
  d.folder = folder;
  d.socketPath = d.folder + "/mysqld.sock";

  d.tcpFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  d.localFd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un local{};
  local.sun_family = AF_UNIX;
  // The last byte of sun_path stays 0 from the zero-initialised struct, even if the path is cut.
  std::strncpy(local.sun_path, d.socketPath.c_str(), sizeof local.sun_path - 1);
  // The zero-initialised address has port 0, so the kernel picks a free loopback port, which
  // getsockname then reads back. The first failing call throws with its errno.
  if (d.tcpFd < 0 || ::bind(d.tcpFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(d.tcpFd, 16) != 0 ||
      ::getsockname(d.tcpFd, reinterpret_cast<sockaddr*>(&addr), &len) != 0 || d.localFd < 0 ||
      ::bind(d.localFd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      ::listen(d.localFd, 16) != 0 || ::pipe2(d.wakePipe, O_CLOEXEC) != 0) {
    throw std::runtime_error(std::string("MySQL peer: cannot listen: ") + std::strerror(errno));
  }
  d.port = ntohs(addr.sin_port);
  // Capturing d by reference holds because Impl lives on the heap until the destructor has joined
  // this thread.
  d.acceptThread = std::thread([&d] { d.AcceptLoop(); });
}

MySqlPeer::~MySqlPeer() {
  Impl& d = *impl_;
  {
    std::lock_guard lock(d.mutex);
    d.stopping = true;
  }
  // The byte makes the accept thread's poll return.
  char wake = 1;
  (void)!::write(d.wakePipe[1], &wake, 1);
  // The accept thread is joined first, because only it changes workers while it runs.
  d.acceptThread.join();
  {
    // Unblocks connections that wait for their client.
    std::lock_guard lock(d.mutex);
    // shutdown, not close, because each worker closes its own socket after Serve returns.
    for (int fd : d.openFds) ::shutdown(fd, SHUT_RDWR);
  }
  // After the workers are joined, the sockets, the pipe, the socket file and then the now empty
  // folder are removed in that order.
  for (auto& w : d.workers) w.thread.join();
  ::close(d.tcpFd);
  ::close(d.localFd);
  ::close(d.wakePipe[0]);
  ::close(d.wakePipe[1]);
  ::unlink(d.socketPath.c_str());
  ::rmdir(d.folder.c_str());
}

unsigned MySqlPeer::Port() const {
  return impl_->port;
}

std::string MySqlPeer::SocketPath() const {
  return impl_->socketPath;
}

std::vector<MySqlPeer::Login> MySqlPeer::Logins() const {
  std::lock_guard lock(impl_->mutex);
  // Returns a copy taken under the lock, so callers never see a list that workers are still
  // changing.
  return impl_->logins;
}

void MySqlPeer::ForgetCachedPasswords() {
  std::lock_guard lock(impl_->mutex);
  impl_->cache.clear();
}

}  // namespace syncora::test
