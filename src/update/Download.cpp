#include "update/Download.h"

#include <curl/curl.h>

#include <QFile>
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <memory>

#include "service/Curl.h"
#include "update/LiveUpdate.h"

namespace syncora::update {
namespace {

struct FileCloser {
  void operator()(std::FILE* f) const {
    if (f) std::fclose(f);
  }
};

struct HeaderList {
  curl_slist* list = nullptr;
  ~HeaderList() { curl_slist_free_all(list); }
  void Add(const std::string& line) {
    curl_slist* next = curl_slist_append(list, line.c_str());
    if (!next) throw UpdateError("curl_slist_append failed");
    list = next;
  }
};

struct Sink {
  CURL* curl = nullptr;
  std::FILE* file = nullptr;      // the body goes here...
  std::string* memory = nullptr;  // ...or here
  std::uint64_t maxBytes = 0;
  std::uint64_t received = 0;
  bool writeFailed = false;
  bool refused = false;  // the body of an answer other than 200
  bool tooLong = false;  // more than maxBytes, announced or sent
};

size_t WriteBody(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  long status = 0;
  curl_easy_getinfo(sink->curl, CURLINFO_RESPONSE_CODE, &status);
  if (status != 200) {
    // An error page must not end up in the archive file.
    sink->refused = true;
    return 0;
  }
  const size_t bytes = size * count;
  // A body without a length, or longer than its length said, ends here
  // rather than on a full disk.
  if (bytes > sink->maxBytes - sink->received) {
    sink->tooLong = true;
    return 0;
  }
  sink->received += bytes;
  if (sink->memory) {
    sink->memory->append(data, bytes);
    return bytes;
  }
  if (std::fwrite(data, 1, bytes, sink->file) != bytes) {
    sink->writeFailed = true;
    return 0;
  }
  return bytes;
}

// One GET into the sink, within the limits. Returns the transfer's result and
// the answer's status; the caller closes its file before it reads them.
CURLcode Perform(const std::string& url, const DownloadLimits& limits, Sink& sink, long& status,
                 std::string& error) {
  service::CurlHandle handle = service::NewCurlHandle();
  CURL* curl = handle.get();
  sink.curl = curl;
  sink.maxBytes = limits.maxBytes;

  HeaderList headers;
  headers.Add(std::string("Accept: ") + kDownloadAccept);
  headers.Add(std::string("Content-Type: ") + kDownloadContentType);

  char errorBuffer[CURL_ERROR_SIZE] = {};
  // The download folder is plain http by design; an https address is never
  // led back to http.
  service::SetUrl(curl, url);
  curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_USERAGENT, kDownloadUserAgent);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.list);
  curl_easy_setopt(curl, CURLOPT_COOKIEFILE, "");  // cookie engine on, nothing stored
  curl_easy_setopt(curl, CURLOPT_PROXY, "");       // ignore *_proxy variables too
  curl_easy_setopt(curl, CURLOPT_HTTPAUTH, CURLAUTH_NONE);
  // A redirect is an answer other than 200, not something to follow.
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  // The download blocks the main thread: a dead server, one that drips bytes
  // and one that never stops must all end within the deadline.
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, std::min(30L, limits.deadlineSeconds));
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, limits.lowSpeedBytes);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, limits.lowSpeedSeconds);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, limits.deadlineSeconds);
  // An announced length above the bound is refused before the body comes.
  curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limits.maxBytes));
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorBuffer);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &WriteBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);

  const CURLcode rc = curl_easy_perform(curl);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  error = errorBuffer[0] ? errorBuffer : curl_easy_strerror(rc);
  return rc;
}

// Turns the outcome into the error it is, if any.
void Judge(CURLcode rc, long status, const Sink& sink, const std::string& error,
           const std::string& url) {
  if (sink.refused || (status != 0 && status != 200))
    throw DownloadStatusError(status, "download answered with status " + std::to_string(status));
  if (sink.tooLong || rc == CURLE_FILESIZE_EXCEEDED)
    throw ReleaseRefused("download de " + url + " maior que " + std::to_string(sink.maxBytes) +
                         " bytes");
  if (rc == CURLE_OPERATION_TIMEDOUT)
    throw ReleaseRefused("download de " + url + " lento demais ou fora do prazo (" + error + ")");
  if (rc != CURLE_OK) throw UpdateError("download failed: " + error);
}

}  // namespace

void DownloadToFile(const std::string& url, const QString& filePath, const DownloadLimits& limits) {
  std::unique_ptr<std::FILE, FileCloser> file(
      std::fopen(QFile::encodeName(filePath).constData(), "wb"));
  if (!file) throw UpdateError("cannot create " + filePath.toStdString());

  Sink sink;
  sink.file = file.get();
  long status = 0;
  std::string error;
  const CURLcode rc = Perform(url, limits, sink, status, error);

  std::FILE* raw = file.release();
  const bool closed = std::fclose(raw) == 0;

  if (sink.writeFailed) throw UpdateError("cannot write " + filePath.toStdString());
  Judge(rc, status, sink, error, url);
  if (!closed) throw UpdateError("cannot write " + filePath.toStdString());
}

std::string DownloadToMemory(const std::string& url, const DownloadLimits& limits) {
  std::string body;
  Sink sink;
  sink.memory = &body;
  long status = 0;
  std::string error;
  const CURLcode rc = Perform(url, limits, sink, status, error);
  Judge(rc, status, sink, error, url);
  return body;
}

}  // namespace syncora::update
