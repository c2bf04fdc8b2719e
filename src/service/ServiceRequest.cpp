#include "service/ServiceRequest.h"

#include <QByteArray>
#include <QString>
#include <QStringDecoder>
#include <algorithm>
#include <cctype>
#include <stdexcept>

#include "platform/Charsets.h"
#include "service/MemTable.h"

namespace syncora::service {
namespace {

// An answer is held in memory whole; a service gone wrong (or a compressed
// bomb) must not take the agent's memory with it.
constexpr std::uint64_t kMaxAnswerBytes = std::uint64_t{64} << 20;
constexpr const char* kAcceptCharset = "utf-8, *;q=0.8";
// A request bounded by its silences alone still ends: one that moves a byte
// now and then is given up after this long.
constexpr std::chrono::hours kLongestExchange{1};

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
    text = DecodeWindows1252(QByteArrayView(bytes.data(), static_cast<qsizetype>(bytes.size())));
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
  const bool hasBody = !TrimBlank(body_).empty();
  const std::chrono::milliseconds timeout =
      timeout_.count() > 0 ? timeout_ : std::chrono::milliseconds(30000);

  HttpRequest request;
  request.method = method;
  request.url = FullUrl();
  request.maxRedirects = 10;
  request.acceptEncoding = acceptEncoding_;
  request.maxAnswerBytes = kMaxAnswerBytes;
  request.connectTimeout = timeout;
  if (silenceOnly_) {
    request.silence = timeout;
    request.deadline = kLongestExchange;
  } else {
    request.deadline = timeout;
  }
  if (hasBody) request.body.push_back(BodyPart{body_, {}});

  if (auth_) {
    std::string credentials = user_ + ":" + password_;
    QByteArray b64 =
        QByteArray(credentials.data(), static_cast<qsizetype>(credentials.size())).toBase64();
    request.headers.push_back("Authorization: Basic " + b64.toStdString());
  }
  // The set content type wins over the body's own media type, and goes out
  // even on requests without a body.
  std::string contentType =
      !contentType_.empty() ? contentType_ : (hasBody ? bodyType_ : std::string());
  if (!contentType.empty()) {
    request.headers.push_back("Content-Type: " + contentType);
  } else if (method == Method::Post) {
    request.headers.push_back("Content-Type:");  // not libcurl's form type on an empty POST
  }
  request.headers.push_back("Accept: " + accept_);
  request.headers.push_back("Accept-Charset: " + std::string(kAcceptCharset));

  HttpResult answer = Perform(request);
  if (answer.error) {
    if (answer.error.kind == HttpErrorKind::TooLarge)
      answer.error.message = "the answer is larger than 64 MiB";
    throw RequestError(answer.error);
  }
  ServiceResponse response;
  response.StatusCode = answer.status;
  response.Content = DecodeAnswerText(std::move(answer.body), answer.contentType);
  if (table_) table_->Load(response.Content);
  return response;
}

}  // namespace syncora::service
