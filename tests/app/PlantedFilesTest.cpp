// The Windows program under Wine and what anyone may put on drive C:. Older
// builds of its libraries named Unix folders for their defaults, which
// Windows reads as C:\usr\..., C:\etc\...: folders any local account may
// create. Planted there (and in the Windows OpenSSL folder, which only an
// administrator can write): CA bundles and hashed folders with the authority
// of a loopback HTTPS service, and OpenSSL configurations that would load a
// DLL of their own. Above the program's folder: what makes a relocatable Qt
// take that folder for its prefix, and plugins there. The program must
// neither trust that service nor load the DLL, and Qt must look for plugins
// in the program's folder only. Linux has no such folders open to others:
// only the Windows program is tested here.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include "support/AgentProgram.h"
#include "support/ScratchFolder.h"
#include "support/TestCerts.h"
#include "support/TestDb.h"
#include "support/TestHttpServer.h"
#include "support/UnattendedAgent.h"

namespace syncora::test {
namespace {

using namespace std::chrono_literals;

// Folders under drive C: where the libraries' defaults used to point, and the
// OpenSSL folder of a Windows install.
const char* const kSslFolders[] = {"usr/lib/ssl", "usr/local/ssl",
                                   "Program Files/Common Files/SSL"};
// Where a CA bundle or a hashed certificate folder was looked for.
const char* const kCaBundles[] = {"etc/ssl/certs/ca-certificates.crt", "etc/ssl/cert.pem",
                                  "usr/lib/ssl/cert.pem", "usr/local/ssl/cert.pem",
                                  "Program Files/Common Files/SSL/cert.pem"};
const char* const kCaFolders[] = {"etc/ssl/certs", "usr/lib/ssl/certs", "usr/local/ssl/certs",
                                  "Program Files/Common Files/SSL/certs"};

// An OpenSSL configuration that loads `dll` both as a provider module and as
// an engine, keeping the default provider.
QByteArray LoadingConfiguration(const QString& dll) {
  return QStringLiteral(
             "openssl_conf = planted_init\n"
             "[planted_init]\n"
             "providers = planted_providers\n"
             "engines = planted_engines\n"
             "[planted_providers]\n"
             "default = planted_default\n"
             "planted = planted_provider\n"
             "[planted_default]\n"
             "activate = 1\n"
             "[planted_provider]\n"
             "module = %1\n"
             "activate = 1\n"
             "[planted_engines]\n"
             "planted = planted_engine\n"
             "[planted_engine]\n"
             "dynamic_path = %1\n"
             "init = 1\n")
      .arg(dll)
      .toUtf8();
}

// The planted files on the Wine prefix's drive C:, removed again at the end
// (also those an interrupted earlier run left), with the folders they needed.
class DriveC {
 public:
  explicit DriveC(QString driveC) : driveC_(std::move(driveC)) {}
  ~DriveC() { Remove(); }

  void Plant(const QString& name, const QByteArray& bytes) {
    const QString path = driveC_ + '/' + name;
    files_ << path;
    QFile::remove(path);
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly) || f.write(bytes) != bytes.size())
      throw std::runtime_error("cannot plant " + path.toStdString());
  }
  // A file the program may make (the marker): removed at the end.
  QString Expect(const QString& name) {
    const QString path = driveC_ + '/' + name;
    QFile::remove(path);
    files_ << path;
    return path;
  }

 private:
  void Remove() {
    for (const QString& path : files_) {
      QFile::remove(path);
      // Empty folders up to drive C: go; rmpath stops at the first that is not.
      QDir().rmpath(QFileInfo(path).absolutePath());
    }
  }

  QString driveC_;
  QStringList files_;
};

