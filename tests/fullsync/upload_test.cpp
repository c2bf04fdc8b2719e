// The backup upload against a raw server on loopback that keeps the request
// exactly as it arrived and can misbehave (stop reading, read slowly, never
// answer), in plain TCP and in TLS.
#include "fullsync/Upload.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "fullsync/UploadAnswer.h"
#include "support/ScratchFolder.h"
#include "support/TestCerts.h"

namespace syncora::fullsync {
namespace {

using Kind = service::HttpErrorKind;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::CertPair;
using test::TestCerts;

// Builds a complete HTTP/1.1 response in which Content-Length and Connection: close tell the
// client exactly where the body ends; Reply(204, "") gives Content-Length: 0 and no body.
std::string Reply(int status, const std::string& body,
                  const std::string& contentType = "application/json") {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: " + contentType +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
         body;
}

// The accepted answer: one file whose status is "ok".
const std::string kAccepted = R"({"files":[{"name":"cliente_teste.zip","status":"ok"}]})";

// One listening socket on 127.0.0.1; each connection is read and answered on
// the server's thread. The captured bytes of the first connection are kept.
class RawServer {
 public:
  enum class Mode {
    Answer,       // read the whole request, send the reply
    StopReading,  // read the head, then nothing more, never answer
    NeverAnswer,  // read the whole request, never answer
    SlowReader,   // read the body 64 KiB at a time with pauses, then answer
  };

  // Binds to port 0 on loopback so the kernel picks a free port, read back with getsockname; given
  // a certificate pair, it also loads a TLS server context. The thread starts last, once every
  // field it reads is set.
  explicit RawServer(Mode mode = Mode::Answer, std::string reply = Reply(200, kAccepted),
                     const CertPair* tls = nullptr)
      : mode_(mode), reply_(std::move(reply)) {
    // The stop signal: the destructor writes to this eventfd, which wakes every poll in WaitFor.
    stop_ = ::eventfd(0, EFD_CLOEXEC);
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (stop_ < 0 || listen_ < 0) throw std::runtime_error("socket");
    if (mode_ == Mode::StopReading || mode_ == Mode::SlowReader) {
      // A small receive window makes the client's sending wait for the reads.
      int window = mode_ == Mode::StopReading ? 4096 : 65536;
      ::setsockopt(listen_, SOL_SOCKET, SO_RCVBUF, &window, sizeof window);
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listen_, 8) != 0 ||
        ::getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      throw std::runtime_error("listen");
    port_ = ntohs(addr.sin_port);
    if (tls) {
      ctx_ = SSL_CTX_new(TLS_server_method());
      if (!ctx_ ||
          SSL_CTX_use_certificate_file(ctx_, tls->certFile.c_str(), SSL_FILETYPE_PEM) != 1 ||
          SSL_CTX_use_PrivateKey_file(ctx_, tls->keyFile.c_str(), SSL_FILETYPE_PEM) != 1)
        throw std::runtime_error("TLS context");
    }
    thread_ = std::thread([this] { Serve(); });
  }

  // Stop first, then join, then close: closing the sockets while the thread still polls or accepts
  // on them would race.
  ~RawServer() {
    std::uint64_t one = 1;
    (void)!::write(stop_, &one, sizeof one);
    thread_.join();
    ::close(listen_);
    ::close(stop_);
    if (ctx_) SSL_CTX_free(ctx_);
  }

  int Port() const { return port_; }

  // The scheme follows whether a TLS context was loaded.
  std::string Url() const {
    return std::string(ctx_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) +
           "/sync/v1/upload";
  }

  // The bytes of the first connection, once it has been served.
  std::string Captured() {
    // Blocks until Finish has recorded the first connection; a failed TLS handshake records an
    // empty string.
    std::unique_lock lock(mutex_);
    served_.wait(lock, [this] { return done_; });
    return captured_;
  }

  // Atomic because the server thread increments it while the test thread reads it.
  int Connections() const { return connections_; }

