// Backup, compression and upload of a full synchronisation, on workers of
// their own: archive the outbox, dump every table into Backup/<banco>.sql,
// zip it, upload the archive and, when the service accepts it, start the
// restore watch.

#include "app/FullSync.h"

#include <QTimer>
#include <chrono>
#include <memory>

#include "app/Presentation.h"
#include "app/Runner.h"
#include "app/ServiceAccess.h"
#include "app/Stamps.h"
#include "fullsync/Dump.h"
#include "fullsync/Upload.h"
#include "fullsync/UploadAnswer.h"
#include "platform/Settings.h"
#include "store/Archive.h"
#include "store/Connection.h"

namespace syncora::app {
namespace {

std::filesystem::path Path(const QString& s) {
  // From UTF-16: a narrow string would go through the Windows code page, which
  // has no letters for most user names.
  return std::filesystem::path(s.toStdU16String());
}

// A text from the network as the log shows it: control characters as \xNN,
// so that it stays on its line.
QString Shown(const QString& text) {
  QString out;
  for (const QChar c : text) {
    if (c.unicode() < 0x20 || c.unicode() == 0x7F) {
      out += QString("\\x%1").arg(static_cast<int>(c.unicode()), 2, 16, QChar(u'0'));
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

FullSync::FullSync(Presentation& presentation, Runner& runner, const ServiceAccess& access,
                   Links links, QString backupFolder)
    : presentation_(presentation),
      runner_(runner),
      access_(access),
      links_(std::move(links)),
      backupFolder_(std::move(backupFolder)),
      shippingRunWait_(std::make_unique<QTimer>()) {
  shippingRunWait_->setSingleShot(true);
  QObject::connect(shippingRunWait_.get(), &QTimer::timeout, shippingRunWait_.get(),
                   [this] { ShippingRunWaitExpired(); });
}

FullSync::~FullSync() {
  // Nobody is left to take the run's end.
  links_.whenShippingRunEnded(nullptr);
}

void FullSync::BackupAfterShippingRun() {
  if (!links_.shippingRunInFlight()) {
    BackupBanco();
    return;
  }
  // Shipping is stopped already: no run starts after this one.
  presentation_.Log("Aguardando o fim do envio de requisições em andamento - " + StampA());
  shippingRunWait_->start(
      std::chrono::duration_cast<std::chrono::milliseconds>(AppSettings().syncShippingWait));
  links_.whenShippingRunEnded([this] {
    shippingRunWait_->stop();
    // While the program ends nothing new starts; the mark in config makes the
    // next start offer to continue.
    if (runner_.Closing()) {
      running_ = false;
      return;
    }
    BackupBanco();
  });
}

void FullSync::ShippingRunWaitExpired() {
  links_.whenShippingRunEnded(nullptr);
  running_ = false;
  if (runner_.Closing()) return;
  presentation_.Log(QString("Falha ao fazer backup no banco de dados - o envio de requisições em "
                            "andamento não terminou em %1 s - ")
                        .arg(AppSettings().syncShippingWait.count()) +
                    StampA());
  PresentBackupResult(false, Etapa::Backup);
}

void FullSync::BackupBanco() {
  // "Fechar" may have been served while events went through (the deletion's
  // answer lets them through): nothing new starts then, and nothing is shown.
  if (runner_.Closing()) {
    running_ = false;
    return;
  }
  const QString banco = links_.bancoCliente();
  if (banco.isEmpty()) {
    running_ = false;
    return;
  }
  auto uploadStarted = std::make_shared<bool>(false);
  const bool started =
      runner_.TryStartWorker([this, banco, uploadStarted] { *uploadStarted = BackupWorker(banco); },
                             [this, uploadStarted] {
                               if (!*uploadStarted) running_ = false;
                             });
  if (!started) {
    presentation_.Log(
        "Falha ao fazer backup no banco de dados - início do backup: nenhuma tarefa "
        "pôde ser iniciada - " +
        StampA());
    PresentBackupResult(false, Etapa::Backup);
    running_ = false;
  }
}

bool FullSync::BackupWorker(const QString& banco) {
  bool BackupFeito = false;
  Etapa EtapaProcesso = Etapa::Nenhuma;
  auto present = [&] {
    runner_.Synchronize([&] { PresentBackupResult(BackupFeito, EtapaProcesso); });
    return BackupFeito;
  };

  // A failed stage logs one line beside its notice: the stage, the step that
  // failed and why.
  const auto logFailure = [this](const char* stage, const QString& step, const QString& reason) {
    if (runner_.Closing()) return;
    const QString line = QString(stage) + " - " + step + ": " + reason + " - " + StampA();
    runner_.Synchronize([this, &line] { presentation_.Log(line); });
  };
  const char* const kBackupFailed = "Falha ao fazer backup no banco de dados";

  // The name comes from the network and becomes two file names: one that
  // would leave the Backup folder, or is no file name at all, fails the stage
  // before anything is archived or written.
  if (!fullsync::IsSafeBackupName(banco.toStdString())) {
    EtapaProcesso = Etapa::Backup;
    logFailure(kBackupFailed, "nome do banco na nuvem",
               "\"" + Shown(banco) + "\" não serve de nome de arquivo");
    return present();
  }

  fullsync::ScriptBackup backup(Path(backupFolder_), banco.toStdString());
  QString step;
  try {
    // Everything pending goes to the archive tables unshipped: the cloud
    // gets the whole database instead.
    step = "arquivamento de sqllog";
    store::ArquivarSqlLog(2147483647);
    step = "arquivamento de detrequisicoesapi";
    store::ArquivarDetRequisicoes();
    step = "arquivamento de requisicoesapi";
    store::ArquivarRequisicoes();

    // The table list, on the backup's own connection.
    step = "conexão ao banco local";
    store::Connection BancoBackup;
    BancoBackup.Connect();
    step = "lista de tabelas";
    const std::vector<std::string> Tabelas = fullsync::ListTables(BancoBackup);

    // The dump into Backup/<banco>.sql, deflated on a second thread while it
    // is written. Its progress is queued to the main thread: the dump does
    // not wait for the window to paint.
    step = "dump das tabelas";
    const fullsync::DumpMoment moment =
        backup.Dump(BancoBackup, Tabelas, [this](const std::string& object, int, int, int percent) {
          const QString name = QString::fromStdString(object);
          runner_.Post([this, name, percent] { ShowDumpProgress(name, percent); });
        });
    // What the dump did without a privilege the account lacks.
    for (const std::string& note : moment.notes) {
      const QString line = QString::fromStdString(note) + " - " + StampA();
      runner_.Synchronize([this, &line] { presentation_.Log(line); });
    }
    // Comandex may have gone on working since the first archive step: the
    // statements captured up to the dump's moment are in the script already
    // and must not be shipped again; later ones stay in sqllog and are
    // shipped as usual.
    step = "arquivamento de sqllog no momento do dump";
    store::ArquivarSqlLogCodigos(moment.sqllogCodes);
    BackupFeito = true;
  } catch (const std::exception& e) {
    // A failed archive step (a lock that does not come free, a server that
    // went away) fails the stage like a failed dump, never leaves it hanging.
    EtapaProcesso = Etapa::Backup;
    logFailure(kBackupFailed, step, QString::fromUtf8(e.what()));
  }

  // Closing actions: the archive, then the upload, each only when every stage
  // before it succeeded.
  if (BackupFeito) {
    try {
      ZipBanco(backup);
    } catch (const std::exception& e) {
      BackupFeito = false;
      EtapaProcesso = Etapa::Zip;
      logFailure("Falha ao compactar o backup", "compactação", QString::fromUtf8(e.what()));
    }
  }
  if (BackupFeito) {
    try {
      EnviarDBHorse(banco);
    } catch (const std::exception& e) {
      BackupFeito = false;
      EtapaProcesso = Etapa::EnviaDB;
      logFailure("Falha ao enviar o banco de dados", "início do envio",
                 QString::fromUtf8(e.what()));
    }
  }
  return present();
}

void FullSync::ZipBanco(fullsync::ScriptBackup& backup) {
  runner_.Synchronize(
      [this] { presentation_.SetStatus("Inicando a compactação do banco de dados..."); });
  backup.Zip();
}

void FullSync::ShowDumpProgress(const QString& objectName, int percent) {
  presentation_.SetProgressPosition(percent);
  presentation_.SetStatus("Realizando backup da tabela " + objectName);
}

void FullSync::PresentBackupResult(bool backupFeito, Etapa etapa) {
  if (backupFeito) {
    presentation_.SetStatus("Realizando sincronização...");
    presentation_.Minimize();
    presentation_.Notice(Look::Information, "Replicação sendo realizada em segundo plano!",
                         Picture::Information);
    return;
  }
  QString text;
  switch (etapa) {
    case Etapa::Backup:
      text = "Falha ao fazer backup no banco de dados...";
      break;
    case Etapa::Zip:
      text = "Falha ao compactar o backup...";
      break;
    case Etapa::EnviaDB:
      text = "Falha ao enviar o banco de dados...";
      break;
    case Etapa::Nenhuma:
      // No stage to report: only the failure look is taken.
      presentation_.SetNoticeLook(Look::Failure);
      return;
  }
  presentation_.Notice(Look::Failure, text + "!", Picture::Information);
  presentation_.SetStatus(text);
}

void FullSync::EnviarDBHorse(const QString& name) {
  // The program is ending: the archive stays for the next synchronisation.
  if (runner_.Closing()) throw std::runtime_error("closing");
  const QString Arq = name;
  const QString zip = backupFolder_ + Arq + ".zip";
  const std::string url = (access_.UrlSyncBanco + "v1/upload").toStdString();
  const std::uint64_t number = syncNumber_;
  // Throws when no thread can be started: the stage fails like a failed
  // upload, and the backup's termination handler ends the synchronisation.
  runner_.StartWorker(
      [this, zip, url, number] {
        const auto uploadBegins = [this](std::int64_t total) {
          runner_.Post([this, total] { presentation_.SetProgressMaximum(total); });
        };
        const auto uploadProgress = [this](std::int64_t count) {
          runner_.Post([this, count] { presentation_.SetProgressPosition(count); });
        };
        const auto result = fullsync::UploadBackup(Path(zip), url, uploadBegins, uploadProgress);
        if (result.Answered()) {
          const auto answer = fullsync::ReadUploadAnswer(result);
          const QString body = QString::fromStdString(result.body);
          runner_.Synchronize([this, answer, body, number] {
            if (answer.enableRestoreWatch && number == syncNumber_)
              links_.startRestoreWatch(number);
            if (answer.replaceLog) presentation_.ReplaceLog(body);
          });
        }
      },
      // The upload's answer (or its failure) ends the stages a second start
      // would disturb: from here on a click starts a new synchronisation.
      [this, number] {
        if (number == syncNumber_) running_ = false;
      });
}

}  // namespace syncora::app
