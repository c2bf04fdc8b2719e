#include "support/TestHttpServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <list>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

namespace syncora::test {
namespace {

// Header names compare case-insensitively; the unsigned char cast keeps std::tolower defined for
// bytes above 127.
bool EqualNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// Strips only spaces and tabs, e.g. " \tgzip " gives "gzip".
std::string Trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t')) --e;
  return std::string(s.substr(b, e - b));
}

// A code missing here still gets a status line, e.g. 418 gives "HTTP/1.1 418 Status".
const char* Reason(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 307:
      return "Temporary Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 413:
      return "Payload Too Large";
    case 500:
      return "Internal Server Error";
    case 503:
      return "Service Unavailable";
    default:
      return "Status";
  }
}

bool HasHeader(const HeaderList& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const auto& h) { return EqualNoCase(h.first, name); });
}

// One accepted connection, plain or TLS, with a read buffer. Every byte read
// is also appended to the request's raw record.
class Connection {
 public:
  // Owns fd and ssl: the destructor shuts TLS down and closes the socket. paceBytes 0 means reads
  // are not paced.
  Connection(int fd, SSL* ssl, size_t paceBytes = 0,
             std::chrono::milliseconds paceEvery = std::chrono::milliseconds(0))
      : fd_(fd), ssl_(ssl), paceBytes_(paceBytes), paceEvery_(paceEvery) {}
  ~Connection() {
    if (ssl_) {
      SSL_shutdown(ssl_);
      SSL_free(ssl_);
    }
    ::close(fd_);
  }

  // A plain connection has no handshake and always succeeds.
  bool Handshake() { return !ssl_ || SSL_accept(ssl_) == 1; }