QByteArray ReadFile(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

class PlantedFiles : public DbTest {};

TEST_F(PlantedFiles, NeitherTrustedNorLoaded) {
  if (!AgentUnderLauncher()) GTEST_SKIP() << "the Windows program under Wine only";
  const QString markerDll = qEnvironmentVariable("SYNCORA_TEST_MARKER_DLL");
  ASSERT_TRUE(QFileInfo::exists(markerDll)) << "SYNCORA_TEST_MARKER_DLL names no DLL";
  QString winePrefix = qEnvironmentVariable("WINEPREFIX");
  if (winePrefix.isEmpty()) winePrefix = QDir::homePath() + "/.wine";
  const QString driveC = winePrefix + "/drive_c";
  ASSERT_TRUE(QFileInfo(driveC).isDir()) << driveC.toStdString();

  DriveC planted(driveC);
  const QByteArray dll = ReadFile(markerDll);
  const QByteArray ca = ReadFile(QString::fromStdString(TestCerts::CaFile()));
  ASSERT_FALSE(dll.isEmpty());
  QStringList markers;
  for (const char* folder : kSslFolders) {
    const QString name = QString(folder) + "/marker.dll";
    planted.Plant(name, dll);
    planted.Plant(QString(folder) + "/openssl.cnf", LoadingConfiguration("C:/" + name));
    markers << planted.Expect(name + ".loaded");
  }
  for (const char* bundle : kCaBundles) planted.Plant(bundle, ca);
  for (const char* folder : kCaFolders)
    planted.Plant(QString(folder) + '/' + QString::fromStdString(TestCerts::CaHashedName()), ca);

  // The HTTPS service with a certificate of that authority; the agent's
  // first configuration poll goes there.
  TestHttpServer server;
  server.setHandler("GET", "/v1/config/pegardados",
                    HttpReply{200, {{"Content-Type", "application/json"}}, "{}"});
  server.start();

  // The program in a folder of its own; in the folder above it, what makes a
  // relocatable Qt take that one for its prefix (an import library of Qt
  // Core in its "lib") and a plugin folder there.
  ScratchFolder parent;
  const QString folder = parent.Folder("Syncora");
  UnattendedAgent agent(SYNCORA_PROGRAM);
  ASSERT_TRUE(agent.CopyInto(folder));
  ASSERT_TRUE(agent.WriteToken("TOKEN-PLANTED"));
  const QString hostSetup = parent.Write("Syncora/Host.ini", "IPSERVER=127.0.0.1\r\n");
  parent.Write("lib/libQt6Core.a", "!<arch>\n");
  parent.Write("plugins/platforms/qwindows.dll", dll);
  parent.Write("plugins/styles/qwindowsvistastyle.dll", dll);
  markers << parent.File("plugins/platforms/qwindows.dll.loaded")
          << parent.File("plugins/styles/qwindowsvistastyle.dll.loaded");

  for (const char* name : {"SYNCORA_CA_FILE", "OPENSSL_CONF", "OPENSSL_ENGINES", "OPENSSL_MODULES",
                           "SSL_CERT_FILE", "SSL_CERT_DIR"})
    agent.Unset(name);
  agent.Set("SYNCORA_HOST_SETUP", hostSetup);
  agent.Set("SYNCORA_API_URL", QString::fromStdString(server.url("/v1/")));
  agent.Set("SYNCORA_UPDATE_URL", "https://127.0.0.1:1/v1/");
  agent.Set("SYNCORA_CONFIG_POLL_MS", "500");
  // Wine tells on standard error every file and folder the program opens.
  agent.Set("WINEDEBUG", "-all,trace+file");
  ASSERT_TRUE(agent.Start());

  // The first poll ends in a refused handshake.
  const bool polled = agent.WaitUntil(
      [&] { return agent.Output().contains("memoLog\tNão conseguiu conexão"); }, 90s);
  agent.Kill();
  const QString out = agent.Output();
  const QByteArray err = agent.Errors();
  const std::string output = out.toStdString();
  ASSERT_TRUE(polled) << output;
  EXPECT_TRUE(out.contains("memoLog\tREST request failed: SSL certificate problem")) << output;
  EXPECT_EQ(server.requestCount(), 0u);
  for (const QString& marker : markers) {
    const QByteArray loader = ReadFile(marker);
    EXPECT_FALSE(QFileInfo::exists(marker))
        << marker.toStdString() << " written by "
        << QString::fromUtf16(reinterpret_cast<const char16_t*>(loader.constData()),
                              loader.size() / 2)
               .toStdString();
  }

  // Nothing above the program's folder is even looked at: not Qt's "lib",
  // not "plugins" (nor "qtlogging.ini" there). Wine's trace names each path
  // with its backslashes doubled.
  QString parentTrace = "Z:" + QDir(parent.Path()).absolutePath();
  parentTrace.replace(QLatin1Char('/'), QLatin1String("\\\\"));
  const QRegularExpression above(QRegularExpression::escape(parentTrace) +
                                 QStringLiteral(R"(\\\\([^\\"]+))"));
  QStringList looked;
  for (auto it = above.globalMatch(QString::fromLatin1(err)); it.hasNext();) {
    const QString name = it.next().captured(1);
    if (name != QLatin1String("Syncora") && !looked.contains(name)) looked << name;
  }
  EXPECT_TRUE(looked.isEmpty()) << looked.join(", ").toStdString();
  EXPECT_TRUE(err.contains(parentTrace.toLatin1() + "\\\\Syncora"))
      << "no trace of the program's folder";
}

}  // namespace
}  // namespace syncora::test
