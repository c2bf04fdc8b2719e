/*
 * Reads the host setup file and the agent's INI file as text lines, each decoded as UTF-8 or, when
 * that fails, as Latin-1, with a leading UTF-8 byte-order mark dropped. It also maps the server
 * address to a machine role and formats a compact version as a caption. ReadHostSetup returns a
 * result whose `ok` and `error` tell whether the file could be read, while ReadIniValue answers ""
 * for every failure.
 */
#include "app/HostSetup.h"

#include <QFile>
#include <QFileInfo>

namespace syncora::app {
namespace {

// Removes characters up to U+0020 (blanks and control characters) at both ends.
QString TrimControl(const QString& s) {
  qsizetype b = 0, e = s.size();
  while (b < e && s[b].unicode() <= 0x20) ++b;
  while (e > b && s[e - 1].unicode() <= 0x20) --e;
  return s.mid(b, e - b);
}

QString DecodeLine(const QByteArray& bytes) {
  // Comandex writes its files in the Windows code page; accept UTF-8 as well.
  auto utf8 = QString::fromUtf8(bytes);
  // Bytes that are not valid UTF-8 decode with U+FFFD; that one character sends the whole line to
  // the Latin-1 reading, which maps each byte to one character.
  if (!utf8.contains(QChar::ReplacementCharacter)) return utf8;
  return QString::fromLatin1(bytes);
}

}  // namespace

HostSetupResult ReadHostSetup(const QString& path) {
  HostSetupResult r;
  QFileInfo info(path);
  // A folder gets its own message here, before any open is attempted.
  if (info.isDir()) {
    r.error = QString("Não foi possível abrir o arquivo \"%1\": é uma pasta").arg(path);
    return r;
  }
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) {
    r.error = QString("Não foi possível abrir o arquivo \"%1\": %2").arg(path, file.errorString());
    return r;
  }
  bool first = true;
  while (!file.atEnd()) {
    QByteArray bytes = file.readLine();
    // Only the file's first line can carry the byte-order mark.
    if (first && bytes.startsWith("\xEF\xBB\xBF")) bytes.remove(0, 3);
    first = false;
    const QString line = TrimControl(DecodeLine(bytes));
    if (line.contains("IPSERVER=")) r.ipbanco = line.mid(9, 25);
  }
  // A read failure during the loop is only seen here, after the lines read so far were used.
  if (file.error() != QFileDevice::NoError) {
    r.error = QString("Erro ao ler o arquivo \"%1\": %2").arg(path, file.errorString());
    return r;
  }
  r.ok = true;
  return r;
}

QString MachineRole(const QString& ipbanco) {
  return (ipbanco == "127.0.0.1" || ipbanco == "localhost") ? "SERV" : "TERM";
}

QString ReadIniValue(const QString& path, const QString& section, const QString& key) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return {};
  bool inSection = false;
  bool first = true;
  while (!file.atEnd()) {
    QByteArray bytes = file.readLine();
    if (first && bytes.startsWith("\xEF\xBB\xBF")) bytes.remove(0, 3);
    first = false;
    const QString line = DecodeLine(bytes).trimmed();
    if (line.isEmpty() || line.startsWith(';')) continue;
    if (line.startsWith('[')) {
      const auto close = line.indexOf(']');
      // The section name is trimmed inside the brackets, so "[ Geral ]" matches "geral"; a line
      // with no ']' leaves every following key outside any section.
      inSection =
          close > 0 && line.mid(1, close - 1).trimmed().compare(section, Qt::CaseInsensitive) == 0;
      continue;
    }
    if (!inSection) continue;
    const auto eq = line.indexOf('=');
    // Lines without '=' or with '=' first (an empty key) are skipped.
    if (eq <= 0) continue;
    if (line.left(eq).trimmed().compare(key, Qt::CaseInsensitive) != 0) continue;
    QString value = line.mid(eq + 1).trimmed();
    // Like the Windows profile functions: matching quotes around a value go.
    if (value.size() >= 2 && ((value.startsWith('"') && value.endsWith('"')) ||
                              (value.startsWith('\'') && value.endsWith('\''))))
      value = value.mid(1, value.size() - 2);
    // The first match in the section wins; a repeated key or section further down is never read.
    return value;
  }
  return {};
}

QString VersionCaption(const QString& v) {
  // Pieces past the end are empty, so "2023" gives "V.2023..".
  return "V." + v.mid(0, 4) + "." + v.mid(4, 2) + "." + v.mid(6, 2);
}

}  // namespace syncora::app