  // Loops over partial writes; SSL_write takes an int length, so each call is capped at 1 MiB, and
  // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE on plain sockets.
  bool Write(std::string_view data) {
    while (!data.empty()) {
      ssize_t n;
      if (ssl_) {
        n = SSL_write(ssl_, data.data(), static_cast<int>(std::min<size_t>(data.size(), 1 << 20)));
      } else {
        n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      }
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // Makes sure at least `n` bytes are buffered.
  bool Need(size_t n) {
    // buf_ holds bytes read and pos_ the first one not yet consumed. With pacing, each read sleeps
    // paceEvery and asks for at most paceBytes, e.g. 100 bytes every 10 ms is about 10 KB/s.
    while (buf_.size() - pos_ < n) {
      char tmp[16384];
      int want = static_cast<int>(sizeof tmp);
      if (paceBytes_ > 0) {
        std::this_thread::sleep_for(paceEvery_);
        want = static_cast<int>(std::min(paceBytes_, sizeof tmp));
      }
      ssize_t got =
          ssl_ ? SSL_read(ssl_, tmp, want) : ::recv(fd_, tmp, static_cast<size_t>(want), 0);
      if (got <= 0) return false;
      // Once everything buffered has been consumed the buffer restarts empty, so it does not grow
      // through a long body.
      if (pos_ > 0 && pos_ == buf_.size()) {
        buf_.clear();
        pos_ = 0;
      }
      buf_.append(tmp, static_cast<size_t>(got));
      Record(std::string_view(tmp, static_cast<size_t>(got)));
    }
    return true;
  }

  // A line up to CRLF (not included). Fails beyond `limit` bytes.
  bool ReadLine(std::string& line, size_t limit = 1 << 20) {
    for (;;) {
      // Searches only from pos_; without a CRLF it waits for one more byte than is buffered and
      // tries again, failing when the client closes or the unfinished line passes `limit`.
      size_t at = buf_.find("\r\n", pos_);
      if (at != std::string::npos) {
        line.assign(buf_, pos_, at - pos_);
        pos_ = at + 2;
        return true;
      }
      if (buf_.size() - pos_ > limit || !Need(buf_.size() - pos_ + 1)) return false;
    }
  }

  // Passes `n` bytes to `sink` in pieces.
  template <typename Sink>
  bool ReadBytes(std::uint64_t n, Sink&& sink) {
    // Hands out slices of the buffer and never more than n bytes, so whatever follows (such as a
    // chunk's CRLF) stays buffered for the next ReadLine.
    while (n > 0) {
      if (pos_ == buf_.size() && !Need(1)) return false;
      size_t take = static_cast<size_t>(std::min<std::uint64_t>(n, buf_.size() - pos_));
      sink(std::string_view(buf_).substr(pos_, take));
      pos_ += take;
      n -= take;
    }
    return true;
  }

  // A null record stops recording; maxBody caps the raw bytes kept after the head.
  void StartRecording(RecordedRequest* r, size_t maxBody) {
    record_ = r;
    maxRaw_ = maxBody;
  }
  // The head is always recorded whole; the cap applies from its end on.
  void HeadDone() {
    // The raw record already holds bytes read past the head but not yet consumed, so the head ends
    // that many bytes earlier. E.g. raw 300 bytes with 50 unread gives a head end of 250; maxBody
    // 10 sets the limit to 260 and cuts raw to 260. The comparison keeps SIZE_MAX from
    // overflowing.
    size_t headEnd = record_->raw.size() - (buf_.size() - pos_);
    rawLimit_ = maxRaw_ > SIZE_MAX - headEnd ? SIZE_MAX : headEnd + maxRaw_;
    if (record_->raw.size() > rawLimit_) record_->raw.resize(rawLimit_);
  }

 private:
  // Appends only up to rawLimit_; bytes past it are still buffered and served, only not recorded.
  void Record(std::string_view bytes) {
    if (!record_) return;
    std::string& raw = record_->raw;
    if (raw.size() >= rawLimit_) return;
    raw.append(bytes.substr(0, std::min(bytes.size(), rawLimit_ - raw.size())));
  }

  int fd_;
  SSL* ssl_;
  size_t paceBytes_;
  std::chrono::milliseconds paceEvery_;
  std::string buf_;
  size_t pos_ = 0;
  RecordedRequest* record_ = nullptr;
  size_t maxRaw_ = SIZE_MAX;
  size_t rawLimit_ = SIZE_MAX;
};

}  // namespace

// First match, or "" when absent, so an empty header and a missing one look the same.
std::string RecordedRequest::Header(std::string_view name) const {
  for (const auto& h : headers)
    if (EqualNoCase(h.first, name)) return h.second;
  return {};
}

int RecordedRequest::HeaderCount(std::string_view name) const {
  return static_cast<int>(std::count_if(headers.begin(), headers.end(),
                                        [&](const auto& h) { return EqualNoCase(h.first, name); }));
}

struct TestHttpServer::Impl {
  Scheme scheme;
  CertPair cert;
  SSL_CTX* ctx = nullptr;
  int listenFd = -1;
  // A byte written into the second end wakes the accept thread's poll.
  int wakePipe[2] = {-1, -1};
  int port = 0;
  std::thread acceptThread;

  struct Route {
    std::string method, path;
    Handler handler;
  };

  // Guards every field below except workers; changed is notified on each recorded request and when
  // stopping is set.
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::vector<Route> routes;
  Handler fallback;
  size_t maxBody = SIZE_MAX;
  size_t paceBytes = 0;
  std::chrono::milliseconds paceEvery{0};
  std::vector<RecordedRequest> recorded;
  // Sockets being served, so stop() can shut them down and unblock their reads.
  std::set<int> openFds;
  bool stopping = false;

  // done is shared with the worker's thread, so the accept loop can tell which threads to join
  // without blocking.
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::list<Worker> workers;  // touched by the accept thread, and by stop() after it has ended

  void AcceptLoop() {
    for (;;) {
      pollfd fds[2] = {{listenFd, POLLIN, 0}, {wakePipe[0], POLLIN, 0}};
      // poll waits on the listening socket and the wake pipe at once; EINTR is retried and any
      // other error ends the loop.
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // Anything on the wake pipe means stop() was called.
      if (fds[1].revents) return;
      int fd = ::accept(listenFd, nullptr, nullptr);
      if (fd < 0) continue;
      {
        std::lock_guard lock(mutex);
        // Checked under the lock before fd joins openFds, so no worker starts once stop() has
        // begun.
        if (stopping) {
          ::close(fd);
          return;
        }
        openFds.insert(fd);
      }
      // Joins only finished workers, so the list holds only live ones and their finished threads.
      workers.remove_if([](Worker& w) {
        if (!w.done->load()) return false;
        w.thread.join();
        return true;
      });
      auto done = std::make_shared<std::atomic<bool>>(false);
      workers.push_back({std::thread([this, fd, done] {
                           Serve(fd);
                           done->store(true);
                         }),
                         done});
    }
  }

