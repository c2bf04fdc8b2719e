#include "service/ServiceRequest.h"

#include <curl/curl.h>

#include <QByteArray>
#include <QString>
#include <QStringDecoder>
#include <algorithm>
#include <cctype>
#include <stdexcept>

#include "platform/Charsets.h"
#include "service/Curl.h"
#include "service/MemTable.h"

namespace syncora::service {
namespace {

// An answer is held in memory whole; a service gone wrong (or a compressed
// bomb) must not take the agent's memory with it.
constexpr std::size_t kMaxAnswerBytes = std::size_t{64} << 20;
constexpr const char* kAcceptCharset = "utf-8, *;q=0.8";
// A request bounded by its silences alone still ends: one that moves a byte
// now and then is given up after this long.
constexpr long kLongestExchangeMs = 60L * 60L * 1000L;

using Clock = std::chrono::steady_clock;

struct Transfer {
  std::string body;
  bool tooLarge = false;
  // The silence watch, when the request has one.
  std::chrono::milliseconds silence{0};
  curl_off_t moved = -1;
  Clock::time_point lastMove = Clock::now();
  bool silent = false;
};

int OnProgress(void* user, curl_off_t, curl_off_t received, curl_off_t, curl_off_t sent) {
  auto* t = static_cast<Transfer*>(user);
  const auto now = Clock::now();
  if (received + sent != t->moved) {
    t->moved = received + sent;
    t->lastMove = now;
  } else if (now - t->lastMove >= t->silence) {
    t->silent = true;
    return 1;  // aborts the transfer
  }
  return 0;
}

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  if (n > kMaxAnswerBytes - t->body.size()) {
    t->tooLarge = true;
    return 0;  // aborts the transfer
  }
  t->body.append(data, n);
  return n;
}

size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  size_t n = size * count;
  // A new status line starts another answer (after a redirect or an interim
  // 100): only the last answer's body is the content.
  if (n >= 5 && std::string_view(data, 5) == "HTTP/") static_cast<Transfer*>(user)->body.clear();
  return n;
}

struct HeaderList {
  curl_slist* list = nullptr;
  ~HeaderList() { curl_slist_free_all(list); }
  void Add(const std::string& line) {
    curl_slist* next = curl_slist_append(list, line.c_str());
    if (!next) throw RequestError("out of memory");
    list = next;
  }
};

void CheckHeaderValue(const std::string& value) {
  if (value.find_first_of("\r\n") != std::string::npos) throw RequestError("invalid header value");
}

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// The charset parameter of a Content-Type value, lower case; "" when none.
std::string CharsetOf(std::string_view contentType) {
  size_t at = 0;
  while ((at = contentType.find(';', at)) != std::string_view::npos) {
    ++at;
    size_t end = contentType.find(';', at);
    std::string param(TrimBlank(std::string(contentType.substr(at, end - at))));
    size_t eq = param.find('=');
    if (eq != std::string::npos && Lower(TrimBlank(param.substr(0, eq))) == "charset") {
      std::string value = TrimBlank(param.substr(eq + 1));
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
        value = value.substr(1, value.size() - 2);
      return Lower(value);
    }
  }
  return {};
}

QString DecodeWindows1252(const std::string& bytes) {
  // 0x80..0x9F; the five unassigned bytes keep their own code points, as
  // Windows itself converts them.
  static const char16_t kHigh[32] = {
      0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
      0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
      0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};
  QString text(static_cast<qsizetype>(bytes.size()), Qt::Uninitialized);
  QChar* out = text.data();
  for (unsigned char c : bytes)
    *out++ = QChar(c >= 0x80 && c < 0xA0 ? kHigh[c - 0x80] : char16_t{c});
  return text;
}

// Valid UTF-8 (no overlong forms, surrogates or code points past U+10FFFF)
// that does not start with a byte order mark.
bool IsCleanUtf8(std::string_view s) {
  if (s.substr(0, 3) == "\xEF\xBB\xBF") return false;
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  while (p < end) {
    unsigned char c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    int extra;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      extra = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      extra = 2;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      extra = 3;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    if (end - p <= extra || p[1] < lo || p[1] > hi) return false;
    for (int k = 2; k <= extra; ++k)
      if (p[k] < 0x80 || p[k] > 0xBF) return false;
    p += extra + 1;
  }
  return true;
}

}  // namespace

