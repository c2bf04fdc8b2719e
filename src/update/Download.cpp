#include "update/Download.h"

#include <curl/curl.h>

#include <QFile>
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
  std::FILE* file = nullptr;
  bool writeFailed = false;
  bool refused = false;  // the body of an answer other than 200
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
  if (std::fwrite(data, 1, bytes, sink->file) != bytes) {
    sink->writeFailed = true;
    return 0;
  }
  return bytes;
}

}  // namespace

void DownloadToFile(const std::string& url, const QString& filePath) {
  std::unique_ptr<std::FILE, FileCloser> file(
      std::fopen(QFile::encodeName(filePath).constData(), "wb"));
  if (!file) throw UpdateError("cannot create " + filePath.toStdString());

  service::CurlHandle handle = service::NewCurlHandle();
  CURL* curl = handle.get();
  Sink sink{curl, file.get()};

  HeaderList headers;
  headers.Add(std::string("Accept: ") + kDownloadAccept);
  headers.Add(std::string("Content-Type: ") + kDownloadContentType);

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
  // The download blocks the main thread: a dead server must not hang the
  // agent forever, while a slow but moving transfer may take its time.
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 30L);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, 60L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &WriteBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);

  const CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);

  std::FILE* raw = file.release();
  const bool closed = std::fclose(raw) == 0;

  if (sink.writeFailed) throw UpdateError("cannot write " + filePath.toStdString());
  if (sink.refused || (rc == CURLE_OK && status != 200))
    throw UpdateError("download answered with status " + std::to_string(status));
  if (rc != CURLE_OK) throw UpdateError(std::string("download failed: ") + curl_easy_strerror(rc));
  if (!closed) throw UpdateError("cannot write " + filePath.toStdString());
}

}  // namespace syncora::update