 private:
  // One accepted connection, carried over OpenSSL when ssl is set and over the plain socket
  // otherwise.
  struct Conn {
    int fd;
    SSL* ssl;
    long Recv(char* buf, size_t n) {
      return ssl ? SSL_read(ssl, buf, static_cast<int>(n)) : ::recv(fd, buf, n, 0);
    }
    // Loops until the whole reply is out, and any error, such as the client having gone, ends it
    // silently; MSG_NOSIGNAL keeps a plain send from raising SIGPIPE.
    void Send(const std::string& s) {
      size_t at = 0;
      while (at < s.size()) {
        long n = ssl ? SSL_write(ssl, s.data() + at, static_cast<int>(s.size() - at))
                     : ::send(fd, s.data() + at, s.size() - at, MSG_NOSIGNAL);
        if (n <= 0) return;
        at += static_cast<size_t>(n);
      }
    }
  };

  // With fd < 0 only the stop eventfd is polled, so the call blocks until the destructor signals.
  // The eventfd is never read, so once it is signalled every later call returns at once.
  bool WaitFor(int fd) {  // false: asked to stop
    pollfd fds[2] = {{stop_, POLLIN, 0}, {fd, POLLIN, 0}};
    ::poll(fds, fd < 0 ? 1 : 2, -1);
    return !(fds[0].revents & POLLIN);
  }

  void Serve() {
    // OpenSSL writes with write(): a client that hung up would raise SIGPIPE.
    // Blocked on this thread only, so that one raised by the client under
    // test still ends the program.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    // Connections are served one at a time on this thread, and the loop ends once stop is
    // signalled.
    while (WaitFor(listen_)) {
      int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      ++connections_;
      Conn c{fd, nullptr};
      if (ctx_) {
        c.ssl = SSL_new(ctx_);
        SSL_set_fd(c.ssl, fd);
        // A refused handshake still records a result so Captured does not wait forever, and
        // clearing the error queue keeps the failure from surfacing in a later OpenSSL call on
        // this thread.
        if (SSL_accept(c.ssl) != 1) {
          ERR_clear_error();
          SSL_free(c.ssl);
          ::close(fd);
          Finish("");
          continue;
        }
      }
      std::string got = Handle(c);
      if (c.ssl) {
        SSL_shutdown(c.ssl);
        SSL_free(c.ssl);
      }
      ::close(fd);
      Finish(got);
    }
  }

  // Reads until the blank line ending the head, then reads the body by Content-Length and answers,
  // each step shaped by the mode. It returns whatever arrived, even when the client stops early.
  std::string Handle(Conn& c) {
    std::string got;
    char buf[65536];
    size_t headEnd;
    // The head may come in several reads, so the search runs over everything gathered so far.
    while ((headEnd = got.find("\r\n\r\n")) == std::string::npos) {
      long n = c.Recv(buf, sizeof buf);
      if (n <= 0) return got;
      got.append(buf, static_cast<size_t>(n));
    }
    // Moves past the blank line, so headEnd is where the body starts.
    headEnd += 4;
    if (mode_ == Mode::StopReading) {
      // Holds the connection open without reading until the server stops, so the client's sends
      // fill the small window and stall.
      WaitFor(-1);
      return got;
    }
    size_t length = 0;
    const size_t at = got.find("\r\nContent-Length: ");
    // Only a header spelled exactly "Content-Length: " inside the head counts: 18 skips the CRLF
    // plus the 16 characters of the name, colon and space, and stoul stops at the next CR. Without
    // one the length is 0 and no body is read.
    if (at != std::string::npos && at < headEnd) length = std::stoul(got.substr(at + 18));
    while (got.size() < headEnd + length) {
      // Pauses 50 ms before each read of at most 64 KiB, so a 3 MiB body takes at least 48 reads,
      // and thus at least 2.4 s.
      if (mode_ == Mode::SlowReader) std::this_thread::sleep_for(50ms);
      // Asks for no more than the rest of the body, so bytes after the request are not consumed.
      long n = c.Recv(buf, std::min(sizeof buf, headEnd + length - got.size()));
      if (n <= 0) return got;
      got.append(buf, static_cast<size_t>(n));
    }
    if (mode_ == Mode::NeverAnswer) {
      // The whole request has been read; the connection is now held open without an answer.
      WaitFor(-1);
      return got;
    }
    c.Send(reply_);
    return got;
  }