std::string TrimBlank(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && static_cast<unsigned char>(s[b]) <= 0x20) ++b;
  while (e > b && static_cast<unsigned char>(s[e - 1]) <= 0x20) --e;
  return s.substr(b, e - b);
}

std::string JoinUrl(const std::string& base, const std::string& resource) {
  bool baseSlash = !base.empty() && base.back() == '/';
  if (baseSlash && !resource.empty() && resource.front() == '/') return base + resource.substr(1);
  if (baseSlash || (!resource.empty() && (resource.front() == '/' || resource.front() == '?' ||
                                          resource.front() == '#')))
    return base + resource;
  return base + "/" + resource;
}

std::string EncodeQueryValue(const std::string& value) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size() * 3);
  for (unsigned char c : value) {
    if (c == ' ') {
      out += '+';
    } else if (std::isalnum(c) || c == '*' || c == '-' || c == '.' || c == '_') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    }
  }
  return out;
}

std::string DecodeAnswerText(std::string bytes, std::string_view contentType) {
  std::string charset = CharsetOf(contentType);
  const bool namedUtf8 = charset.empty() || charset == "utf-8" || charset == "utf8";
  // The usual answer is already clean UTF-8: hand it over without the three
  // copies a round trip through QString costs on a large body.
  // A byte-order mark is never part of the answer (the decoders below drop it
  // as well).
  if (namedUtf8 && IsCleanUtf8(bytes))
    return bytes.rfind("\xEF\xBB\xBF", 0) == 0 ? bytes.substr(3) : bytes;
  QString text;
  if (charset == "iso-8859-1" || charset == "latin1" || charset == "latin-1" ||
      charset == "iso8859-1" || charset == "iso_8859-1" || charset == "l1" ||
      charset == "us-ascii" || charset == "ascii") {
    text = QString::fromLatin1(bytes.data(), static_cast<qsizetype>(bytes.size()));
  } else if (charset == "windows-1252" || charset == "cp1252" || charset == "x-cp1252") {
    text = DecodeWindows1252(bytes);
  } else if (std::optional<QString> decoded =
                 charset.empty() || QStringConverter::encodingForName(charset.c_str())
                     ? std::nullopt
                     : DecodeCharset(
                           QByteArrayView(bytes.data(), static_cast<qsizetype>(bytes.size())),
                           charset)) {
    // A charset of the system's own converters (ISO-8859-15, windows-1250...).
    text = *decoded;
  } else {
    // UTF-8 when no charset is named, or one this program does not know;
    // invalid sequences become U+FFFD instead of failing the exchange.
    auto encoding =
        charset.empty() ? std::nullopt : QStringConverter::encodingForName(charset.c_str());
    // Stateless: a sequence cut off at the end is replaced too, not held back
    // for data that will never come.
    QStringDecoder decoder(encoding.value_or(QStringConverter::Utf8),
                           QStringConverter::Flag::Stateless);
    text = decoder.decode(QByteArrayView(bytes.data(), static_cast<qsizetype>(bytes.size())));
  }
  QByteArray utf8 = text.toUtf8();
  return std::string(utf8.constData(), static_cast<size_t>(utf8.size()));
}

std::string ServiceRequest::FullUrl() const {
  std::string url = JoinUrl(base_, resource_);
  bool first = url.find('?') == std::string::npos;
  for (const auto& [name, value] : params_) {
    if (TrimBlank(name).empty() || TrimBlank(value).empty()) continue;
    url += first ? '?' : '&';
    first = false;
    url += EncodeQueryValue(name);
    url += '=';
    url += EncodeQueryValue(value);
  }
  return url;
}

