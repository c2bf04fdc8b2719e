#include "fullsync/Upload.h"

#include <exception>
#include <random>

#include "platform/RawFile.h"
#include "service/HttpClient.h"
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

// Turns the exchange's progress into the upload's steps: the body's total
// when sending starts, the count sent so far, then the answer's total and
// count once it starts coming. Throttled; the last count of each direction
// always goes out.
class ProgressSteps {
 public:
  ProgressSteps(const UploadProgressFn& onBegin, const UploadProgressFn& onWork)
      : onBegin_(onBegin), onWork_(onWork) {}

  void Begin(std::int64_t n) {
    if (onBegin_) onBegin_(n);
  }

  void Step(const service::HttpProgress& p, std::int64_t total) {
    const auto now = Clock::now();
    // Once the answer has started, it is the only direction reported, so the
    // counts of one direction never go backwards.
    if (p.received > 0) {
      if (!answerBegun_) {
        FlushSent(p.sent);
        answerBegun_ = true;
        Begin(p.receiveTotal);
      }
      if (p.received > receivedReported_ &&
          (p.received == p.receiveTotal || now - lastReport_ >= kProgressInterval)) {
        receivedReported_ = p.received;
        Work(p.received);
      }
    } else if (p.sent > sentReported_ &&
               (p.sent == total || now - lastReport_ >= kProgressInterval)) {
      sentReported_ = p.sent;
      Work(p.sent);
    }
  }

  // The last steps, when the throttle held them back.
  void Finish(std::int64_t total, std::int64_t answerSize) {
    if (!answerBegun_) FlushSent(total);
    if (answerSize > receivedReported_) {
      if (!answerBegun_) Begin(answerSize);
      Work(answerSize);
    }
  }

 private:
  void Work(std::int64_t n) {
    if (onWork_) onWork_(n);
    lastReport_ = Clock::now();
  }
  void FlushSent(std::int64_t sent) {
    if (sent > sentReported_) {
      sentReported_ = sent;
      Work(sent);
    }
  }

  const UploadProgressFn& onBegin_;
  const UploadProgressFn& onWork_;
  Clock::time_point lastReport_ = Clock::now();
  std::int64_t sentReported_ = 0, receivedReported_ = 0;
  bool answerBegun_ = false;
};

}  // namespace

UploadResult UploadBackup(const std::filesystem::path& zip, const std::string& url,
                          const UploadProgressFn& onBegin, const UploadProgressFn& onWork,
                          const UploadOptions& options) {
  const std::string boundary = NewBoundary();
  std::string head = "--" + boundary +
                     "\r\n"
                     "Content-Disposition: form-data; name=\"file\"; filename=\"" +
                     QuotedFileName(rawfile::Utf8(zip.filename())) +
                     "\"\r\n"
                     "Content-Type: " +
                     kZipMediaType +
                     "\r\n"
                     "Content-Transfer-Encoding: binary\r\n"
                     "\r\n";
  std::string tail = "\r\n--" + boundary +
                     "\r\n"
                     "Content-Disposition: form-data; name=\"token\"\r\n"
                     "Content-Type: text/plain\r\n"
                     "Content-Transfer-Encoding: quoted-printable\r\n"
                     "\r\n" +
                     kUploadToken + "\r\n--" + boundary + "--\r\n";

  service::HttpRequest request;
  request.method = service::Method::Post;
  request.url = url;
  // Both Content-Type lines, the multipart one first, as the service has
  // always received them.
  request.headers = {"Content-Type: multipart/form-data; boundary=" + boundary,
                     "Content-Type: application/x-www-form-urlencoded"};
  request.body = {{std::move(head), {}}, {{}, zip}, {std::move(tail), {}}};
  // Redirects are not followed: a redirected POST would either resend the
  // whole archive elsewhere or turn into a GET without it. A 3xx is an answer
  // like any other non-2xx status.
  request.maxRedirects = 0;
  request.connectTimeout = options.connectTimeout;
  request.silence = options.readTimeout;
  request.maxAnswerBytes = options.maxAnswerBytes;

  // The total is the body as measured when the exchange starts; a missing
  // or unreadable archive sends nothing and reports no progress.
  ProgressSteps steps(onBegin, onWork);
  std::int64_t total = 0;
  request.onStart = [&steps, &total](std::uint64_t size) {
    total = static_cast<std::int64_t>(size);
    steps.Begin(total);
  };
  request.onProgress = [&steps, &total](const service::HttpProgress& p) { steps.Step(p, total); };

  UploadResult result;
  service::HttpResult answer = service::Perform(request);
  result.error = std::move(answer.error);
  if (result.error) return result;
  result.status = answer.status;
  const auto answerSize = static_cast<std::int64_t>(answer.body.size());
  result.body = service::DecodeAnswerText(std::move(answer.body), answer.contentType);
  try {
    steps.Finish(total, answerSize);
  } catch (...) {
    // The answer is complete; a failing progress step does not undo it.
  }
  return result;
}

}  // namespace syncora::fullsync