  // Only the first connection's bytes are kept; later connections just notify again.
  void Finish(const std::string& got) {
    std::lock_guard lock(mutex_);
    if (!done_) captured_ = got;
    done_ = true;
    served_.notify_all();
  }

  Mode mode_;
  std::string reply_;
  int stop_ = -1, listen_ = -1, port_ = 0;
  SSL_CTX* ctx_ = nullptr;
  std::atomic<int> connections_{0};
  // Guards done_ and captured_, which are shared between the server thread and Captured.
  std::mutex mutex_;
  std::condition_variable served_;
  bool done_ = false;
  std::string captured_;
  std::thread thread_;
};

struct ParsedRequest {
  std::string requestLine;
  std::vector<std::string> headers;  // wire order
  std::string body;
};

// Splits at the first blank line: the first head line is the request line, the rest are headers,
// and everything after is the body. Without a blank line it records a test failure and returns an
// empty request.
ParsedRequest Parse(const std::string& raw) {
  ParsedRequest p;
  const size_t end = raw.find("\r\n\r\n");
  EXPECT_NE(end, std::string::npos) << "no end of the request head";
  if (end == std::string::npos) return p;
  // Keeps the CRLF after the last header so the loop below also finds that line's end.
  std::string head = raw.substr(0, end + 2);
  size_t line = 0;
  for (size_t next; (next = head.find("\r\n", line)) != std::string::npos; line = next + 2) {
    std::string text = head.substr(line, next - line);
    if (p.requestLine.empty())
      p.requestLine = text;
    else
      p.headers.push_back(text);
  }
  p.body = raw.substr(end + 4);
  return p;
}

// Matches names case-insensitively and requires the colon right after, so "Content-Type" does not
// match a longer name sharing its start; whole lines are returned in wire order.
std::vector<std::string> HeadersNamed(const ParsedRequest& p, const std::string& name) {
  std::vector<std::string> out;
  for (const auto& h : p.headers) {
    if (h.size() > name.size() && strncasecmp(h.c_str(), name.c_str(), name.size()) == 0 &&
        h[name.size()] == ':')
      out.push_back(h);
  }
  return out;
}

// Archive bytes that would break a careless framing: NULs, CRLFs, blank
// lines, dash runs and whole fake part headers and closings, across several
// read chunks.
std::string TrickyBytes(size_t size) {
  const std::string traps[] = {
      std::string("\0\0\r\n\0", 5),
      "\r\n--",
      "\r\n\r\n",
      "--------------------------",
      "\r\n--------------------------0123456789abcdef0123456789abcdef--\r\n",
      "Content-Disposition: form-data; name=\"token\"\r\n\r\n580274\r\n",
  };
  // Fixed seed, so each size always gives the same bytes.
  std::mt19937 rng(4242);
  std::string s;
  // About one step in eight appends a whole trap; the rest append a single random byte.
  while (s.size() < size) {
    if (rng() % 8 == 0)
      s += traps[rng() % std::size(traps)];
    else
      s += static_cast<char>(rng() & 0xff);
  }
  // Cuts to the exact size, possibly in the middle of a trap.
  s.resize(size);
  return s;
}

class UploadTest : public ::testing::Test {
 protected:
  // Writes the bytes in binary under the scratch folder and returns the path.
  fs::path WriteArchive(const std::string& name, const std::string& bytes) {
    const fs::path p = dir_ / name;
    std::ofstream(p, std::ios::binary)
        .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return p;
  }