  // Walks routes newest first, so a later setHandler for the same method and path replaces an
  // earlier one; "*" matches every method. The path excludes the query and must match exactly;
  // without a match the fallback, possibly empty, is returned.
  Handler Find(const std::string& method, const std::string& path) {
    std::lock_guard lock(mutex);
    for (auto it = routes.rbegin(); it != routes.rend(); ++it)
      if ((it->method == "*" || it->method == method) && it->path == path) return it->handler;
    return fallback;
  }

  // Wakes waitForRequests on every new record.
  void Keep(RecordedRequest&& r) {
    std::lock_guard lock(mutex);
    recorded.push_back(std::move(r));
    changed.notify_all();
  }

  // Reads one request; false when the client broke off.
  bool ReadRequest(Connection& c, RecordedRequest& r, size_t cap) {
    // A header line without a colon is kept with an empty value; all lines are also kept verbatim
    // in headerLines.
    if (!c.ReadLine(r.requestLine)) return false;
    std::string line;
    for (;;) {
      if (!c.ReadLine(line)) return false;
      if (line.empty()) break;
      r.headerLines.push_back(line);
      size_t colon = line.find(':');
      if (colon == std::string::npos) {
        r.headers.emplace_back(line, "");
      } else {
        r.headers.emplace_back(line.substr(0, colon),
                               Trim(std::string_view(line).substr(colon + 1)));
      }
    }
    c.HeadDone();
    // Split at the first and last space: "GET /a?b=1 HTTP/1.1" gives method GET, target "/a?b=1",
    // path "/a" and query "b=1". With fewer than two spaces these stay empty.
    size_t sp1 = r.requestLine.find(' ');
    size_t sp2 = r.requestLine.rfind(' ');
    if (sp1 != std::string::npos && sp2 > sp1) {
      r.method = r.requestLine.substr(0, sp1);
      r.target = r.requestLine.substr(sp1 + 1, sp2 - sp1 - 1);
      size_t q = r.target.find('?');
      r.path = r.target.substr(0, q);
      if (q != std::string::npos) r.query = r.target.substr(q + 1);
    }
    // Sends the interim reply so a client that waits for it goes on to send the body.
    if (EqualNoCase(r.Header("Expect"), "100-continue") &&
        !c.Write("HTTP/1.1 100 Continue\r\n\r\n"))
      return false;

    // bodySize counts every body byte, while body keeps only the first cap of them.
    auto sink = [&](std::string_view bytes) {
      r.bodySize += bytes.size();
      if (r.body.size() < cap)
        r.body.append(bytes.substr(0, std::min(bytes.size(), cap - r.body.size())));
    };
    if (EqualNoCase(r.Header("Transfer-Encoding"), "chunked")) {
      for (;;) {
        if (!c.ReadLine(line)) return false;
        // The size is hex and strtoull stops at any ';' extension, e.g. "1a;x=y" gives 26. A zero
        // size ends the body, and the ReadLine after each chunk takes its CRLF.
        std::uint64_t size = std::strtoull(line.c_str(), nullptr, 16);
        if (size == 0) break;
        if (!c.ReadBytes(size, sink) || !c.ReadLine(line)) return false;
      }
      do {  // trailers up to the empty line
        if (!c.ReadLine(line)) return false;
      } while (!line.empty());
    } else if (std::string length = r.Header("Content-Length"); !length.empty()) {
      if (!c.ReadBytes(std::strtoull(length.c_str(), nullptr, 10), sink)) return false;
    }
    return true;
  }

