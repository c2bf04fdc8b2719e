#include "fullsync/Upload.h"

#include <curl/curl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <random>
#include <vector>

#include "platform/RawFile.h"
#include "platform/Sockets.h"
#include "service/Curl.h"
#include "service/ServiceRequest.h"

namespace syncora::fullsync {
namespace {

using Clock = std::chrono::steady_clock;

// Progress goes to the main thread through a synchronous hand-over; more than
// about twenty steps a second would only keep the window busy.
constexpr auto kProgressInterval = std::chrono::milliseconds(50);

std::string NewBoundary() {
  static constexpr char kHex[] = "0123456789abcdef";
  std::random_device rd;
  std::string b = "------------------------";
  for (int i = 0; i < 32; ++i) b += kHex[rd() & 15];
  return b;
}

// The file name comes from the cloud database's name, which the service
// chose: a quote or a line break in it must not break out of the part header.
// Percent-encoding those three is what browsers do with form file names.
std::string QuotedFileName(const std::string& name) {
  std::string out;
  for (char c : name) {
    switch (c) {
      case '"':
        out += "%22";
        break;
      case '\r':
        out += "%0D";
        break;
      case '\n':
        out += "%0A";
        break;
      default:
        out += c;
    }
  }
  return out;
}

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() {
    if (fd_ >= 0) rawfile::Close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// State shared with libcurl's callbacks during one transfer.
struct Transfer {
  // The body: head, the archive's bytes, tail.
  std::string head;
  std::string tail;
  int fd = -1;
  std::uint64_t fileSize = 0;
  std::uint64_t sent = 0;  // bytes of the body handed to libcurl so far
  std::uint64_t total = 0;
  bool archiveFailed = false;
  std::string archiveError;

  // The answer.
  std::string answer;
  std::size_t maxAnswer = 0;
  bool answerTooLarge = false;

  // Stall watch.
  std::vector<curl_socket_t> sockets;  // open ones, for their send queues
  std::chrono::milliseconds readTimeout{};
  bool connected = false;
  Clock::time_point lastMove;
  curl_off_t lastUl = 0, lastDl = 0;
  long lastQueued = -1;
  bool stalled = false;

  // Progress.
  const UploadProgressFn* onBegin = nullptr;
  const UploadProgressFn* onWork = nullptr;
  Clock::time_point lastReport;
  curl_off_t ulReported = 0, dlReported = 0;
  bool downloadBegun = false;
  bool handlerFailed = false;
  std::string handlerError;

  void Begin(std::int64_t n) {
    if (onBegin && *onBegin) (*onBegin)(n);
  }
  void Work(std::int64_t n) {
    if (onWork && *onWork) (*onWork)(n);
    lastReport = Clock::now();
  }

  // Copies up to `room` bytes of the body from position `sent` into `buf`.
  // Returns the count, or CURL_READFUNC_ABORT when the archive cannot be read
  // as it was measured: a shorter or longer file would reach the service as a
  // broken archive with a plausible length.
  size_t Read(char* buf, size_t room) {
    size_t out = 0;
    const std::uint64_t fileEnd = head.size() + fileSize;
    while (out < room && sent < total) {
      if (sent < head.size()) {
        size_t n = std::min<std::uint64_t>(room - out, head.size() - sent);
        std::memcpy(buf + out, head.data() + sent, n);
        out += n;
        sent += n;
      } else if (sent < fileEnd) {
        size_t want = std::min<std::uint64_t>(room - out, fileEnd - sent);
        const std::int64_t got = rawfile::ReadSome(fd, buf + out, want);
        if (got < 0) return Fail(std::string("cannot read the archive: ") + std::strerror(errno));
        if (got == 0) return Fail("the archive became shorter while it was being sent");
        out += static_cast<size_t>(got);
        sent += static_cast<std::uint64_t>(got);
        if (sent == fileEnd) {
          std::uint64_t size = 0;
          if (!rawfile::RegularFileSize(fd, size) || size != fileSize)
            return Fail("the archive changed size while it was being sent");
        }
      } else {
        const std::uint64_t at = sent - fileEnd;
        size_t n = std::min<std::uint64_t>(room - out, tail.size() - at);
        std::memcpy(buf + out, tail.data() + at, n);
        out += n;
        sent += n;
      }
    }
    return out;
  }

  // Bytes in the send queues of the open sockets (not yet sent or not yet
  // acknowledged). libcurl counts a byte as sent once the kernel took it; on
  // a slow line the kernel may hold megabytes for longer than the read
  // time-out while they drain steadily, so a moving queue is data moving.
  // libcurl does not tell its socket while a transfer runs (ACTIVESOCKET is
  // for connect-only handles), hence the socket callbacks below.
  long QueuedBytes() const {
    long total = 0;
    for (curl_socket_t sock : sockets) {
      const long queued = QueuedSendBytes(static_cast<SocketHandle>(sock));
      if (queued > 0) total += queued;
    }
    return total;
  }

  // The sending's last count, when the throttle held it back.
  void FlushUpload(curl_off_t ulnow) {
    if (ulnow > ulReported) {
      ulReported = ulnow;
      Work(ulnow);
    }
  }

  size_t Fail(std::string why) {
    archiveFailed = true;
    archiveError = std::move(why);
    return CURL_READFUNC_ABORT;
  }

  // Returns non-zero to stop the transfer.
  int Progress(curl_off_t dltotal, curl_off_t dlnow, curl_off_t ulnow) {
    const auto now = Clock::now();
    const long queued = QueuedBytes();
    if (ulnow != lastUl || dlnow != lastDl || queued != lastQueued) {
      lastUl = ulnow;
      lastDl = dlnow;
      lastQueued = queued;
      lastMove = now;
    } else if (connected && now - lastMove > readTimeout) {
      stalled = true;
      return 1;
    }
    try {
      // Once the answer has started, it is the only direction reported, so
      // the counts of one direction never go backwards.
      if (dlnow > 0) {
        if (!downloadBegun) {
          FlushUpload(ulnow);
          downloadBegun = true;
          Begin(dltotal);
        }
        if (dlnow > dlReported && (dlnow == dltotal || now - lastReport >= kProgressInterval)) {
          dlReported = dlnow;
          Work(dlnow);
        }
      } else if (ulnow > ulReported && (static_cast<std::uint64_t>(ulnow) == total ||
                                        now - lastReport >= kProgressInterval)) {
        ulReported = ulnow;
        Work(ulnow);
      }
    } catch (const std::exception& e) {
      handlerFailed = true;
      handlerError = e.what();
      return 1;
    } catch (...) {
      handlerFailed = true;
      handlerError = "unknown error";
      return 1;
    }
    return 0;
  }
};

size_t ReadCallback(char* buf, size_t size, size_t nitems, void* userp) {
  return static_cast<Transfer*>(userp)->Read(buf, size * nitems);
}

size_t WriteCallback(char* data, size_t size, size_t nmemb, void* userp) {
  auto* t = static_cast<Transfer*>(userp);
  const size_t n = size * nmemb;
  if (t->answer.size() + n > t->maxAnswer) {
    t->answerTooLarge = true;
    return 0;  // libcurl stops with a write error
  }
  t->answer.append(data, n);
  return n;
}

int ProgressCallback(void* userp, curl_off_t dltotal, curl_off_t dlnow, curl_off_t,
                     curl_off_t ulnow) {
  return static_cast<Transfer*>(userp)->Progress(dltotal, dlnow, ulnow);
}

curl_socket_t OpenSocketCallback(void* userp, curlsocktype, curl_sockaddr* address) {
  auto* t = static_cast<Transfer*>(userp);
  // Close-on-exec: the agent starts its successor while workers may still run.
  const SocketHandle handle = OpenSocket(address->family, address->socktype, address->protocol);
  if (handle == kBadSocket) return CURL_SOCKET_BAD;
  const auto sock = static_cast<curl_socket_t>(handle);
  try {
    t->sockets.push_back(sock);
  } catch (...) {
    CloseSocket(handle);
    return CURL_SOCKET_BAD;
  }
  return sock;
}

int CloseSocketCallback(void* userp, curl_socket_t sock) {
  auto& open = static_cast<Transfer*>(userp)->sockets;
  open.erase(std::remove(open.begin(), open.end(), sock), open.end());
  return CloseSocket(static_cast<SocketHandle>(sock));
}

int PrereqCallback(void* userp, char*, char*, int, int) {
  auto* t = static_cast<Transfer*>(userp);
  t->connected = true;
  t->lastMove = Clock::now();
  return CURL_PREREQFUNC_OK;
}

UploadError Classify(CURLcode code, bool connected) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
      return UploadError::Connect;
    case CURLE_OPERATION_TIMEDOUT:
      return connected ? UploadError::TimedOut : UploadError::Connect;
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
      return UploadError::Tls;
    default:
      return UploadError::Transfer;
  }
}

}  // namespace