  // Progress as it was reported: 'B' for a begin, 'W' for a step.
  struct Event {
    char kind;
    std::int64_t value;
  };
  std::vector<Event> events_;
  // The callbacks record into events_; a test may replace one before calling Upload, which passes
  // the current members.
  UploadProgressFn onBegin_ = [this](std::int64_t n) { events_.push_back({'B', n}); };
  UploadProgressFn onWork_ = [this](std::int64_t n) { events_.push_back({'W', n}); };

  UploadResult Upload(const fs::path& zip, const std::string& url, UploadOptions options = {}) {
    return UploadBackup(zip, url, onBegin_, onWork_, options);
  }

  test::ScratchFolder scratch_;
  const fs::path dir_ = scratch_.Path().toStdString();
};

// The exact form expected: the file part with the raw archive bytes, then the token part, then the
// closing delimiter with its trailing "--".
std::string ExpectedBody(const std::string& boundary, const std::string& fileName,
                         const std::string& bytes) {
  return "--" + boundary +
         "\r\n"
         "Content-Disposition: form-data; name=\"file\"; filename=\"" +
         fileName +
         "\"\r\n"
         "Content-Type: application/x-zip-compressed\r\n"
         "Content-Transfer-Encoding: binary\r\n"
         "\r\n" +
         bytes + "\r\n--" + boundary +
         "\r\n"
         "Content-Disposition: form-data; name=\"token\"\r\n"
         "Content-Type: text/plain\r\n"
         "Content-Transfer-Encoding: quoted-printable\r\n"
         "\r\n"
         "580274\r\n--" +
         boundary + "--\r\n";
}

// Checks the request as the service receives it and returns its boundary.
std::string CheckRequestHead(const ParsedRequest& req) {
  EXPECT_EQ(req.requestLine, "POST /sync/v1/upload HTTP/1.1");
  const auto types = HeadersNamed(req, "Content-Type");
  EXPECT_EQ(types.size(), 2u) << ::testing::PrintToString(req.headers);
  if (types.size() != 2) return {};
  const std::string prefix = "Content-Type: multipart/form-data; boundary=";
  EXPECT_EQ(types[0].rfind(prefix, 0), 0u) << types[0];
  // A second Content-Type with the urlencoded type is expected after the multipart one.
  EXPECT_EQ(types[1], "Content-Type: application/x-www-form-urlencoded");
  EXPECT_THAT(HeadersNamed(req, "Authorization"), ::testing::IsEmpty());
  // No Transfer-Encoding and no Expect: the body is sent with a fixed length, without waiting for
  // a 100 Continue.
  EXPECT_THAT(HeadersNamed(req, "Transfer-Encoding"), ::testing::IsEmpty());
  EXPECT_THAT(HeadersNamed(req, "Expect"), ::testing::IsEmpty());
  EXPECT_THAT(HeadersNamed(req, "Content-Length"),
              ::testing::ElementsAre("Content-Length: " + std::to_string(req.body.size())));
  // The boundary is whatever follows "boundary=" on the first Content-Type.
  const std::string boundary = types[0].substr(prefix.size());
  EXPECT_FALSE(boundary.empty());
  EXPECT_LE(boundary.size(), 70u);  // the multipart limit
  return boundary;
}

TEST_F(UploadTest, SendsTheFormByteForByteAndReportsProgressToTheTotal) {
  // 300 KiB plus 17 bytes, so the body does not end on a round size.
  const std::string bytes = TrickyBytes(300 * 1024 + 17);
  const fs::path zip = WriteArchive("cliente_teste.zip", bytes);
  RawServer server;

  const UploadResult r = Upload(zip, server.Url());
  ASSERT_TRUE(r.Answered()) << r.error.message;
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, kAccepted);

