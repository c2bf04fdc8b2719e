// Backup, compression and upload of a full synchronisation, on workers of
// their own: archive the outbox, dump every table into Backup/<banco>.sql,
// zip it, upload the archive and, when the service accepts it, start the
// restore watch.

#include <QFileInfo>
#include <QMetaObject>

#include "app/Inicial.h"
#include "fullsync/Dump.h"
#include "fullsync/Upload.h"
#include "fullsync/UploadAnswer.h"
#include "platform/NoticePresenter.h"
#include "platform/ProgressBar.h"
#include "platform/StatusWidgets.h"
#include "platform/ThreadedTimer.h"
#include "platform/Threads.h"
#include "store/Archive.h"
#include "store/Connection.h"

namespace syncora::app {
namespace {

std::filesystem::path Path(const QString& s) {
  return std::filesystem::path(s.toStdString());
}

}  // namespace

void TfrmInicial::BackupBanco() {
  const QString banco = configPoll_->BancoCliente();
  if (banco.isEmpty()) {
    syncRunning_ = false;
    return;
  }
  EtapaProcesso = QString();
  uploadStarted_ = false;
  const bool started = TryStartWorker([this, banco] { BackupWorker(banco); },
                                      [this] {
                                        if (!uploadStarted_) syncRunning_ = false;
                                      });
  if (!started) {
    EtapaProcesso = QString("BACKUP");
    PresentBackupResult(false);
    syncRunning_ = false;
  }
}

void TfrmInicial::BackupWorker(const QString& banco) {
  bool BackupFeito = false;
  auto present = [&] { Synchronize([&] { PresentBackupResult(BackupFeito); }); };

  // The name comes from the network and becomes two file names: one that
  // would leave the Backup folder, or is no file name at all, fails the stage
  // before anything is archived or written.
  if (!fullsync::IsSafeBackupName(banco.toStdString())) {
    EtapaProcesso = QString("BACKUP");
    present();
    return;
  }

  // 1. Everything pending goes to the archive tables unshipped: the cloud gets
  // the whole database instead.
  store::ArquivarSqlLog(2147483647);
  store::ArquivarDetRequisicoes();
  store::ArquivarRequisicoes();

  // 2-3. The table list.
  store::Connection BancoBackup;
  const std::vector<std::string> Tabelas = fullsync::ListTables(BancoBackup);

  // 4-6. The dump into Backup/<banco>.sql, deflated on a second thread while
  // it is written. Its progress is queued to the main thread: the dump does
  // not wait for the window to paint.
  fullsync::ScriptBackup backup(Path(BackupFolder()), banco.toStdString());
  try {
    backup.Dump(BancoBackup, Tabelas, [this](const std::string& object, int, int, int percent) {
      const QString name = QString::fromStdString(object);
      QMetaObject::invokeMethod(
          this, [this, name, percent] { MyDumpBackupProgress(name, percent); },
          Qt::QueuedConnection);
    });
    BackupFeito = true;
  } catch (const std::exception&) {
    EtapaProcesso = QString("BACKUP");
  }

  // 7. Closing actions.
  if (BackupFeito) {
    try {
      ZipBanco(backup);
    } catch (const std::exception&) {
      BackupFeito = false;
      EtapaProcesso = QString("ZIP");
    }
  }
  if (BackupFeito) {
    try {
      EnviarDBHorse(banco);
    } catch (const std::exception&) {
      BackupFeito = false;
      EtapaProcesso = QString("ENVIADB");
    }
  }
  present();
}

void TfrmInicial::ZipBanco(fullsync::ScriptBackup& backup) {
  Synchronize([this] { lbStatus->SetCaption("Inicando a compactação do banco de dados..."); });
  backup.Zip();
}

void TfrmInicial::MyDumpBackupProgress(const QString& objectName, int percent) {
  ProgressBar->SetPosition(percent);
  lbStatus->SetCaption("Realizando backup da tabela " + objectName);
}

void TfrmInicial::PresentBackupResult(bool backupFeito) {
  if (backupFeito) {
    lbStatus->SetCaption("Realizando sincronização...");
    Button2Click();
    Notice("iMaginary", "Replicação sendo realizada em segundo plano!", 0);
    return;
  }
  const QString etapa = EtapaProcesso;
  QString text;
  if (etapa == "BACKUP")
    text = "Falha ao fazer backup no banco de dados...";
  else if (etapa == "ZIP")
    text = "Falha ao compactar o backup...";
  else if (etapa == "ENVIADB")
    text = "Falha ao enviar o banco de dados...";
  else {
    // No stage to report: only the failure look is taken.
    dxAlertWindowManagerInfo->SetSkin("Office2007Pink");
    return;
  }
  Notice("Office2007Pink", text + "!", 0);
  lbStatus->SetCaption(text);
}

void TfrmInicial::EnviarDBHorse(const QString& name) {
  // The program is ending: the archive stays for the next synchronisation.
  if (closing_) throw std::runtime_error("closing");
  const QString Arq = name;
  const QString zip = BackupFolder() + Arq + ".zip";
  const std::string url = (access_.UrlSyncBanco + "v1/upload").toStdString();
  const std::uint64_t number = syncNumber_;
  // Throws when no thread can be started: the stage fails like a failed
  // upload, and the backup's termination handler ends the synchronisation.
  syncora::StartWorker(
      this,
      [this, zip, url, number] {
        const auto IdHTTPWorkBegin = [this](std::int64_t total) {
          QMetaObject::invokeMethod(
              this, [this, total] { ProgressBar->SetMaximum(total); }, Qt::QueuedConnection);
        };
        const auto IdHTTPWork = [this](std::int64_t count) {
          QMetaObject::invokeMethod(
              this, [this, count] { ProgressBar->SetPosition(count); }, Qt::QueuedConnection);
        };
        const auto result = fullsync::UploadBackup(Path(zip), url, IdHTTPWorkBegin, IdHTTPWork);
        if (result.Answered()) {
          const auto answer = fullsync::ReadUploadAnswer(result);
          const QString body = QString::fromStdString(result.body);
          Synchronize([this, answer, body, number] {
            if (answer.enableRestoreWatch && number == syncNumber_) StartRestoreWatch();
            if (answer.replaceLog) memoLog->Replace(body);
          });
        }
      },
      // The upload's answer (or its failure) ends the stages a second start
      // would disturb: from here on a click starts a new synchronisation.
      [this, number] {
        if (number == syncNumber_) syncRunning_ = false;
      });
  uploadStarted_ = true;
}

}  // namespace syncora::app