ServiceResponse ServiceRequest::Execute(Method method) const {
  CurlHandle handle;
  try {
    handle = NewCurlHandle();
  } catch (const std::runtime_error& e) {
    throw RequestError(e.what());
  }
  CURL* h = handle.get();
  const std::string url = FullUrl();
  const bool hasBody = !TrimBlank(body_).empty();
  const long timeoutMs = timeout_.count() > 0 ? static_cast<long>(timeout_.count()) : 30000L;

  HeaderList headers;
  if (auth_) {
    std::string credentials = user_ + ":" + password_;
    QByteArray b64 =
        QByteArray(credentials.data(), static_cast<qsizetype>(credentials.size())).toBase64();
    headers.Add("Authorization: Basic " + b64.toStdString());
  }
  // The set content type wins over the body's own media type, and goes out
  // even on requests without a body.
  std::string contentType =
      !contentType_.empty() ? contentType_ : (hasBody ? bodyType_ : std::string());
  CheckHeaderValue(contentType);
  CheckHeaderValue(accept_);
  CheckHeaderValue(acceptEncoding_);
  if (!contentType.empty()) {
    headers.Add("Content-Type: " + contentType);
  } else if (method == Method::Post) {
    headers.Add("Content-Type:");  // not libcurl's form type on an empty POST
  }
  headers.Add("Accept: " + accept_);
  headers.Add("Accept-Charset: " + std::string(kAcceptCharset));
  // libcurl would hold a large body back for a second waiting for "100 Continue".
  headers.Add("Expect:");

  Transfer transfer;
  char errorText[CURL_ERROR_SIZE] = {};
  try {
    SetUrl(h, url);
  } catch (const std::runtime_error& e) {
    throw RequestError(e.what());
  }
  bool ok = curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1)) ==
            CURLE_OK;
  ok = ok && curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L) == CURLE_OK;
  ok = ok && curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L) == CURLE_OK;
  ok = ok && curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, timeoutMs) == CURLE_OK;
  if (silenceOnly_) {
    transfer.silence = std::chrono::milliseconds(timeoutMs);
    ok = ok && curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, kLongestExchangeMs) == CURLE_OK;
    ok = ok && curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L) == CURLE_OK;
    ok = ok && curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &OnProgress) == CURLE_OK;
    ok = ok && curl_easy_setopt(h, CURLOPT_XFERINFODATA, &transfer) == CURLE_OK;
  } else {
    ok = ok && curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, timeoutMs) == CURLE_OK;
  }
  ok = ok && curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE,
                              static_cast<curl_off_t>(kMaxAnswerBytes)) == CURLE_OK;
  // Set or not, every content coding libcurl knows is decoded: the service
  // may compress an answer that did not ask for it. Without a setting the
  // header itself is suppressed.
  ok = ok && curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, acceptEncoding_.c_str()) == CURLE_OK;
  if (acceptEncoding_.empty()) headers.Add("Accept-Encoding:");
  if (method == Method::Post) {
    ok = ok && curl_easy_setopt(h, CURLOPT_POST, 1L) == CURLE_OK;
  } else if (method == Method::Delete) {
    ok = ok && curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, "DELETE") == CURLE_OK;
  } else if (hasBody) {
    ok = ok && curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, "GET") == CURLE_OK;
  }
  if (hasBody || method == Method::Post) {
    ok = ok && curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE,
                                static_cast<curl_off_t>(hasBody ? body_.size() : 0)) == CURLE_OK;
    ok = ok && curl_easy_setopt(h, CURLOPT_POSTFIELDS, hasBody ? body_.c_str() : "") == CURLE_OK;
  }
  ok = ok && curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.list) == CURLE_OK;
  ok = ok && curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &OnBody) == CURLE_OK;
  ok = ok && curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer) == CURLE_OK;
  ok = ok && curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &OnHeader) == CURLE_OK;
  ok = ok && curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer) == CURLE_OK;
  ok = ok && curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorText) == CURLE_OK;
  if (!ok) throw RequestError("the request could not be prepared");

  CURLcode rc = curl_easy_perform(h);
  if (rc != CURLE_OK) {
    if (transfer.tooLarge || rc == CURLE_FILESIZE_EXCEEDED)
      throw RequestError("the answer is larger than 64 MiB");
    if (transfer.silent)
      throw RequestError("nothing moved for " + std::to_string(timeoutMs) + " ms");
    std::string cause = errorText[0] ? errorText : curl_easy_strerror(rc);
    while (!cause.empty() && (cause.back() == '\n' || cause.back() == '\r')) cause.pop_back();
    throw RequestError(cause);
  }

  ServiceResponse response;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.StatusCode);
  const char* contentTypeAnswer = nullptr;
  curl_easy_getinfo(h, CURLINFO_CONTENT_TYPE, &contentTypeAnswer);
  response.Content =
      DecodeAnswerText(std::move(transfer.body), contentTypeAnswer ? contentTypeAnswer : "");
  if (table_) table_->Load(response.Content);
  return response;
}

}  // namespace syncora::service