  const ParsedRequest req = Parse(server.Captured());
  const std::string boundary = CheckRequestHead(req);
  ASSERT_FALSE(boundary.empty());
  // If the boundary appeared inside the archive, a multipart reader would end the file part there.
  EXPECT_EQ(bytes.find(boundary), std::string::npos);
  // Compare sizes first: a mismatch in 300 KiB of binary is unreadable.
  const std::string expected = ExpectedBody(boundary, "cliente_teste.zip", bytes);
  ASSERT_EQ(req.body.size(), expected.size());
  EXPECT_TRUE(req.body == expected);

  // The sending: begin with the body's length, steps up to it; then the answer.
  const auto total = static_cast<std::int64_t>(req.body.size());
  // At the least: the send's begin, one step, the answer's begin and one answer step.
  ASSERT_GE(events_.size(), 4u);
  EXPECT_EQ(events_.front().kind, 'B');
  EXPECT_EQ(events_.front().value, total);
  size_t i = 1;
  std::int64_t last = 0;
  // Steps must never go back; the loop stops at the first event that is not a step.
  for (; i < events_.size() && events_[i].kind == 'W'; ++i) {
    EXPECT_GE(events_[i].value, last);
    last = events_[i].value;
  }
  EXPECT_EQ(last, total);
  // After the send comes a begin with the answer's length, and the last event is a step that
  // reaches it.
  ASSERT_LT(i + 1, events_.size());
  EXPECT_EQ(events_[i].kind, 'B');
  EXPECT_EQ(events_[i].value, static_cast<std::int64_t>(kAccepted.size()));
  EXPECT_EQ(events_.back().kind, 'W');
  EXPECT_EQ(events_.back().value, static_cast<std::int64_t>(kAccepted.size()));
}

// A double quote becomes %22 and CR LF become %0D%0A, so the name can neither end the quoted value
// nor start a header; UTF-8 bytes pass unchanged.
TEST_F(UploadTest, FileNameCannotBreakOutOfThePartHeader) {
  struct Case {
    std::string fileName, onTheWire;
  } cases[] = {
      {"comanda_01.zip", "comanda_01.zip"},
      {"a\"b.zip", "a%22b.zip"},
      {"x\r\nContent-Type: text-html\r\n.zip", "x%0D%0AContent-Type: text-html%0D%0A.zip"},
      {"caf\xc3\xa9.zip", "caf\xc3\xa9.zip"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.onTheWire);
    const std::string bytes = "PK\x03\x04 small";
    // The archive on disk carries the name, and the part's filename is expected to come from it.
    const fs::path zip = WriteArchive(c.fileName, bytes);
    RawServer server;
    ASSERT_TRUE(Upload(zip, server.Url()).Answered());
    const ParsedRequest req = Parse(server.Captured());
    const std::string boundary = CheckRequestHead(req);
    EXPECT_TRUE(req.body == ExpectedBody(boundary, c.onTheWire, bytes));
  }
}

// With no archive bytes, the file part is its header, then an empty line, then at once the next
// delimiter.
TEST_F(UploadTest, EmptyArchiveStillSendsBothParts) {
  const fs::path zip = WriteArchive("vazio.zip", "");
  RawServer server;
  ASSERT_TRUE(Upload(zip, server.Url()).Answered());
  const ParsedRequest req = Parse(server.Captured());
  EXPECT_TRUE(req.body == ExpectedBody(CheckRequestHead(req), "vazio.zip", ""));
}

// A missing file, a missing folder and a folder named like an archive all fail before any
// connection or progress event, and the failed result replaces no log.
TEST_F(UploadTest, NoRequestWithoutAReadableArchive) {
  fs::create_directories(dir_ / "pasta.zip");
  const struct {
    fs::path path;
    Kind error;
  } cases[] = {
      {dir_ / "ausente.zip", Kind::BodyMissing},
      {dir_ / "sem_pasta" / "ausente.zip", Kind::BodyMissing},
      {dir_ / "pasta.zip", Kind::BodyUnreadable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.string());
    RawServer server;
    events_.clear();
    const UploadResult r = Upload(c.path, server.Url());
    EXPECT_EQ(r.error.kind, c.error);
    EXPECT_EQ(server.Connections(), 0);
    EXPECT_TRUE(events_.empty());
    EXPECT_FALSE(ReadUploadAnswer(r).replaceLog);
  }
}

TEST_F(UploadTest, ArchiveShrinkingWhileSentIsAFailureNotAShortArchive) {
  const fs::path zip = WriteArchive("cliente.zip", TrickyBytes(1024 * 1024));
  // Shrinks the file right after the begin reports the full length, so what is sent can no longer
  // match the promised length.
  onBegin_ = [&](std::int64_t) { fs::resize_file(zip, 1000); };
  RawServer server;
  const UploadResult r = Upload(zip, server.Url());
  EXPECT_EQ(r.error.kind, Kind::BodyUnreadable) << r.error.message;
  // Status 0: no answer was read.
  EXPECT_EQ(r.status, 0);
}

TEST_F(UploadTest, StallsEndInATimeOut) {
  // Larger than every socket buffer between the two ends.
  const fs::path zip = dir_ / "grande.zip";
  // resize_file extends the empty file to 24 MiB of zero bytes.
  std::ofstream(zip).close();
  fs::resize_file(zip, 24 * 1024 * 1024);
  for (RawServer::Mode mode : {RawServer::Mode::StopReading, RawServer::Mode::NeverAnswer}) {
    SCOPED_TRACE(static_cast<int>(mode));
    RawServer server(mode);
    // Both a server that stops reading and one that never answers must end in TimedOut under the 1
    // s read time-out.
    const UploadResult r = Upload(zip, server.Url(), {.connectTimeout = 5s, .readTimeout = 1s});
    EXPECT_EQ(r.error.kind, Kind::TimedOut) << r.error.message;
    EXPECT_FALSE(ReadUploadAnswer(r).replaceLog);
  }
}

TEST_F(UploadTest, SlowButSteadyUploadIsNotCutByTheReadTimeOut) {
  // The server takes far longer than the read time-out to read everything,
  // most of it while the client's own send queue drains.
  const std::string bytes = TrickyBytes(3 * 1024 * 1024);
  const fs::path zip = WriteArchive("lento.zip", bytes);
  RawServer server(RawServer::Mode::SlowReader);
  // The same 1 s read time-out as the stall test, yet the upload must finish because data keeps
  // moving.
  const UploadResult r = Upload(zip, server.Url(), {.connectTimeout = 5s, .readTimeout = 1s});
  ASSERT_TRUE(r.Answered()) << r.error.message;
  EXPECT_EQ(r.status, 200);
  const ParsedRequest req = Parse(server.Captured());
  EXPECT_TRUE(req.body == ExpectedBody(CheckRequestHead(req), "lento.zip", bytes));
}

TEST_F(UploadTest, RefusedConnectionIsAConnectFailure) {
  int port;
  {
    // The server binds a port and is destroyed here, leaving nothing listening on that port.
    RawServer closed;
    port = closed.Port();
  }
  const fs::path zip = WriteArchive("cliente.zip", "PK");
  const UploadResult r =
      Upload(zip, "http://127.0.0.1:" + std::to_string(port) + "/sync/v1/upload");
  EXPECT_EQ(r.error.kind, Kind::Connect) << r.error.message;
}

// The same kind of table as the answer test, but through a real HTTP exchange; a 302 must come
// back as it is, not be followed.
TEST_F(UploadTest, AnswerTableDecidesRestoreWatchAndLog) {
  const struct {
    const char* name;
    int status;
    std::string body;
    bool watch, log;
  } cases[] = {
      {"first ok", 200, kAccepted, true, true},
      {"OK upper case", 200, R"({"files":[{"status":"OK"}]})", false, true},
      {"second ok only", 200, R"({"files":[{"status":"erro"},{"status":"ok"}]})", false, true},
      {"empty 2xx", 200, "", false, true},
      {"not json", 200, "Internal error", false, true},
      {"files not an array", 200, R"({"files":{"status":"ok"}})", false, true},
      {"no files", 201, R"({"arquivo":"ok"})", false, true},
      {"array at top", 200, R"([{"files":[{"status":"ok"}]}])", false, false},
      {"files empty", 200, R"({"files":[]})", false, false},
      {"first without status", 200, R"({"files":[{"name":"x"}]})", false, false},
      {"500", 500, kAccepted, false, false},
      {"404", 404, "nada", false, false},
      {"302 not followed", 302, kAccepted, false, false},
  };
  const fs::path zip = WriteArchive("cliente.zip", "PK\x05\x06");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row gets its own server answering with that status and body.
    RawServer server(RawServer::Mode::Answer, Reply(c.status, c.body));
    const UploadResult r = Upload(zip, server.Url());
    ASSERT_TRUE(r.Answered()) << r.error.message;
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    const UploadAnswer a = ReadUploadAnswer(r);
    EXPECT_EQ(a.enableRestoreWatch, c.watch);
    EXPECT_EQ(a.replaceLog, c.log);
  }
}

