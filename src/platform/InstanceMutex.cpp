#include "platform/InstanceMutex.h"

namespace syncora {
namespace {

// A file name made of the name's bytes: letters, digits, '.', '-' and '_' as
// they are, everything else (a '/' or a blank included) as %XX.
QString SafeFileName(const QString& name) {
  QString out;
  for (const char c : name.toUtf8()) {
    const unsigned char u = static_cast<unsigned char>(c);
    if ((u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '.' ||
        u == '-' || u == '_')
      out += QLatin1Char(c);
    else
      out += QStringLiteral("%%1").arg(u, 2, 16, QLatin1Char('0')).toUpper();
  }
  return out;
}

}  // namespace

QString InstanceLockFileName(const QString& kind, const QString& name) {
  return SafeFileName(kind) + QLatin1Char('-') + SafeFileName(name) + QStringLiteral(".lock");
}

}  // namespace syncora
