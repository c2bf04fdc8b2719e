#include "service/HttpClient.h"

#include <curl/curl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <memory>
#include <stdexcept>

#include "platform/RawFile.h"
#include "platform/Sockets.h"
#include "service/Curl.h"

namespace syncora::service {
namespace {

using Clock = std::chrono::steady_clock;

// The header lines of one exchange, freed with it.
class HeaderList {
 public:
  HeaderList() = default;
  HeaderList(const HeaderList&) = delete;
  HeaderList& operator=(const HeaderList&) = delete;
  ~HeaderList() { curl_slist_free_all(list_); }

  // False when libcurl could not take the line.
  bool Add(const std::string& line) {
    curl_slist* next = curl_slist_append(list_, line.c_str());
    if (!next) return false;
    list_ = next;
    return true;
  }
  curl_slist* get() const { return list_; }

 private:
  curl_slist* list_ = nullptr;
};

class OpenFile {
 public:
  OpenFile() = default;
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  ~OpenFile() {
    if (fd >= 0) rawfile::Close(fd);
  }
  int fd = -1;
  std::uint64_t size = 0;
};

// The state libcurl's callbacks share during one exchange.
struct Exchange {
  const HttpRequest* request = nullptr;
  CURL* curl = nullptr;

  // The body going out: the parts in order, files opened and measured.
  std::vector<std::unique_ptr<OpenFile>> files;  // one per part, null for text
  std::size_t part = 0;
  std::uint64_t offset = 0;  // within the current part
  HttpErrorKind bodyError = HttpErrorKind::None;
  std::string bodyMessage;

  // The answer coming in.
  std::string answer;
  std::uint64_t received = 0;
  bool tooLarge = false;

  // The silence watch: the open sockets, for their send queues.
  std::vector<curl_socket_t> sockets;
  bool connected = false;
  Clock::time_point lastMove = Clock::now();
  curl_off_t lastSent = -1, lastReceived = -1;
  long lastQueued = -1;
  bool silent = false;

  // The caller's handlers.
  bool aborted = false;
  std::string abortMessage;

  bool Abort(std::string why) {
    aborted = true;
    abortMessage = std::move(why);
    return false;
  }

  std::uint64_t PartSize(std::size_t i) const {
    return files[i] ? files[i]->size : request->body[i].text.size();
  }

  // The file of the current part, for a message.
  std::string FileName() const { return rawfile::Utf8(request->body[part].file); }

  size_t FailBody(HttpErrorKind kind, std::string why) {
    bodyError = kind;
    bodyMessage = std::move(why);
    return CURL_READFUNC_ABORT;
  }

  // Copies up to `room` bytes of the body into `buf`.
  size_t Read(char* buf, size_t room) {
    size_t out = 0;
    while (out < room && part < request->body.size()) {
      const std::uint64_t size = PartSize(part);
      if (offset == size) {
        ++part;
        offset = 0;
        continue;
      }
      const size_t want = static_cast<size_t>(std::min<std::uint64_t>(room - out, size - offset));
      if (!files[part]) {
        std::memcpy(buf + out, request->body[part].text.data() + offset, want);
        out += want;
        offset += want;
        continue;
      }
      const std::int64_t got = rawfile::ReadSome(files[part]->fd, buf + out, want);
      if (got < 0)
        return FailBody(HttpErrorKind::BodyUnreadable,
                        "cannot read " + FileName() + ": " + std::strerror(errno));
      if (got == 0)
        return FailBody(HttpErrorKind::BodyUnreadable,
                        FileName() + " became shorter while it was being sent");
      out += static_cast<size_t>(got);
      offset += static_cast<std::uint64_t>(got);
      if (offset == size) {
        std::uint64_t now = 0;
        if (!rawfile::RegularFileSize(files[part]->fd, now) || now != size)
          return FailBody(HttpErrorKind::BodyUnreadable,
                          FileName() + " changed size while it was being sent");
      }
    }
    return out;
  }

