/*
 * Builds the agent's main window, its three tabs, the tray icon and the five threaded timers, then
 * creates the jobs and runs the start-up sequence. Each timer tick and the click of btSincronizar
 * go through a small handler to the job that owns it. Closing and minimising both end in
 * DoMinimize, which parks the window in the tray; only RequestTermination and Shutdown really end
 * the program. The Surfaces methods are the jobs' only way into the window: the logging and notice
 * ones hand their work to the main thread with Synchronize, while the rest act on the widgets
 * directly.
 */
#include "app/Inicial.h"

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QDateTime>
#include <QEvent>
#include <QFont>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QWindowStateChangeEvent>

#include "app/CloudCheck.h"
#include "app/ConfigPoll.h"
#include "app/FullSync.h"
#include "app/RestoreWatch.h"
#include "app/Shipping.h"
#include "platform/Dialogs.h"
#include "platform/Files.h"
#include "platform/Fonts.h"
#include "platform/LogFile.h"
#include "platform/NoticePresenter.h"
#include "platform/ProgressBar.h"
#include "platform/Settings.h"
#include "platform/StatusWidgets.h"
#include "platform/ThreadedTimer.h"
#include "platform/Threads.h"
#include "platform/TrayIcon.h"
#include "store/Connection.h"

namespace syncora::app {

// With empty options the folder falls back to the running program's folder.
TfrmInicial::TfrmInicial() : TfrmInicial(Options{}) {}

TfrmInicial::TfrmInicial(Options options)
    : QWidget(nullptr, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                           Qt::MSWindowsFixedSizeDialogHint),
      executableFolder_(WithSeparator(options.executableFolder.isEmpty()
                                          ? syncora::ExecutableFolder()
                                          : options.executableFolder)) {
  setObjectName("frmInicial");
  LoadWindowFonts();
  // The order matters: memoLog exists only after BuildLayout, the jobs take references to the
  // timers, and FormCreate runs once everything it may touch exists.
  BuildLayout();
  logFile_ = std::make_unique<DailyLogFile>(
      DailyLogFile::Options{LogFolder(), AppSettings().logDays, AppSettings().logFileBytes, {}});
  // The sink captures this and logFile_.
  memoLog->SetSink([this](const QString& entry) { logFile_->Append(entry); });
  CreateTimers();
  CreateJobs();
  FormCreate();
}

TfrmInicial::~TfrmInicial() {
  // logFile_ is destroyed right after this body, while memoLog, a child widget, lives until the
  // QWidget base is torn down; clearing the sink first keeps late log entries out of a destroyed
  // file.
  memoLog->SetSink({});
  // Timers stop their threads before the state their handlers use goes away.
  for (auto* t : {timerConexaoAPI, timerCriaRequisicoes, timerStatusSync, timerChecaAtualizacao,
                  timerConferencia})
    t->SetEnabled(false);
}

void TfrmInicial::BuildLayout() {
  setWindowTitle("Comandex Replication");
  setFixedSize(501, 256);
  setFont(QFont("Tahoma", 8));
  // The window is centred on the primary screen's free area; without a screen it keeps its default
  // place.
  if (auto* screen = QApplication::primaryScreen())
    move(screen->availableGeometry().center() - rect().center());

  PageControl1 = new PageControl(this);
  PageControl1->setObjectName("PageControl1");
  PageControl1->setGeometry(0, 0, 501, 256);

  // Tab 1: connection data.
  auto* tab1 = new QWidget;
  auto* image2 = new QLabel(tab1);
  image2->setObjectName("Image2");
  image2->setGeometry(5, 4, 65, 65);
  image2->setPixmap(
      NoticePresenter::Picture(0).scaled(65, 65, Qt::IgnoreAspectRatio, Qt::SmoothTransformation));
  Label9 = new QLabel("Dados Conexão servidor", tab1);
  Label9->setObjectName("Label9");
  Label9->setFont(QFont("Tahoma", 10, QFont::Bold));
  Label9->move(168, 8);
  Label9->adjustSize();
  // Each status label gets its name, text, position and a default 320x16 size; the callers resize
  // the ones that need another width.
  auto label = [](StatusLabel* l, const char* name, const QString& text, int x, int y) {
    l->setObjectName(name);
    l->setText(text);
    l->move(x, y);
    l->resize(320, 16);
  };
  lbConexao = new StatusLabel(tab1);
  label(lbConexao, "lbConexao", "lbConexao", 155, 42);
  lbCliente = new StatusLabel(tab1);
  label(lbCliente, "lbCliente", "lbCliente", 155, 66);
  lbCliente->resize(340, 16);
  lbVersao = new StatusLabel(tab1);
  label(lbVersao, "lbVersao", "Versão 2022.10.01", 5, 207);
  lbVersao->resize(150, 16);
  Button2 = new QPushButton("Minimizar", tab1);
  Button2->setObjectName("Button2");
  Button2->setGeometry(308, 200, 75, 25);
  Button3 = new QPushButton("Fechar", tab1);
  Button3->setObjectName("Button3");
  Button3->setGeometry(395, 200, 75, 25);
  PageControl1->addTab(tab1, "Replicação");

  // Tab 2: full synchronisation.
  auto* tab2 = new QWidget;
  auto* image1 = new QLabel(tab2);
  image1->setObjectName("Image1");
  image1->setGeometry(8, 7, 65, 65);
  image1->setPixmap(
      NoticePresenter::Picture(0).scaled(65, 65, Qt::IgnoreAspectRatio, Qt::SmoothTransformation));
  Label5 = new QLabel("Sincronizar bancos", tab2);
  Label5->setObjectName("Label5");
  QFont bold("Tahoma", 8, QFont::Bold);
  Label5->setFont(bold);
  Label5->move(79, 11);
  Label5->adjustSize();
  Label6 = new QLabel(
      "Sincronize os bancos servidor com a nuvem. O Comandex precisa estar fechado para que a "
      "sincronização seja realizada.",
      tab2);
  Label6->setObjectName("Label6");
  Label6->setWordWrap(true);
  Label6->setGeometry(91, 33, 369, 43);
  Label6->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  Label7 = new QLabel("Status operação:", tab2);
  Label7->setObjectName("Label7");
  Label7->move(85, 82);
  Label7->adjustSize();
  lbStatus = new StatusLabel(tab2);
  label(lbStatus, "lbStatus", "...", 178, 82);
  lbStatus->resize(300, 16);
  ProgressBar = new SmoothProgressBar(tab2);
  ProgressBar->setObjectName("ProgressBar");
  ProgressBar->setGeometry(33, 113, 427, 17);
  lbPercentualFile = new StatusLabel(tab2);
  label(lbPercentualFile, "lbPercentualFile", "", 213, 136);
  lbPercentualFile->resize(120, 16);
  lbConferencia = new StatusLabel(tab2);
  label(lbConferencia, "lbConferencia", "", 8, 205);
  lbConferencia->resize(470, 16);
  btSincronizar = new SyncButton(tab2);
  btSincronizar->setObjectName("btSincronizar");
  btSincronizar->setText("Sincronizar");
  btSincronizar->setGeometry(205, 170, 75, 25);
  PageControl1->addTab(tab2, "Sincronização");

  // Tab 3: log.
  auto* tab3 = new QWidget;
  cbLog = new QCheckBox("Habilitar Log", tab3);
  cbLog->setObjectName("cbLog");
  cbLog->setGeometry(7, 5, 97, 17);
  memoLog = new LogMemo(tab3);
  memoLog->setObjectName("memoLog");
  memoLog->setGeometry(0, 34, 493, 194);
  PageControl1->addTab(tab3, "Log");

  dxAlertWindowManagerInfo = new NoticePresenter(this);
  dxAlertWindowManagerInfo->setObjectName("dxAlertWindowManagerInfo");
  TrayIconMirror = new TrayIcon(this);
  TrayIconMirror->setObjectName("TrayIconMirror");
  // The tray icon is visible from the start, so the agent can be reached even before its first
  // minimise.
  TrayIconMirror->SetVisible(true);

  // The window is the connections' context, so they end with it.
  connect(Button2, &QPushButton::clicked, this, [this] { Button2Click(); });
  connect(Button3, &QPushButton::clicked, this, [this] { Button3Click(); });
  connect(btSincronizar, &QPushButton::clicked, this, [this] { btSincronizarClick(); });
  connect(TrayIconMirror, &TrayIcon::DoubleClicked, this, [this] { TrayIconMirrorDblClick(); });
}

// The window owns the timers; each job sets its own timer's interval and
// decides when it runs. The update check's timer stays with the window.
void TfrmInicial::CreateTimers() {
  auto make = [this](const char* name, void (TfrmInicial::*handler)()) {
    auto* t = new TThreadedTimer(this);
    t->setObjectName(name);
    // The member function pointer lets one helper bind each timer to its own handler.
    t->OnTimer = [this, handler] { (this->*handler)(); };
    return t;
  };
  timerConexaoAPI = make("timerConexaoAPI", &TfrmInicial::timerConexaoAPITimer);
  timerCriaRequisicoes = make("timerCriaRequisicoes", &TfrmInicial::timerCriaRequisicoesTimer);
  timerStatusSync = make("timerStatusSync", &TfrmInicial::timerStatusSyncTimer);
  timerChecaAtualizacao = make("timerChecaAtualizacao", &TfrmInicial::timerChecaAtualizacaoTimer);
  // Only the update timer gets an interval here, for its first check; its handler switches it to
  // the regular interval on every tick.
  timerChecaAtualizacao->SetInterval(static_cast<int>(AppSettings().firstUpdateCheck.count()));
  timerConferencia = make("timerConferencia", &TfrmInicial::timerConferenciaTimer);
}

// The jobs meet through explicit calls: the configuration poll switches
// shipping on and off (never on while a synchronisation is in flight), the
// synchronisation stops shipping and starts the restore watch, whose
// completion starts the poll again. A question answered Yes (by the poll or
// the shipping tick) clicks btSincronizar.
void TfrmInicial::CreateJobs() {
  // The creation order follows the references: ConfigPoll takes Shipping, RestoreWatch takes
  // ConfigPoll, and FullSync takes all three. The SyncInFlight lambdas dereference fullSync_ and
  // restoreWatch_, so nothing may call them before this function ends.
  shipping_ = std::make_unique<Shipping>(*this, *timerCriaRequisicoes, access_,
                                         [this] { btSincronizarClick(); });
  configPoll_ = std::make_unique<ConfigPoll>(
      *this, *timerConexaoAPI, access_, *shipping_, [this] { btSincronizarClick(); },
      [this] { return SyncInFlight(); });
  restoreWatch_ =
      std::make_unique<RestoreWatch>(*this, *timerStatusSync, access_, bancoLocal_, *configPoll_);
  fullSync_ = std::make_unique<FullSync>(*this, access_, *configPoll_, *shipping_, *restoreWatch_,
                                         BackupFolder());
  cloudCheck_ = std::make_unique<CloudCheck>(
      *this, *timerConferencia, access_, [this] { return shipping_->Enabled(); },
      [this] { return SyncInFlight(); });
}

void TfrmInicial::Button2Click() {
  // The state change this causes reaches changeEvent, which queues DoMinimize.
  setWindowState(windowState() | Qt::WindowMinimized);
}

void TfrmInicial::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  // Every minimise of the application ends in DoMinimize, whoever asked.
  if (event->type() == QEvent::WindowStateChange && (windowState() & Qt::WindowMinimized) &&
      isVisible())
    QMetaObject::invokeMethod(
        this, [this] { DoMinimize(); }, Qt::QueuedConnection);
}

