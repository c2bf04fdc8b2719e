#include "update/Download.h"

#include <QFile>
#include <algorithm>
#include <functional>
#include <memory>
#include <string_view>

#include "service/HttpClient.h"
#include "update/LiveUpdate.h"

namespace syncora::update {
namespace {

// Thrown by the sink to stop the exchange; the outcome is judged afterwards.
struct Stop {};

// One GET of `url` within the limits, each piece of an answer with status
// 200 handed to `write` (an error page must not end up in the archive file).
service::HttpResult Get(const std::string& url, const DownloadLimits& limits,
                        const std::function<void(std::string_view)>& write) {
  service::HttpRequest request;
  request.url = url;
  request.headers = {std::string("Accept: ") + kDownloadAccept,
                     std::string("Content-Type: ") + kDownloadContentType};
  request.userAgent = kDownloadUserAgent;
  request.cookies = true;  // the cookie engine on, nothing stored
  request.noProxy = true;  // ignore *_proxy variables too
  // A redirect is an answer other than 200, not something to follow.
  request.maxRedirects = 0;
  // The download blocks the main thread: a dead server, one that drips bytes
  // and one that never stops must all end within the deadline.
  request.deadline = limits.deadline;
  request.connectTimeout = std::min(request.deadline, std::chrono::milliseconds(30000));
  request.lowSpeedBytes = limits.lowSpeedBytes;
  request.lowSpeedSpan = limits.lowSpeedSpan;
  // An announced length above the bound is refused before the body comes; a
  // body without a length, or longer than its length said, ends at the bound
  // rather than on a full disk.
  request.maxAnswerBytes = limits.maxBytes;
  request.sink = [&write](long status, std::string_view piece) {
    if (status != 200) throw Stop{};
    write(piece);
  };
  return service::Perform(request);
}

// Turns the outcome into the error it is, if any.
void Judge(const service::HttpResult& result, const DownloadLimits& limits,
           const std::string& url) {
  using Kind = service::HttpErrorKind;
  if (result.status != 0 && result.status != 200)
    throw DownloadStatusError(result.status,
                              "download answered with status " + std::to_string(result.status));
  switch (result.error.kind) {
    case Kind::None:
      return;
    case Kind::TooLarge:
      throw ReleaseRefused("download de " + url + " maior que " + std::to_string(limits.maxBytes) +
                           " bytes");
    case Kind::TimedOut:
      throw ReleaseRefused("download de " + url + " lento demais ou fora do prazo (" +
                           result.error.message + ")");
    default:
      throw UpdateError("download failed: " + result.error.message);
  }
}

}  // namespace

void DownloadToFile(const std::string& url, const QString& filePath, const DownloadLimits& limits) {
  // QFile opens by the UTF-16 name: the program's folder may hold letters the
  // Windows code page does not have (a user's name in the profile path).
  QFile file(filePath);
  if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
    throw UpdateError("cannot create " + filePath.toStdString());

  bool writeFailed = false;
  const service::HttpResult result = Get(url, limits, [&](std::string_view piece) {
    if (file.write(piece.data(), static_cast<qint64>(piece.size())) !=
        static_cast<qint64>(piece.size())) {
      writeFailed = true;
      throw Stop{};
    }
  });
  const bool closed = file.flush();
  file.close();

  if (writeFailed) throw UpdateError("cannot write " + filePath.toStdString());
  Judge(result, limits, url);
  if (!closed) throw UpdateError("cannot write " + filePath.toStdString());
}

std::string DownloadToMemory(const std::string& url, const DownloadLimits& limits) {
  std::string body;
  const service::HttpResult result =
      Get(url, limits, [&body](std::string_view piece) { body.append(piece); });
  Judge(result, limits, url);
  return body;
}

}  // namespace syncora::update
