#pragma once
// The main window frmInicial, the agent's only visible window: three tabs
// (connection data, full synchronisation, log), the tray icon and the
// notices. It only shows: it lays out its widgets, minimises to the tray,
// shows the start-up's message box and presents what the agent tells it. A
// click on "Sincronizar" or "Fechar" is a signal the program hands to the
// agent.
//
// The widgets keep the object names of the original design (lbStatus,
// memoLog, ...): the unattended output prints them, and tests find them by
// them.

#include <QString>
#include <QWidget>
#include <memory>

#include "app/Presentation.h"
#include "app/StartUpResult.h"

class QCheckBox;
class QLabel;
class QPushButton;

namespace syncora {
class StatusLabel;
class LogMemo;
class SyncButton;
class PageControl;
class SmoothProgressBar;
class NoticePresenter;
class TrayIcon;
class DailyLogFile;
}  // namespace syncora

namespace syncora::app {

class MainWindow : public QWidget, public Presentation {
  Q_OBJECT

 public:
  // Every log entry also goes to the day's file in `logFolder`.
  explicit MainWindow(const QString& logFolder);
  ~MainWindow() override;

  // The message box the start-up sequence left.
  void ShowStartUpResult(const StartUpResult& result);

  // ---- Presentation ----
  void Log(const QString& line) override;
  void LogDetail(const QString& line) override;
  void ReplaceLog(const QString& text) override;
  void Notice(Look look, const QString& text, Picture picture) override;
  void SetNoticeLook(Look look) override;
  bool Ask(const QString& question) override;
  void ReportError(const QString& text) override;
  void SetVersao(const QString& text) override;
  void SetConexao(const QString& text) override;
  void SetCliente(const QString& text) override;
  void SetStatus(const QString& text) override;
  void SetPercentual(const QString& text) override;
  void ShowPercentual(bool shown) override;
  void SetConferencia(const QString& text) override;
  void SetSyncEnabled(bool enabled) override;
  void SetProgressMaximum(std::int64_t maximum) override;
  void SetProgressPosition(std::int64_t position) override;
  void SelectTab(Tab tab) override;
  void Minimize() override;
  void SetTrayHint(const QString& hint) override;
  void ProcessEvents() override;
  void ProgramEnding() override;

 signals:
  // "Sincronizar" (btSincronizar) was clicked.
  void SynchronizeClicked();
  // "Fechar" was clicked: the program ends.
  void CloseClicked();

 protected:
  void changeEvent(QEvent* event) override;
  void closeEvent(QCloseEvent* event) override;

 private:
  void BuildLayout();
  // Every minimise ends here: the window goes to the tray.
  void DoMinimize();
  // A double click on the tray icon brings the window back.
  void RestoreFromTray();
  void ShowTrayHint();

  PageControl* tabs_ = nullptr;
  QLabel* connectionHeading_ = nullptr;
  StatusLabel* lbConexao_ = nullptr;
  StatusLabel* lbCliente_ = nullptr;
  StatusLabel* lbVersao_ = nullptr;
  QPushButton* minimizeButton_ = nullptr;
  QPushButton* closeButton_ = nullptr;
  QLabel* syncHeading_ = nullptr;
  QLabel* syncExplanation_ = nullptr;
  QLabel* statusCaption_ = nullptr;
  StatusLabel* lbStatus_ = nullptr;
  SmoothProgressBar* progressBar_ = nullptr;
  StatusLabel* lbPercentualFile_ = nullptr;
  StatusLabel* lbConferencia_ = nullptr;
  SyncButton* btSincronizar_ = nullptr;
  QCheckBox* cbLog_ = nullptr;
  LogMemo* memoLog_ = nullptr;
  NoticePresenter* notices_ = nullptr;
  TrayIcon* trayIcon_ = nullptr;

  std::unique_ptr<DailyLogFile> logFile_;
  // The program ends: a close request really closes.
  bool ending_ = false;
  // The tray hint: the backlog's, then the last verdict on the cloud copy.
  QString backlogHint_;
  QString conferencia_;
};

}  // namespace syncora::app
