#include "platform/Echo.h"

#include <cstdio>
#include <mutex>

#include "platform/Settings.h"

namespace syncora {
namespace {
std::mutex g_echoMutex;
}

QString EscapeEchoField(const QString& text) {
  QString out;
  out.reserve(text.size() + 8);
  for (const QChar c : text) {
    switch (c.unicode()) {
      case '\\': out += QLatin1String("\\\\"); break;
      case '\t': out += QLatin1String("\\t"); break;
      case '\r': out += QLatin1String("\\r"); break;
      case '\n': out += QLatin1String("\\n"); break;
      default: out += c;
    }
  }
  return out;
}

void EchoFields(const QString& surface, const QStringList& fields) {
  if (!AppSettings().Unattended()) return;
  QString line = EscapeEchoField(surface);
  for (const QString& f : fields) {
    line += QLatin1Char('\t');
    line += EscapeEchoField(f);
  }
  line += QLatin1Char('\n');
  const QByteArray bytes = line.toUtf8();
  // One write per line under a lock: lines from several threads never mix.
  std::lock_guard lock(g_echoMutex);
  std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), stdout);
  std::fflush(stdout);
}

void EchoSurface(const QString& surface, const QString& text) {
  EchoFields(surface, QStringList{text});
}

}  // namespace syncora