  void Answer(Connection& c, const HttpReply& reply) {
    // The wait ends early when stopping is set, and then nothing is answered.
    if (reply.delay.count() > 0) {
      std::unique_lock lock(mutex);
      if (changed.wait_for(lock, reply.delay, [this] { return stopping; })) return;
    }
    std::string head =
        "HTTP/1.1 " + std::to_string(reply.status) + " " + Reason(reply.status) + "\r\n";
    for (const auto& [name, value] : reply.headers) head += name + ": " + value + "\r\n";
    // A handler that sets neither framing header and has no stream gets a Content-Length; a
    // streamed reply without one is delimited by closing the connection.
    bool framed =
        HasHeader(reply.headers, "Content-Length") || HasHeader(reply.headers, "Transfer-Encoding");
    if (!framed && !reply.stream)
      head += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
    // Unless the handler says otherwise, every reply closes the connection, matching one request
    // per connection.
    if (!HasHeader(reply.headers, "Connection")) head += "Connection: close\r\n";
    head += "\r\n";
    if (!c.Write(head) || !c.Write(reply.body)) return;
    if (reply.stream) {
      std::string chunk;
      for (;;) {
        chunk.clear();
        // The stream fills chunk and returns false to end; stopping is checked after each piece so
        // stop() is not held up by an endless stream.
        if (!reply.stream(chunk)) break;
        if (!c.Write(chunk)) return;
        std::lock_guard lock(mutex);
        if (stopping) return;
      }
    }
  }

