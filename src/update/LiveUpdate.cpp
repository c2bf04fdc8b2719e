#include "update/LiveUpdate.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <chrono>
#include <thread>

#include "platform/Charsets.h"
#include "platform/Files.h"
#include "platform/InstanceMutex.h"
#include "platform/Settings.h"
#include "platform/StartedProgram.h"
#include "service/ServiceRequest.h"
#include "store/ConfigTable.h"
#include "store/Connection.h"
#include "update/Download.h"
#include "update/ReleaseInstallation.h"
#include "update/ReleaseKeys.h"
#include "update/ReleaseSignature.h"
#include "update/ZipExtract.h"

namespace syncora::update {
namespace {

constexpr const char* kResource = "atualizacoes/checar";
constexpr const char* kLogResource = "/atualizacoes/checar";
constexpr const char* kAlertaDados =
    "Alerta: Verificar todos os dados no Comandex, menu Sistema --> Configurações --> Dados. "
    "Definir CNPJ, Fantasia e Razão Social.";

// Date, one blank, time; unlike the configuration poll's stamp, no hyphen.
QString StampB() {
  return QDateTime::currentDateTime().toString(QStringLiteral("dd/MM/yyyy HH:mm:ss"));
}

// Text of a column as the connection delivers it: the connection keeps the
// server's default character set, which for Comandex is latin1, and MariaDB's
// latin1 is Windows-1252 (0x80 is the euro sign, not a control character).
QString ColumnText(const std::string& charset, const std::string& bytes) {
  const QByteArrayView view(bytes.data(), static_cast<qsizetype>(bytes.size()));
  if (QByteArray::fromStdString(charset).toLower().startsWith("utf8"))
    return QString::fromUtf8(view);
  return DecodeWindows1252(view);
}

// "versao" read as text: a string as it is, an integral number as its digits.
// Anything else (missing, null, an object) names no version to install.
QString MemberText(const QJsonValue& v) {
  if (v.isString()) return v.toString();
  if (v.isDouble()) {
    const double d = v.toDouble();
    const qint64 i = v.toInteger();
    return static_cast<double>(i) == d ? QString::number(i) : QString::number(d, 'g', 17);
  }
  throw UpdateError("answer without a usable \"versao\"");
}

void MakeFolder(const QString& path) {
  if (QFileInfo(path).isDir()) return;
  if (!QDir().mkdir(path)) throw UpdateError("cannot create folder " + path.toStdString());
}

}  // namespace

QString DottedVersion(const QString& compact) {
  return compact.mid(0, 4) + '.' + compact.mid(4, 2) + '.' + compact.mid(6, 2);
}

std::optional<QString> ReadUpdateAnswer(long status, const std::string& body) {
  if (status != 200) return std::nullopt;
  const QJsonDocument answer = QJsonDocument::fromJson(QByteArray::fromStdString(body));
  if (!answer.isObject()) return std::nullopt;
  const QJsonObject object = answer.object();
  // "descricao" alone announces an update; its value (null included) is not
  // read, and no versions are compared.
  if (!object.contains(QStringLiteral("descricao"))) return std::nullopt;
  return DottedVersion(MemberText(object.value(QStringLiteral("versao"))));
}

TfrmLiveUpdate::TfrmLiveUpdate(LiveUpdateHost& host) : host_(host) {
  programPath_ = ExecutableFolder() + QFileInfo(QCoreApplication::applicationFilePath()).fileName();
}

void TfrmLiveUpdate::SetProgramPath(const QString& path) {
  programPath_ = QFileInfo(path).absoluteFilePath();
}

void TfrmLiveUpdate::ChecarAtualizacao() {
  try {
    store::Connection conn;
    const store::CompanyData company = store::ReadCompany(conn);
    const std::string charset = conn.CharacterSetName();
    const QString cnpj = ColumnText(charset, company.cnpj);
    const QString empresa = ColumnText(charset, company.empresa);
    const QString razaoSocial = ColumnText(charset, company.razaoSocial);
    if (cnpj.isEmpty() || empresa.isEmpty() || razaoSocial.isEmpty()) {
      host_.AppendLog(StampB() + " | " + kLogResource + " | " + kAlertaDados);
      return;
    }

    service::ServiceRequest request;
    request.SetBaseURL(host_.UrlApiLiveUpdate().toStdString());
    request.SetResource(kResource);
    request.SetAccept("application/json");
    request.SetContentType("application/x-www-form-urlencoded");
    request.SetBasicAuth(service::kServiceUser, service::kServicePassword);
    request.AddParameter("programa", "SYNCORA");
    request.AddParameter("token", cnpj.toStdString());
    request.AddParameter("versao", host_.VersaoReplication().toStdString());
    request.AddParameter("fantasia", empresa.toStdString());
    request.AddParameter("razaosocial", razaoSocial.toStdString());
    request.AddParameter("cnpj", cnpj.toStdString());

    service::ServiceResponse response;
    try {
      response = request.Execute(service::Method::Get);
    } catch (const service::RequestError& e) {
      host_.AppendLog(StampB() + " | " + kLogResource + " | " + "Token: " + cnpj + " | " +
                      "Erro: " + QString::fromStdString(e.what()));
      return;
    }
    const std::optional<QString> announced =
        ReadUpdateAnswer(response.StatusCode, response.Content);
    if (!announced) return;
    VersaoNova = *announced;
    Atualizar();
  } catch (...) {
    // Database, request or installation failure: the check ends quietly and
    // the next one runs after the timer's interval.
  }
}

QStringList TfrmLiveUpdate::ExtrairZip(const QString& zipPath, const QString& targetFolder) {
  return ExtractArchive(zipPath, targetFolder, limits_.unpack);
}

void TfrmLiveUpdate::Atualizar() {
  try {
    Instalar();
  } catch (const ReleaseRefused& e) {
    // A release that fails a check is worth one line: unlike a download that
    // did not happen, it may be someone's attempt to run their own program.
    host_.AppendLog(StampB() + " | Atualização " + VersaoNova +
                    " recusada: " + QString::fromStdString(e.what()));
    throw;
  }
}

QString StartUpMutexName(qint64 processId) {
  return QStringLiteral("Syncora.exe started %1").arg(processId);
}

void TfrmLiveUpdate::Instalar() {
  // Every path comes from the program's own folder: the current directory
  // may be anything (an autostart entry, a shortcut), and mixing the two
  // bases would move files that were never unpacked.
  const QFileInfo program(programPath_);
  const QString programName = program.fileName();
  const QString folderPath = program.absolutePath();
  const QDir folder(folderPath);
  const QString archive = folder.filePath(kArchiveName);
  const QString updateTmp = folder.filePath(QStringLiteral("UpdateTMP"));
  const QString backupRoot = folder.filePath(QStringLiteral("Backup"));
  const QString versionBackup = backupRoot + '/' + host_.VersaoReplication();
  const QString newProgram = updateTmp + '/' + programName;
  const QString running = program.absoluteFilePath();

  // Only a newer version is worth a download: an old release, however well
  // signed, is never installed again. Nor is one that did not come up here.
  RequireNewerVersion(VersaoNova, host_.VersaoReplication());
  if (failedVersions_.contains(VersaoNova))
    throw UpdateError("version " + VersaoNova.toStdString() + " did not come up before");
  // A program without release keys can accept no release: nothing to fetch.
  const std::vector<PublicKey> keys = ReleaseKeys();
  if (keys.empty()) throw ReleaseRefused("este programa não tem nenhuma chave de versão");

  // A leftover archive of an earlier installation goes first.
  if (QFileInfo(archive).isSymLink() || QFileInfo::exists(archive)) QFile::remove(archive);

  // The signature file first, and judged before the archive is fetched: an
  // unsigned release, a foreign key or another version cost no archive
  // download. Only an answer 200 counts, and both stay within their bounds.
  const std::string folderUrl = AppSettings().downloadUrl + VersaoNova.toStdString() + "/";
  std::string signature;
  try {
    signature = DownloadToMemory(folderUrl + kSignatureName, limits_.signature);
  } catch (const DownloadStatusError& e) {
    throw ReleaseRefused(std::string("sem assinatura ") + kSignatureName + " (status " +
                         std::to_string(e.status) + ")");
  }
  const SignedRelease release =
      VerifySignature(signature, VersaoNova, host_.VersaoReplication(), keys);
  DownloadToFile(folderUrl + kArchiveName, archive, limits_.archive);
  // Nothing is unpacked unless it is the very archive that was signed.
  VerifyArchive(release, archive);

  // Folders are created when missing, never emptied.
  MakeFolder(updateTmp);
  MakeFolder(backupRoot);
  MakeFolder(versionBackup);

  // Unpack, and make sure there is a program to start before anything of
  // the installation is moved.
  const QStringList written = ExtrairZip(archive, updateTmp);
  if (!written.contains(programName))
    throw UpdateError("archive without " + programName.toStdString());
  if (QFileInfo(newProgram).size() <= 0)
    throw UpdateError("empty " + programName.toStdString() + " in archive");
  ReleaseInstallation::RefuseReservedNames(written);
  QFile::setPermissions(newProgram, QFile::permissions(newProgram) | QFile::ReadOwner |
                                        QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup |
                                        QFile::ExeGroup | QFile::ReadOther | QFile::ExeOther);

  // The whole release goes in (the program last), each replaced file into
  // the running version's backup folder. Until the new version has come up
  // every step can be undone: the agent never ends without a successor that
  // runs, and never stays on a half-installed folder.
  ReleaseInstallation installation(folderPath, updateTmp, versionBackup);
  const auto undo = [&](const QString& why) {
    const QStringList lost = installation.Undo();
    QString line = StampB() + " | Atualização " + VersaoNova + " desfeita: " + why + "; a versão " +
                   host_.VersaoReplication() + " continua em uso";
    if (!lost.isEmpty()) line += " (não restaurados: " + lost.join(QStringLiteral(", ")) + ")";
    host_.AppendLog(line);
  };
  try {
    for (const QString& file : written)
      if (file != programName) installation.Replace(file);
    installation.Replace(programName);
  } catch (const UpdateError& e) {
    undo(QString::fromStdString(e.what()));
    throw;
  }

  std::optional<StartedProgram> successor =
      StartProgram(running, {QString::fromLatin1(kUpdateArgument)});
  if (!successor) {
    undo(QStringLiteral("a nova versão não pôde ser iniciada"));
    throw UpdateError("cannot start the new program");
  }

  // The new instance says it came up once its start-up has run. One that
  // ends or stays silent is ended and the installation undone; this
  // instance, which never stopped, goes on as before.
  const QString startedName = StartUpMutexName(successor->ProcessId());
  const auto deadline = std::chrono::steady_clock::now() + limits_.startWait;
  bool cameUp = false;
  for (;;) {
    if (InstanceMutexHeld(startedName)) {
      cameUp = true;
      break;
    }
    if (!successor->Running() || std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (!cameUp) {
    const bool ended = !successor->Running();
    successor->Kill(std::chrono::seconds(10));
    failedVersions_.insert(VersaoNova);
    undo(
        ended
            ? QStringLiteral("a nova versão terminou sem iniciar")
            : QStringLiteral("a nova versão não iniciou em %1 s")
                  .arg(
                      std::chrono::duration_cast<std::chrono::seconds>(limits_.startWait).count()));
    throw UpdateError("the new program did not come up");
  }

  // The old process ends through the message loop.
  host_.RequestTermination();
}

}  // namespace syncora::update
