#include "platform/Echo.h"

#include <cstdio>
#include <mutex>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

#include "platform/Settings.h"

namespace syncora {
namespace {
std::mutex g_echoMutex;

// The lines are read by programs: the same bytes on every system (Windows'
// text mode would turn each line end into CR LF).
void BinaryStdout() {
#ifdef _WIN32
  static const bool done = [] {
    _setmode(_fileno(stdout), _O_BINARY);
    return true;
  }();
  (void)done;
#endif
}
}  // namespace

QString EscapeEchoField(const QString& text) {
  QString out;
  out.reserve(text.size() + 8);
  for (const QChar c : text) {
    switch (c.unicode()) {
      case '\\':
        out += QLatin1String("\\\\");
        break;
      case '\t':
        out += QLatin1String("\\t");
        break;
      case '\r':
        out += QLatin1String("\\r");
        break;
      case '\n':
        out += QLatin1String("\\n");
        break;
      default:
        out += c;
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
  BinaryStdout();
  std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), stdout);
  std::fflush(stdout);
}

void EchoSurface(const QString& surface, const QString& text) {
  EchoFields(surface, QStringList{text});
}

}  // namespace syncora