void TfrmInicial::closeEvent(QCloseEvent* event) {
  // Closing the window (Alt+F4, the taskbar) minimises to the tray like
  // "Minimizar": a hidden agent without its tray icon could not be reached,
  // and a new start would end on the mutex. Only "Fechar" (or the end of the
  // session, which ends the program first) closes it.
  if (closing_) {
    // closing_ is set by Shutdown, so only a real termination closes the window.
    event->accept();
    return;
  }
  event->ignore();
  DoMinimize();
}

void TfrmInicial::DoMinimize() {
  TrayIconMirror->SetVisible(true);
  // Without a notification area the window stays on the taskbar, minimised:
  // hiding it would leave no way back.
  if (TrayIcon::Available()) hide();
  // When the tray is missing, the window is minimised but left visible on the taskbar.
  setWindowState(windowState() | Qt::WindowMinimized);
}

void TfrmInicial::TrayIconMirrorDblClick() {
  // The tray icon goes while the window is shown and comes back with the next DoMinimize.
  // showNormal, raise and activateWindow bring the window to the front even from the hidden state.
  TrayIconMirror->SetVisible(false);
  show();
  setWindowState((windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
  showNormal();
  raise();
  activateWindow();
}

void TfrmInicial::Button3Click() {
  RequestTermination();
}

void TfrmInicial::RequestTermination() {
  // quit only makes the message loop return later, so the timers are stopped here first.
  terminationRequested_ = true;
  Shutdown();
  QCoreApplication::quit();
}

void TfrmInicial::Shutdown() {
  // closing_ is atomic because workers read it to decide whether to go on, e.g. to hand a backup
  // to the upload.
  closing_ = true;
  // Stopped for good: a worker's hand-over or a termination handler served
  // while the program waits for its workers cannot start a new run.
  for (auto* t : {timerConexaoAPI, timerCriaRequisicoes, timerStatusSync, timerChecaAtualizacao,
                  timerConferencia})
    t->Stop();
}

void TfrmInicial::Log(const QString& line) {
  // This can be called from any thread; the entry is appended once the step runs on the main
  // thread.
  Synchronize([this, line] { memoLog->Append(line); });
}

void TfrmInicial::LogDetail(const QString& line) {
  Synchronize([this, line] {
    // The checkbox is read when the step runs, not when the line was logged.
    if (cbLog->isChecked()) memoLog->Append(line);
  });
}

void TfrmInicial::ReplaceLog(const QString& text) {
  memoLog->Replace(text);
}

void TfrmInicial::Notice(const QString& skin, const QString& text, int picture) {
  // The skin and the text are set in the same main-thread step, so two notices never trade skins.
  Synchronize([this, skin, text, picture] {
    dxAlertWindowManagerInfo->SetSkin(skin);
    dxAlertWindowManagerInfo->Show("Replicação", text, picture);
  });
}

void TfrmInicial::SetNoticeSkin(const QString& skin) {
  dxAlertWindowManagerInfo->SetSkin(skin);
}

bool TfrmInicial::Ask(const QString& question) {
  return AskQuestion(question);
}

void TfrmInicial::ReportError(const QString& text) {
  ShowErrorReport(text);
}

void TfrmInicial::SetStatus(const QString& text) {
  lbStatus->SetCaption(text);
}
void TfrmInicial::SetConexao(const QString& text) {
  lbConexao->SetCaption(text);
}
void TfrmInicial::SetCliente(const QString& text) {
  lbCliente->SetCaption(text);
}
void TfrmInicial::SetPercentual(const QString& text) {
  lbPercentualFile->SetCaption(text);
}
void TfrmInicial::ShowPercentual(bool shown) {
  lbPercentualFile->SetShown(shown);
}
void TfrmInicial::SetSyncEnabled(bool enabled) {
  btSincronizar->SetEnabledEcho(enabled);
}
void TfrmInicial::SetProgressMaximum(std::int64_t maximum) {
  ProgressBar->SetMaximum(maximum);
}
void TfrmInicial::SetProgressPosition(std::int64_t position) {
  ProgressBar->SetPosition(position);
}
void TfrmInicial::SelectTab(int index) {
  PageControl1->SelectTab(index);
}
void TfrmInicial::Minimize() {
  Button2Click();
}
void TfrmInicial::SetConferencia(const QString& text) {
  lbConferencia->SetCaption(text);
  // The stored backlog hint is applied again, so the tooltip picks up the current line from
  // cloudCheck_.
  SetTrayHint(backlogHint_);
}
void TfrmInicial::SetTrayHint(const QString& hint) {
  backlogHint_ = hint;
  const QString& check = cloudCheck_->Line();
  // Example: hint "5 pendentes" with check "OK" gives "5 pendentes\nOK"; an empty check gives the
  // hint alone; an empty hint gives an empty tooltip, whatever the check says.
  TrayIconMirror->SetToolTip(check.isEmpty() || hint.isEmpty() ? hint : hint + "\n" + check);
}
void TfrmInicial::ProcessEvents() {
  QApplication::processEvents();
}

void TfrmInicial::StartWorker(std::function<void()> body, std::function<void()> onTerminate) {
  syncora::StartWorker(this, std::move(body), std::move(onTerminate));
}

void TfrmInicial::Post(std::function<void()> step) {
  // The step is queued even when called on the main thread, so it never runs inside the caller.
  QMetaObject::invokeMethod(this, std::move(step), Qt::QueuedConnection);
}

void TfrmInicial::timerConexaoAPITimer() {
  configPoll_->ChecarConfig(access_.Token, access_.UrlBancoReplicador);
}

void TfrmInicial::timerCriaRequisicoesTimer() {
  shipping_->Tick();
}

void TfrmInicial::timerStatusSyncTimer() {
  // The restore watch is given the client's database as the configuration poll knows it at this
  // tick.
  restoreWatch_->ChecarStatusSync(configPoll_->BancoCliente(), access_.Token);
}

void TfrmInicial::timerConferenciaTimer() {
  cloudCheck_->Tick();
}

void TfrmInicial::btSincronizarClick() {
  // The cloud check restarts on every click, even one that Start ignores because a run is already
  // under way.
  cloudCheck_->Restart();
  fullSync_->Start();
}

bool TfrmInicial::SyncInFlight() const {
  // The restore watch keeps this true after FullSync's own guard has dropped at the upload's
  // answer.
  return fullSync_->Running() || restoreWatch_->Active();
}

void TfrmInicial::timerChecaAtualizacaoTimer() {
  timerChecaAtualizacao->SetInterval(static_cast<int>(AppSettings().updateCheckInterval.count()));
  // An installation ends the agent: never in the middle of a synchronisation.
  // The next check installs what this one would have.
  // A restore the service no longer moves defers it for a bounded time only.
  if (SyncInFlight()) {
    const auto stalled = restoreWatch_->TimeWithoutProgress();
    const auto limit = AppSettings().updateDeferralLimit;
    // A running FullSync always defers the update; a restore watch alone defers it only while its
    // time without progress is below the limit. Example: with a limit of 30 min, 12 min defers the
    // update, while 31 min logs "há 31 min" and goes on to the check.
    if (fullSync_->Running() || stalled < limit) {
      memoLog->Append("Atualização adiada: sincronização em andamento - " + StampA());
      return;
    }
    memoLog->Append(
        QStringLiteral("Atualização não mais adiada: restauração sem progresso há %1 min - ")
            .arg(std::chrono::duration_cast<std::chrono::minutes>(stalled).count()) +
        StampA());
  }
  // The check is optional: with no function set, the tick only resets the interval.
  if (ChecarAtualizacao) ChecarAtualizacao();
}

}  // namespace syncora::app