  // Bytes taken by the system but not yet sent or acknowledged: on a slow
  // line the system may hold megabytes for longer than the silence allows
  // while they drain steadily, so a moving queue is data moving.
  long QueuedBytes() const {
    long total = 0;
    for (curl_socket_t sock : sockets) {
      const long queued = QueuedSendBytes(static_cast<SocketHandle>(sock));
      if (queued > 0) total += queued;
    }
    return total;
  }

  // False stops the exchange.
  bool Progress(curl_off_t dltotal, curl_off_t dlnow, curl_off_t ultotal, curl_off_t ulnow) {
    if (request->silence.count() > 0) {
      const auto now = Clock::now();
      const long queued = QueuedBytes();
      if (ulnow != lastSent || dlnow != lastReceived || queued != lastQueued) {
        lastSent = ulnow;
        lastReceived = dlnow;
        lastQueued = queued;
        lastMove = now;
      } else if (connected && now - lastMove >= request->silence) {
        silent = true;
        return false;
      }
    }
    if (!request->onProgress) return true;
    try {
      request->onProgress(HttpProgress{ulnow, ultotal, dlnow, dltotal});
    } catch (const std::exception& e) {
      return Abort(std::string("progress handler failed: ") + e.what());
    } catch (...) {
      return Abort("progress handler failed");
    }
    return true;
  }

