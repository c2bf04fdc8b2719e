#pragma once
// The updater frmLiveUpdate, the "update window" of the original design that
// was never shown: a plain object that carries the periodic update check and
// the installation of a new version. Everything here runs on the main thread
// and blocks the main window while it runs, the download included.

#include <QSet>
#include <QString>
#include <QStringList>
#include <chrono>
#include <optional>
#include <string>

#include "update/Download.h"
#include "update/LiveUpdateHost.h"
#include "update/UpdateError.h"
#include "update/ZipExtract.h"

namespace syncora::update {

// Name of the update archive, both on the download server and on disk.
inline constexpr const char* kArchiveName = "Syncora.zip";
// Argument the new program is started with, so that it skips the
// single-instance test while the old one is still ending.
inline constexpr const char* kUpdateArgument = "UPDATE";

class TfrmLiveUpdate {
 public:
  explicit TfrmLiveUpdate(LiveUpdateHost& host);
  TfrmLiveUpdate(const TfrmLiveUpdate&) = delete;
  TfrmLiveUpdate& operator=(const TfrmLiveUpdate&) = delete;

  // Asks the update service for a new version of this installation and, when
  // one is announced, installs it. Never throws: every failure ends the check
  // (with a log line only for missing company data and a failed request).
  void ChecarAtualizacao();

  // Installs VersaoNova: the signature judged, the archive downloaded and
  // checked, unpacked, every file of the release put in place (the replaced
  // ones into Backup\<running version>), the new program started with
  // "UPDATE" and, once it has said it came up, termination requested. Throws
  // UpdateError (or a database/IO error) when a step fails; the running
  // installation is whole again then, and this instance goes on.
  void Atualizar();

  // The program file to replace. Defaults to the running program's own file;
  // every path of the installation is taken from its folder.
  void SetProgramPath(const QString& path);
  QString ProgramPath() const { return programPath_; }

  // Bounds of the downloads and of the unpacking; tests make them small.
  struct Limits {
    DownloadLimits archive = kArchiveDownloadLimits;
    DownloadLimits signature = kSignatureDownloadLimits;
    UnpackLimits unpack;
    // How long the new version has to come up before it is ended and the
    // installation undone.
    std::chrono::milliseconds startWait = std::chrono::seconds(60);
  };
  void SetLimits(const Limits& limits) { limits_ = limits; }

  // The version to install, dotted: "2023.07.15".
  QString VersaoNova;

 private:
  // Unpacks every entry of the archive into the target folder (creating the
  // entries' folders, replacing files of the same name) and returns the
  // relative paths of the files it wrote. Refuses the whole archive, before
  // writing anything, when an entry would land outside the target folder.
  QStringList ExtrairZip(const QString& zipPath, const QString& targetFolder);

  // The installation's steps; Atualizar logs a refused release.
  void Instalar();

  LiveUpdateHost& host_;
  QString programPath_;
  Limits limits_;
  // Versions whose installation was undone because they did not come up:
  // not fetched again while this instance runs.
  QSet<QString> failedVersions_;
};

// The version an answer of the update service announces, dotted
// ("2023.07.15"), or nothing: a status other than 200, a body that is not a
// JSON object, or an object without "descricao". Throws UpdateError when
// "descricao" is there but "versao" is neither a string nor a number.
std::optional<QString> ReadUpdateAnswer(long status, const std::string& body);

// The name of the mutex that an instance started with "UPDATE" takes once its
// start-up has run, so that the instance it replaces knows it came up.
QString StartUpMutexName(qint64 processId);

// "versao" of the service (compact, "20230715") turned into the dotted form.
// Characters are taken by position; a shorter text gives shorter pieces.
QString DottedVersion(const QString& compact);

}  // namespace syncora::update