std::string DecodeAnswerBody(const std::string& bytes, const std::string& contentType) {
  return service::DecodeAnswerText(bytes, contentType);
}

UploadResult UploadBackup(const std::filesystem::path& zip, const std::string& url,
                          const UploadProgressFn& onBegin, const UploadProgressFn& onWork,
                          const UploadOptions& options) {
  UploadResult result;

  FileDescriptor file(rawfile::OpenForReading(zip));
  if (file.get() < 0) {
    const int err = errno;
    result.error =
        (err == ENOENT || err == ENOTDIR) ? UploadError::NoArchive : UploadError::ArchiveUnreadable;
    result.errorText = zip.string() + ": " + std::strerror(err);
    return result;
  }
  std::uint64_t archiveSize = 0;
  if (!rawfile::RegularFileSize(file.get(), archiveSize)) {
    result.error = UploadError::ArchiveUnreadable;
    result.errorText = zip.string() + ": not a regular file";
    return result;
  }

  Transfer t;
  const std::string boundary = NewBoundary();
  t.head = "--" + boundary +
           "\r\n"
           "Content-Disposition: form-data; name=\"file\"; filename=\"" +
           QuotedFileName(zip.filename().string()) +
           "\"\r\n"
           "Content-Type: " +
           kZipMediaType +
           "\r\n"
           "Content-Transfer-Encoding: binary\r\n"
           "\r\n";
  t.tail = "\r\n--" + boundary +
           "\r\n"
           "Content-Disposition: form-data; name=\"token\"\r\n"
           "Content-Type: text/plain\r\n"
           "Content-Transfer-Encoding: quoted-printable\r\n"
           "\r\n" +
           kUploadToken + "\r\n--" + boundary + "--\r\n";
  t.fd = file.get();
  t.fileSize = archiveSize;
  t.total = t.head.size() + t.fileSize + t.tail.size();
  t.maxAnswer = options.maxAnswerBytes;
  t.readTimeout = options.readTimeout;
  t.onBegin = &onBegin;
  t.onWork = &onWork;
  t.lastMove = t.lastReport = Clock::now();

  // Declared before the handle: libcurl may still use them (closing its
  // socket, writing an error) while the handle is cleaned up.
  char errorBuffer[CURL_ERROR_SIZE] = {};
  service::CurlHandle handle;
  try {
    handle = service::NewCurlHandle();
    service::SetUrl(handle.get(), url);
  } catch (const std::exception& e) {
    result.error = UploadError::Transfer;
    result.errorText = e.what();
    return result;
  }
  CURL* c = handle.get();

  // Both Content-Type lines, the multipart one first, as the service has
  // always received them. "Expect:" keeps libcurl from pausing for a
  // 100-continue that the service's server may never send.
  curl_slist* headers = nullptr;
  auto addHeader = [&headers](const std::string& line) {
    curl_slist* grown = curl_slist_append(headers, line.c_str());
    if (grown) headers = grown;
    return grown != nullptr;
  };
  const bool headersOk = addHeader("Content-Type: multipart/form-data; boundary=" + boundary) &&
                         addHeader("Content-Type: application/x-www-form-urlencoded") &&
                         addHeader("Expect:");
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headerList(headers,
                                                                         &curl_slist_free_all);
  if (!headersOk) {
    result.error = UploadError::Transfer;
    result.errorText = "out of memory";
    return result;
  }

  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errorBuffer);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  // The service has always been spoken to in HTTP/1.1; both Content-Type
  // lines must reach it as lines.
  curl_easy_setopt(c, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(c, CURLOPT_POST, 1L);
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t.total));
  curl_easy_setopt(c, CURLOPT_READFUNCTION, &ReadCallback);
  curl_easy_setopt(c, CURLOPT_READDATA, &t);
  // Larger than the 64 KiB default: fewer reads of the archive and fewer
  // socket writes per megabyte, at a fixed half megabyte of memory.
  curl_easy_setopt(c, CURLOPT_UPLOAD_BUFFERSIZE, 512L * 1024L);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headerList.get());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &WriteCallback);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &ProgressCallback);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, &OpenSocketCallback);
  curl_easy_setopt(c, CURLOPT_OPENSOCKETDATA, &t);
  curl_easy_setopt(c, CURLOPT_CLOSESOCKETFUNCTION, &CloseSocketCallback);
  curl_easy_setopt(c, CURLOPT_CLOSESOCKETDATA, &t);
  curl_easy_setopt(c, CURLOPT_PREREQFUNCTION, &PrereqCallback);
  curl_easy_setopt(c, CURLOPT_PREREQDATA, &t);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connectTimeout.count()));
  // Redirects are not followed: a redirected POST would either resend the
  // whole archive elsewhere or turn into a GET without it. A 3xx is an answer
  // like any other non-2xx status.
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);

  try {
    t.Begin(static_cast<std::int64_t>(t.total));
  } catch (const std::exception& e) {
    result.error = UploadError::Transfer;
    result.errorText = std::string("progress handler failed: ") + e.what();
    return result;
  }

  const CURLcode code = curl_easy_perform(c);

  if (t.handlerFailed) {
    result.error = UploadError::Transfer;
    result.errorText = "progress handler failed: " + t.handlerError;
  } else if (t.stalled) {
    result.error = UploadError::TimedOut;
    result.errorText = "no data for " + std::to_string(options.readTimeout.count()) + " ms";
  } else if (t.archiveFailed) {
    result.error = UploadError::ArchiveUnreadable;
    result.errorText = t.archiveError;
  } else if (t.answerTooLarge) {
    result.error = UploadError::Transfer;
    result.errorText =
        "the answer is larger than " + std::to_string(options.maxAnswerBytes) + " bytes";
  } else if (code != CURLE_OK) {
    result.error = Classify(code, t.connected);
    result.errorText = errorBuffer[0] ? errorBuffer : curl_easy_strerror(code);
  }
  if (result.error != UploadError::None) return result;

  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  result.status = status;
  const char* contentType = nullptr;
  curl_easy_getinfo(c, CURLINFO_CONTENT_TYPE, &contentType);
  result.body = DecodeAnswerBody(t.answer, contentType ? contentType : "");

  // The last steps, when the throttle held them back.
  try {
    if (!t.downloadBegun) t.FlushUpload(static_cast<curl_off_t>(t.sent));
    if (!t.answer.empty() && static_cast<size_t>(t.dlReported) < t.answer.size()) {
      if (!t.downloadBegun) t.Begin(static_cast<std::int64_t>(t.answer.size()));
      t.Work(static_cast<std::int64_t>(t.answer.size()));
    }
  } catch (...) {
    // The answer is complete; a failing progress step does not undo it.
  }
  return result;
}

}  // namespace syncora::fullsync