  // False stops the exchange.
  bool Write(const char* data, size_t n) {
    const std::uint64_t bound = request->maxAnswerBytes;
    if (bound > 0 && n > bound - received) {
      tooLarge = true;
      return false;
    }
    received += n;
    if (!request->sink) {
      answer.append(data, n);
      return true;
    }
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    try {
      request->sink(status, std::string_view(data, n));
    } catch (const std::exception& e) {
      return Abort(e.what());
    } catch (...) {
      return Abort("answer sink failed");
    }
    return true;
  }
};

size_t OnRead(char* buf, size_t size, size_t count, void* user) {
  return static_cast<Exchange*>(user)->Read(buf, size * count);
}

size_t OnWrite(char* data, size_t size, size_t count, void* user) {
  const size_t n = size * count;
  return static_cast<Exchange*>(user)->Write(data, n) ? n : 0;
}

size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  const size_t n = size * count;
  // A new status line starts another answer (after a redirect or an interim
  // 100): only the last answer's body is the answer.
  auto* x = static_cast<Exchange*>(user);
  if (n >= 5 && std::string_view(data, 5) == "HTTP/") {
    x->answer.clear();
    x->received = 0;
  }
  return n;
}

int OnProgress(void* user, curl_off_t dltotal, curl_off_t dlnow, curl_off_t ultotal,
               curl_off_t ulnow) {
  return static_cast<Exchange*>(user)->Progress(dltotal, dlnow, ultotal, ulnow) ? 0 : 1;
}

curl_socket_t OnOpenSocket(void* user, curlsocktype, curl_sockaddr* address) {
  // Close-on-exec: the agent starts its successor while workers may still run.
  const SocketHandle handle = OpenSocket(address->family, address->socktype, address->protocol);
  if (handle == kBadSocket) return CURL_SOCKET_BAD;
  const auto sock = static_cast<curl_socket_t>(handle);
  try {
    static_cast<Exchange*>(user)->sockets.push_back(sock);
  } catch (...) {
    CloseSocket(handle);
    return CURL_SOCKET_BAD;
  }
  return sock;
}

int OnCloseSocket(void* user, curl_socket_t sock) {
  auto& open = static_cast<Exchange*>(user)->sockets;
  open.erase(std::remove(open.begin(), open.end(), sock), open.end());
  return CloseSocket(static_cast<SocketHandle>(sock));
}

int OnConnected(void* user, char*, char*, int, int) {
  auto* x = static_cast<Exchange*>(user);
  x->connected = true;
  x->lastMove = Clock::now();
  return CURL_PREREQFUNC_OK;
}

// libcurl's codes, in the kinds callers decide on.
HttpErrorKind KindOf(CURLcode code, bool connected) {
  switch (code) {
    case CURLE_OK:
      return HttpErrorKind::None;
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
      return HttpErrorKind::Connect;
    case CURLE_OPERATION_TIMEDOUT:
      return connected ? HttpErrorKind::TimedOut : HttpErrorKind::Connect;
    case CURLE_FILESIZE_EXCEEDED:
      return HttpErrorKind::TooLarge;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CLIENTCERT:
    case CURLE_USE_SSL_FAILED:
      return HttpErrorKind::Tls;
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
      return HttpErrorKind::Setup;
    default:
      return HttpErrorKind::Transfer;
  }
}

// Sets one option; false when libcurl refuses it.
template <class T>
bool Set(CURL* c, CURLoption option, T value) {
  return curl_easy_setopt(c, option, value) == CURLE_OK;
}

long Ms(std::chrono::milliseconds t) {
  return static_cast<long>(std::max<std::chrono::milliseconds::rep>(t.count(), 0));
}

// An exchange made ready to run: the handle with every option set, and what
// those options point into.
struct Prepared {
  // Declared before the handle: libcurl may still write an error or close
  // its socket while the handle is cleaned up.
  char errorText[CURL_ERROR_SIZE] = {};
  HeaderList headers;
  std::string joined;  // a body of several text parts, in one piece
  CurlHandle handle;
};

HttpError Fail(HttpErrorKind kind, std::string message) {
  return {kind, std::move(message)};
}

// Every file of the body opened and measured before anything goes out, and
// the caller told the body's size.
HttpError OpenBody(const HttpRequest& request, Exchange& x, std::uint64_t& bodySize) {
  bodySize = 0;
  for (const BodyPart& part : request.body) {
    if (part.file.empty()) {
      x.files.emplace_back();
      bodySize += part.text.size();
      continue;
    }
    auto file = std::make_unique<OpenFile>();
    file->fd = rawfile::OpenForReading(part.file);
    if (file->fd < 0) {
      const int err = errno;
      return Fail(err == ENOENT || err == ENOTDIR ? HttpErrorKind::BodyMissing
                                                  : HttpErrorKind::BodyUnreadable,
                  rawfile::Utf8(part.file) + ": " + std::strerror(err));
    }
    if (!rawfile::RegularFileSize(file->fd, file->size))
      return Fail(HttpErrorKind::BodyUnreadable, rawfile::Utf8(part.file) + ": not a regular file");
    bodySize += file->size;
    x.files.push_back(std::move(file));
  }
  if (request.onStart) {
    try {
      request.onStart(bodySize);
    } catch (const std::exception& e) {
      return Fail(HttpErrorKind::Aborted, std::string("progress handler failed: ") + e.what());
    } catch (...) {
      return Fail(HttpErrorKind::Aborted, "progress handler failed");
    }
  }
  return {};
}

// The first step: the body opened, the header lines and the handle with all
// its options set. An error when the exchange cannot start.
HttpError Prepare(const HttpRequest& request, Exchange& x, Prepared& p) {
  std::uint64_t bodySize = 0;
  if (HttpError error = OpenBody(request, x, bodySize)) return error;
  const bool readBody =
      std::any_of(x.files.begin(), x.files.end(), [](const auto& f) { return f != nullptr; });
  // A body held in memory goes out from where it is (libcurl may send it
  // again after a redirect); one with a file is read piece by piece.
  const char* fields = "";
  if (!readBody && request.body.size() == 1) {
    fields = request.body.front().text.c_str();
  } else if (!readBody) {
    for (const BodyPart& part : request.body) p.joined += part.text;
    fields = p.joined.c_str();
  }

  // A line break in a value would start a header line of its own.
  const auto breaks = [](const std::string& v) { return v.find_first_of("\r\n") != v.npos; };
  if (breaks(request.acceptEncoding) || breaks(request.userAgent))
    return Fail(HttpErrorKind::Setup, "invalid header value");
  for (const std::string& line : request.headers) {
    if (breaks(line)) return Fail(HttpErrorKind::Setup, "invalid header value");
    if (!p.headers.Add(line)) return Fail(HttpErrorKind::Setup, "out of memory");
  }
  // libcurl would hold a body back for a second waiting for "100 Continue",
  // which some servers never send.
  if (!p.headers.Add("Expect:")) return Fail(HttpErrorKind::Setup, "out of memory");
  if (request.acceptEncoding.empty() && !p.headers.Add("Accept-Encoding:"))
    return Fail(HttpErrorKind::Setup, "out of memory");

  try {
    p.handle = NewCurlHandle();
    SetUrl(p.handle.get(), request.url);
  } catch (const std::exception& e) {
    return Fail(HttpErrorKind::Setup, e.what());
  }
  CURL* c = p.handle.get();
  x.curl = c;

  bool ok = Set(c, CURLOPT_ERRORBUFFER, p.errorText);
  // The services have always been spoken to in HTTP/1.1.
  ok = ok && Set(c, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  // Only a GET follows a redirect. libcurl would repeat a POST as a GET
  // without its body (301, 302, 303), or send its body or a DELETE on to
  // another resource (307, 308), and the answer there would pass for the
  // request's own: a requisition taken for accepted that the service never
  // got. For those the redirect itself is the answer.
  const bool follow = request.method == Method::Get && request.maxRedirects > 0;
  ok = ok && Set(c, CURLOPT_FOLLOWLOCATION, follow ? 1L : 0L);
  if (follow) ok = ok && Set(c, CURLOPT_MAXREDIRS, static_cast<long>(request.maxRedirects));
  ok = ok && Set(c, CURLOPT_HTTPHEADER, p.headers.get());
  // Every content coding libcurl knows is decoded, asked for or not: a server
  // may compress an answer that did not ask for it. With nothing asked, the
  // line itself is suppressed (above).
  ok = ok && Set(c, CURLOPT_ACCEPT_ENCODING, request.acceptEncoding.c_str());
  if (!request.userAgent.empty()) ok = ok && Set(c, CURLOPT_USERAGENT, request.userAgent.c_str());
  if (request.noProxy) ok = ok && Set(c, CURLOPT_PROXY, "");
  if (request.cookies) ok = ok && Set(c, CURLOPT_COOKIEFILE, "");

  // Time-outs.
  ok = ok && Set(c, CURLOPT_CONNECTTIMEOUT_MS, Ms(request.connectTimeout));
  ok = ok && Set(c, CURLOPT_TIMEOUT_MS, Ms(request.deadline));
  if (request.lowSpeedBytes > 0) {
    ok = ok && Set(c, CURLOPT_LOW_SPEED_LIMIT, request.lowSpeedBytes);
    ok = ok && Set(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(request.lowSpeedSpan.count()));
  }
  if (request.maxAnswerBytes > 0)
    ok = ok && Set(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.maxAnswerBytes));

  // The method and the body.
  const bool hasBody = !request.body.empty();
  if (request.method == Method::Post) {
    ok = ok && Set(c, CURLOPT_POST, 1L);
  } else if (request.method == Method::Delete) {
    ok = ok && Set(c, CURLOPT_CUSTOMREQUEST, "DELETE");
  } else if (hasBody) {
    ok = ok && Set(c, CURLOPT_CUSTOMREQUEST, "GET");
  } else {
    ok = ok && Set(c, CURLOPT_HTTPGET, 1L);
  }
  if (hasBody || request.method == Method::Post) {
    ok = ok && Set(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(bodySize));
    if (readBody) {
      ok = ok && Set(c, CURLOPT_POST, 1L);
      ok = ok && Set(c, CURLOPT_READFUNCTION, &OnRead);
      ok = ok && Set(c, CURLOPT_READDATA, &x);
      // Larger than the 64 KiB default: fewer reads of the file and fewer
      // socket writes per megabyte, at a fixed half megabyte of memory.
      ok = ok && Set(c, CURLOPT_UPLOAD_BUFFERSIZE, 512L * 1024L);
    } else {
      ok = ok && Set(c, CURLOPT_POSTFIELDS, fields);
    }
  }

  // The answer.
  ok = ok && Set(c, CURLOPT_WRITEFUNCTION, &OnWrite);
  ok = ok && Set(c, CURLOPT_WRITEDATA, &x);
  ok = ok && Set(c, CURLOPT_HEADERFUNCTION, &OnHeader);
  ok = ok && Set(c, CURLOPT_HEADERDATA, &x);

  // Progress, and the silence watch with the sockets it reads.
  ok = ok && Set(c, CURLOPT_NOPROGRESS, 0L);
  ok = ok && Set(c, CURLOPT_XFERINFOFUNCTION, &OnProgress);
  ok = ok && Set(c, CURLOPT_XFERINFODATA, &x);
  // The watch reads the send queues of its own sockets (on Windows, where
  // they cannot be read, the sockets keep a small send buffer instead); other
  // exchanges keep libcurl's sockets.
  if (request.silence.count() > 0) {
    ok = ok && Set(c, CURLOPT_OPENSOCKETFUNCTION, &OnOpenSocket);
    ok = ok && Set(c, CURLOPT_OPENSOCKETDATA, &x);
    ok = ok && Set(c, CURLOPT_CLOSESOCKETFUNCTION, &OnCloseSocket);
    ok = ok && Set(c, CURLOPT_CLOSESOCKETDATA, &x);
  }
  ok = ok && Set(c, CURLOPT_PREREQFUNCTION, &OnConnected);
  ok = ok && Set(c, CURLOPT_PREREQDATA, &x);
  if (!ok) return Fail(HttpErrorKind::Setup, "the request could not be prepared");
  return {};
}

// The second step: the exchange itself, with libcurl's verdict.
CURLcode Run(Prepared& p) {
  return curl_easy_perform(p.handle.get());
}

// The last step: libcurl's code and what the callbacks saw, in one HttpError,
// with the answer's status, type and body.
HttpResult Classify(const HttpRequest& request, Exchange& x, Prepared& p, CURLcode code) {
  HttpResult result;
  if (x.aborted) {
    result.error = {HttpErrorKind::Aborted, x.abortMessage};
  } else if (x.silent) {
    result.error = {HttpErrorKind::TimedOut,
                    "nothing moved for " + std::to_string(request.silence.count()) + " ms"};
  } else if (x.bodyError != HttpErrorKind::None) {
    result.error = {x.bodyError, x.bodyMessage};
  } else if (x.tooLarge || code == CURLE_FILESIZE_EXCEEDED) {
    result.error = {HttpErrorKind::TooLarge, "the answer is larger than " +
                                                 std::to_string(request.maxAnswerBytes) + " bytes"};
  } else if (code != CURLE_OK) {
    std::string message = p.errorText[0] ? p.errorText : curl_easy_strerror(code);
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r'))
      message.pop_back();
    result.error = {KindOf(code, x.connected), std::move(message)};
  }
  curl_easy_getinfo(p.handle.get(), CURLINFO_RESPONSE_CODE, &result.status);
  if (result.error) return result;
  const char* contentType = nullptr;
  curl_easy_getinfo(p.handle.get(), CURLINFO_CONTENT_TYPE, &contentType);
  if (contentType) result.contentType = contentType;
  result.body = std::move(x.answer);
  return result;
}

}  // namespace

HttpResult Perform(const HttpRequest& request) {
  Exchange x;
  x.request = &request;
  Prepared p;
  if (HttpError error = Prepare(request, x, p)) {
    HttpResult result;
    result.error = std::move(error);
    return result;
  }
  return Classify(request, x, p, Run(p));
}

}  // namespace syncora::service