  void Serve(int fd) {
    size_t paceBytesNow;
    std::chrono::milliseconds paceEveryNow;
    {
      std::lock_guard lock(mutex);
      // The pace is read once per connection, so setReadPace affects only connections accepted
      // later.
      paceBytesNow = paceBytes;
      paceEveryNow = paceEvery;
    }
    // E.g. paceBytes 100 gives a 4096-byte buffer, 10000 gives 20000.
    if (paceBytesNow > 0) {
      // A small receive window, so that the client's sending follows the pace.
      int size = static_cast<int>(std::max<size_t>(paceBytesNow * 2, 4096));
      ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    }
    SSL* ssl = nullptr;
    if (ctx) {
      ssl = SSL_new(ctx);
      SSL_set_fd(ssl, fd);
    }
    {
      // The lock below is released before c is destroyed, so fd leaves openFds while still open
      // and stop() never shuts down a number already closed and reused.
      Connection c(fd, ssl, paceBytesNow, paceEveryNow);
      if (c.Handshake()) {
        RecordedRequest r;
        size_t cap;
        {
          std::lock_guard lock(mutex);
          cap = maxBody;
        }
        // Recording stops once the request is read, so nothing read later reaches r.raw.
        c.StartRecording(&r, cap);
        bool complete = ReadRequest(c, r, cap);
        c.StartRecording(nullptr, cap);
        r.complete = complete;
        // A request broken off after its request line is still recorded, with complete false; a
        // copy is kept because the handler still reads r.
        if (!r.requestLine.empty()) {
          RecordedRequest copy = r;
          Keep(std::move(copy));
        }
        if (complete) {
          Handler handler = Find(r.method, r.path);
          // Without any handler the reply is 404 "not found".
          HttpReply reply =
              handler ? handler(r) : HttpReply{404, {{"Content-Type", "text/plain"}}, "not found"};
          Answer(c, reply);
        }
      }
      std::lock_guard lock(mutex);
      openFds.erase(fd);
    }
    // Leaves this thread's OpenSSL error queue empty before the thread ends.
    ERR_clear_error();
  }
};

// Nothing is bound until start().
TestHttpServer::TestHttpServer(Scheme scheme, CertPair cert) : impl_(std::make_unique<Impl>()) {
  impl_->scheme = scheme;
  impl_->cert = std::move(cert);
}

TestHttpServer::~TestHttpServer() {
  stop();
}

// Calling start() on a running server does nothing.
void TestHttpServer::start() {
  Impl& d = *impl_;
  if (d.acceptThread.joinable()) return;
  // A client that gives up mid-answer must not kill the test program.
  std::signal(SIGPIPE, SIG_IGN);
  if (d.scheme == Scheme::Https) {
    d.ctx = SSL_CTX_new(TLS_server_method());
    // The whole chain in the certificate file is loaded, so a leaf file may also carry its
    // authority.
    if (!d.ctx || SSL_CTX_use_certificate_chain_file(d.ctx, d.cert.certFile.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(d.ctx, d.cert.keyFile.c_str(), SSL_FILETYPE_PEM) != 1)
      throw std::runtime_error("test server: cannot load " + d.cert.certFile);
  }
  // Port 0 in addr lets the kernel choose a free port; getsockname reads it back into addr.
  d.listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (d.listenFd < 0 || ::bind(d.listenFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(d.listenFd, 64) != 0 ||
      ::getsockname(d.listenFd, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
      ::pipe2(d.wakePipe, O_CLOEXEC) != 0)
    throw std::runtime_error(std::string("test server: cannot listen: ") + std::strerror(errno));
  d.port = ntohs(addr.sin_port);
  {
    std::lock_guard lock(d.mutex);
    // Cleared so the server can start again after stop().
    d.stopping = false;
  }
  d.acceptThread = std::thread([&d] { d.AcceptLoop(); });
}

// Order matters: setting stopping wakes delayed answers, the pipe wakes the accept thread, joining
// it ensures no new fd or worker appears, shutdown then unblocks workers reading from clients, and
// only then are the workers joined.
void TestHttpServer::stop() {
  Impl& d = *impl_;
  if (!d.acceptThread.joinable()) return;
  {
    std::lock_guard lock(d.mutex);
    d.stopping = true;
    d.changed.notify_all();
  }
  char wake = 1;
  (void)!::write(d.wakePipe[1], &wake, 1);
  d.acceptThread.join();
  {
    // Unblocks connections that wait for a client.
    std::lock_guard lock(d.mutex);
    for (int fd : d.openFds) ::shutdown(fd, SHUT_RDWR);
  }
  for (auto& w : d.workers) w.thread.join();
  d.workers.clear();
  ::close(d.listenFd);
  ::close(d.wakePipe[0]);
  ::close(d.wakePipe[1]);
  // Descriptors and context reset so a later start() begins afresh.
  d.listenFd = d.wakePipe[0] = d.wakePipe[1] = -1;
  if (d.ctx) SSL_CTX_free(d.ctx);
  d.ctx = nullptr;
}

int TestHttpServer::port() const {
  return impl_->port;
}

std::string TestHttpServer::url(std::string_view path) const {
  return std::string(impl_->scheme == Scheme::Https ? "https" : "http") +
         "://127.0.0.1:" + std::to_string(impl_->port) + std::string(path);
}

void TestHttpServer::setHandler(std::string method, std::string path, HttpReply reply) {
  // The reply is copied into the handler, so every matching request gets the same reply.
  setHandler(std::move(method), std::move(path), [reply](const RecordedRequest&) { return reply; });
}

void TestHttpServer::setHandler(std::string method, std::string path, Handler handler) {
  std::lock_guard lock(impl_->mutex);
  // Appended, not replaced; Find takes the newest match.
  impl_->routes.push_back({std::move(method), std::move(path), std::move(handler)});
}

void TestHttpServer::setFallback(Handler handler) {
  std::lock_guard lock(impl_->mutex);
  impl_->fallback = std::move(handler);
}

// Read when each connection starts, so it caps requests on connections accepted afterwards.
void TestHttpServer::setMaxRecordedBody(std::size_t bytes) {
  std::lock_guard lock(impl_->mutex);
  impl_->maxBody = bytes;
}

void TestHttpServer::setReadPace(std::size_t bytes, std::chrono::milliseconds every) {
  std::lock_guard lock(impl_->mutex);
  impl_->paceBytes = bytes;
  impl_->paceEvery = every;
}

std::vector<RecordedRequest> TestHttpServer::requests() const {
  std::lock_guard lock(impl_->mutex);
  // A copy taken under the lock, safe to inspect while workers keep recording.
  return impl_->recorded;
}

std::size_t TestHttpServer::requestCount() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->recorded.size();
}

void TestHttpServer::clearRequests() {
  std::lock_guard lock(impl_->mutex);
  // Later counts for waitForRequests start from zero again.
  impl_->recorded.clear();
}

bool TestHttpServer::waitForRequests(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mutex);
  // True as soon as at least n requests are recorded, incomplete ones included; false when the
  // timeout passes first.
  return impl_->changed.wait_for(lock, timeout, [&] { return impl_->recorded.size() >= n; });
}

}  // namespace syncora::test