// The Latin-1 byte E3 must come back as the UTF-8 pair C3 A3.
TEST_F(UploadTest, AnswerIsDecodedByItsCharset) {
  const fs::path zip = WriteArchive("cliente.zip", "PK");
  RawServer server(RawServer::Mode::Answer, Reply(200, "{\"files\":[{\"status\":\"n\xe3o\"}]}",
                                                  "application/json; charset=ISO-8859-1"));
  const UploadResult r = Upload(zip, server.Url());
  ASSERT_TRUE(r.Answered()) << r.error.message;
  EXPECT_EQ(r.body, "{\"files\":[{\"status\":\"n\xc3\xa3o\"}]}");
}

// A 5000-byte answer against a 4096-byte limit.
TEST_F(UploadTest, OversizedAnswerIsRefused) {
  const fs::path zip = WriteArchive("cliente.zip", "PK");
  RawServer server(RawServer::Mode::Answer, Reply(200, std::string(5000, 'x')));
  const UploadResult r = Upload(zip, server.Url(), {.maxAnswerBytes = 4096});
  EXPECT_EQ(r.error.kind, Kind::TooLarge);
  EXPECT_FALSE(ReadUploadAnswer(r).replaceLog);
}

TEST_F(UploadTest, OverTlsOnlyATrustedServerGetsTheArchive) {
  // Makes the test authority trusted before the cases run.
  TestCerts::TrustTestAuthority();
  const std::string bytes = TrickyBytes(200 * 1024);
  const fs::path zip = WriteArchive("seguro.zip", bytes);
  const struct {
    const char* name;
    const CertPair& cert;
    Kind error;
  } cases[] = {
      {"trusted", TestCerts::Server(), Kind::None},
      {"unknown authority", TestCerts::UnknownAuthority(), Kind::Tls},
      {"wrong host", TestCerts::WrongHost(), Kind::Tls},
      {"expired", TestCerts::Expired(), Kind::Tls},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawServer server(RawServer::Mode::Answer, Reply(200, kAccepted), &c.cert);
    const UploadResult r = Upload(zip, server.Url());
    EXPECT_EQ(r.error.kind, c.error) << r.error.message;
    // A refused handshake happens before Handle runs, so Finish records an empty capture and no
    // archive byte reaches the server.
    const std::string raw = server.Captured();
    if (c.error == Kind::None) {
      const ParsedRequest req = Parse(raw);
      EXPECT_TRUE(req.body == ExpectedBody(CheckRequestHead(req), "seguro.zip", bytes));
      EXPECT_TRUE(ReadUploadAnswer(r).enableRestoreWatch);
    } else {
      EXPECT_EQ(raw, "");
    }
  }
}

}  // namespace
}  // namespace syncora::fullsync
