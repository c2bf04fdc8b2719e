/*
 * Builds the agent's three-tab window and implements Presentation by passing each call to one
 * widget: a label, the progress bar, the log memo, the notice presenter or the tray icon. The
 * constructor lays out the widgets, creates the daily log file and routes every memo entry into
 * it. The destructor detaches that route again. Every minimise, whether from the button, the
 * window manager or a close request, passes through changeEvent or closeEvent into DoMinimize,
 * which hides the window to the tray. A close request only goes through after ProgramEnding has
 * set ending_.
 */
#include "app/MainWindow.h"

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QEvent>
#include <QFont>
#include <QLabel>
#include <QPushButton>
#include <QScreen>

#include "platform/Dialogs.h"
#include "platform/Fonts.h"
#include "platform/LogFile.h"
#include "platform/NoticePresenter.h"
#include "platform/ProgressBar.h"
#include "platform/Settings.h"
#include "platform/StatusWidgets.h"
#include "platform/TrayIcon.h"

namespace syncora::app {
namespace {

const char* SkinName(Look look) {
  // Any look other than Failure, Information included, gets the info skin.
  return look == Look::Failure ? kSkinFailure : kSkinInfo;
}

}  // namespace

MainWindow::MainWindow(const QString& logFolder)
    : QWidget(nullptr, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                           Qt::MSWindowsFixedSizeDialogHint) {
  setObjectName("frmInicial");
  LoadWindowFonts();
  // BuildLayout must come first: it creates memoLog_, which the sink below is attached to.
  BuildLayout();
  // Retention days and the per-file byte limit come from the settings; the fourth option member
  // stays value-initialised.
  logFile_ = std::make_unique<DailyLogFile>(
      DailyLogFile::Options{logFolder, AppSettings().logDays, AppSettings().logFileBytes, {}});
  // The sink captures this and dereferences logFile_, so logFile_ must exist before the first
  // entry is appended.
  memoLog_->SetSink([this](const QString& entry) { logFile_->Append(entry); });
}

MainWindow::~MainWindow() {
  // memoLog_ is a Qt child and outlives logFile_, which is destroyed with the members before
  // QWidget deletes its children. Clearing the sink keeps any late entry from reaching a destroyed
  // log file.
  memoLog_->SetSink({});
}

void MainWindow::BuildLayout() {
  setWindowTitle("Comandex Replication");
  // Same 501x256 as the tab control below, which fills the whole window.
  setFixedSize(501, 256);
  setFont(QFont("Tahoma", 8));
  // Centres the window on the primary screen's available area; with no primary screen it stays
  // where Qt puts it.
  if (auto* screen = QApplication::primaryScreen())
    move(screen->availableGeometry().center() - rect().center());

  tabs_ = new PageControl(this);
  tabs_->setObjectName("PageControl1");
  tabs_->setGeometry(0, 0, 501, 256);
  // The information picture at the top left of a tab.
  auto picture = [](QWidget* tab, const char* name, int x, int y) {
    auto* l = new QLabel(tab);
    l->setObjectName(name);
    l->setGeometry(x, y, 65, 65);
    // Index 0 is the picture that Picture::Information maps to; the aspect ratio is ignored so it
    // fills 65x65 exactly.
    l->setPixmap(NoticePresenter::Picture(0).scaled(65, 65, Qt::IgnoreAspectRatio,
                                                    Qt::SmoothTransformation));
  };

  // Tab 1: connection data.
  auto* connectionTab = new QWidget;
  picture(connectionTab, "Image2", 5, 4);
  connectionHeading_ = new QLabel("Dados Conexão servidor", connectionTab);
  connectionHeading_->setObjectName("Label9");
  connectionHeading_->setFont(QFont("Tahoma", 10, QFont::Bold));
  connectionHeading_->move(168, 8);
  connectionHeading_->adjustSize();
  // Every StatusLabel starts 320 wide; callers that need another width resize it right after.
  auto label = [](StatusLabel* l, const char* name, const QString& text, int x, int y) {
    l->setObjectName(name);
    l->setText(text);
    l->move(x, y);
    l->resize(320, 16);
  };
  lbConexao_ = new StatusLabel(connectionTab);
  label(lbConexao_, "lbConexao", "lbConexao", 155, 42);
  lbCliente_ = new StatusLabel(connectionTab);
  label(lbCliente_, "lbCliente", "lbCliente", 155, 66);
  // Overrides the helper's 320 default width.
  lbCliente_->resize(340, 16);
  lbVersao_ = new StatusLabel(connectionTab);
  label(lbVersao_, "lbVersao", "Versão 2022.10.01", 5, 207);
  lbVersao_->resize(150, 16);
  minimizeButton_ = new QPushButton("Minimizar", connectionTab);
  minimizeButton_->setObjectName("Button2");
  minimizeButton_->setGeometry(308, 200, 75, 25);
  closeButton_ = new QPushButton("Fechar", connectionTab);
  closeButton_->setObjectName("Button3");
  closeButton_->setGeometry(395, 200, 75, 25);
  tabs_->addTab(connectionTab, "Replicação");

  // Tab 2: full synchronisation.
  auto* syncTab = new QWidget;
  picture(syncTab, "Image1", 8, 7);
  syncHeading_ = new QLabel("Sincronizar bancos", syncTab);
  syncHeading_->setObjectName("Label5");
  QFont bold("Tahoma", 8, QFont::Bold);
  syncHeading_->setFont(bold);
  syncHeading_->move(79, 11);
  syncHeading_->adjustSize();
  syncExplanation_ = new QLabel(
      "Sincronize os bancos servidor com a nuvem. O Comandex precisa estar fechado para que a "
      "sincronização seja realizada.",
      syncTab);
  syncExplanation_->setObjectName("Label6");
  syncExplanation_->setWordWrap(true);
  syncExplanation_->setGeometry(91, 33, 369, 43);
  syncExplanation_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  statusCaption_ = new QLabel("Status operação:", syncTab);
  statusCaption_->setObjectName("Label7");
  statusCaption_->move(85, 82);
  statusCaption_->adjustSize();
  lbStatus_ = new StatusLabel(syncTab);
  label(lbStatus_, "lbStatus", "...", 178, 82);
  lbStatus_->resize(300, 16);
  progressBar_ = new SmoothProgressBar(syncTab);
  progressBar_->setObjectName("ProgressBar");
  progressBar_->setGeometry(33, 113, 427, 17);
  lbPercentualFile_ = new StatusLabel(syncTab);
  label(lbPercentualFile_, "lbPercentualFile", "", 213, 136);
  lbPercentualFile_->resize(120, 16);
  lbConferencia_ = new StatusLabel(syncTab);
  label(lbConferencia_, "lbConferencia", "", 8, 205);
  lbConferencia_->resize(470, 16);
  btSincronizar_ = new SyncButton(syncTab);
  btSincronizar_->setObjectName("btSincronizar");
  btSincronizar_->setText("Sincronizar");
  btSincronizar_->setGeometry(205, 170, 75, 25);
  tabs_->addTab(syncTab, "Sincronização");

  // Tab 3: log.
  auto* logTab = new QWidget;
  cbLog_ = new QCheckBox("Habilitar Log", logTab);
  cbLog_->setObjectName("cbLog");
  cbLog_->setGeometry(7, 5, 97, 17);
  memoLog_ = new LogMemo(logTab);
  memoLog_->setObjectName("memoLog");
  memoLog_->setGeometry(0, 34, 493, 194);
  tabs_->addTab(logTab, "Log");

  // Parented to the window, so Qt deletes the notice presenter and tray icon together with it.
  notices_ = new NoticePresenter(this);
  notices_->setObjectName("dxAlertWindowManagerInfo");
  trayIcon_ = new TrayIcon(this);
  trayIcon_->setObjectName("TrayIconMirror");
  // The icon starts visible; RestoreFromTray hides it while the window is shown and DoMinimize
  // shows it again.
  trayIcon_->SetVisible(true);

  // Minimize only sets the minimised state; changeEvent then turns that into DoMinimize.
  connect(minimizeButton_, &QPushButton::clicked, this, [this] { Minimize(); });
  // Signal-to-signal connections: the clicks are re-emitted as MainWindow signals, and nothing
  // here closes the window.
  connect(closeButton_, &QPushButton::clicked, this, &MainWindow::CloseClicked);
  connect(btSincronizar_, &QPushButton::clicked, this, &MainWindow::SynchronizeClicked);
  connect(trayIcon_, &TrayIcon::DoubleClicked, this, [this] { RestoreFromTray(); });
}

void MainWindow::ShowStartUpResult(const StartUpResult& result) {
  // Box::None shows nothing.
  switch (result.box) {
    case StartUpResult::Box::None:
      break;
    case StartUpResult::Box::Warning:
      ShowWarning(result.text);
      break;
    case StartUpResult::Box::ErrorReport:
      ShowErrorReport(result.text);
      break;
  }
}

void MainWindow::changeEvent(QEvent* event) {
  // The base handler runs first so Qt's own processing of the change is complete.
  QWidget::changeEvent(event);
  // Every minimise of the application ends in DoMinimize, whoever asked.
  if (event->type() == QEvent::WindowStateChange && (windowState() & Qt::WindowMinimized) &&
      isVisible())
    QMetaObject::invokeMethod(
        this, [this] { DoMinimize(); }, Qt::QueuedConnection);
}

void MainWindow::closeEvent(QCloseEvent* event) {
  // Closing the window (Alt+F4, the taskbar) minimises to the tray like
  // "Minimizar": a hidden agent without its tray icon could not be reached,
  // and a new start would end on the mutex. Only "Fechar" (or the end of the
  // session, which ends the program first) closes it.
  if (ending_) {
    event->accept();
    return;
  }
  // Ignoring the event keeps the window alive; it only goes to the tray.
  event->ignore();
  DoMinimize();
}

void MainWindow::DoMinimize() {
  // The icon is shown before the window is hidden, so there is always a way back.
  trayIcon_->SetVisible(true);
  // Without a notification area the window stays on the taskbar, minimised:
  // hiding it would leave no way back.
  if (TrayIcon::Available()) hide();
  setWindowState(windowState() | Qt::WindowMinimized);
}

void MainWindow::RestoreFromTray() {
  // Only one way back exists at a time: the icon while minimised, the window while shown.
  trayIcon_->SetVisible(false);
  show();
  // Clears the minimised flag; showNormal, raise and activateWindow then bring the window to the
  // front with focus.
  setWindowState((windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
  showNormal();
  raise();
  activateWindow();
}

void MainWindow::ProgramEnding() {
  ending_ = true;
}

void MainWindow::Log(const QString& line) {
  memoLog_->Append(line);
}

void MainWindow::LogDetail(const QString& line) {
  // With cbLog unticked the entry is dropped entirely, and because the file is fed through the
  // memo's sink it is not written there either.
  if (cbLog_->isChecked()) memoLog_->Append(line);
}

void MainWindow::ReplaceLog(const QString& text) {
  memoLog_->Replace(text);
}

void MainWindow::Notice(Look look, const QString& text, Picture picture) {
  notices_->SetSkin(SkinName(look));
  // The Picture value is passed as its index: Information 0, Error 1.
  notices_->Show("Replicação", text, static_cast<int>(picture));
}

void MainWindow::SetNoticeLook(Look look) {
  notices_->SetSkin(SkinName(look));
}

bool MainWindow::Ask(const QString& question) {
  return AskQuestion(question);
}

void MainWindow::ReportError(const QString& text) {
  ShowErrorReport(text);
}

void MainWindow::SetVersao(const QString& text) {
  lbVersao_->SetCaption(text);
}
void MainWindow::SetConexao(const QString& text) {
  lbConexao_->SetCaption(text);
}
void MainWindow::SetCliente(const QString& text) {
  lbCliente_->SetCaption(text);
}
void MainWindow::SetStatus(const QString& text) {
  lbStatus_->SetCaption(text);
}
void MainWindow::SetPercentual(const QString& text) {
  lbPercentualFile_->SetCaption(text);
}
void MainWindow::ShowPercentual(bool shown) {
  lbPercentualFile_->SetShown(shown);
}
void MainWindow::SetSyncEnabled(bool enabled) {
  btSincronizar_->SetEnabledEcho(enabled);
}
void MainWindow::SetProgressMaximum(std::int64_t maximum) {
  progressBar_->SetMaximum(maximum);
}
void MainWindow::SetProgressPosition(std::int64_t position) {
  progressBar_->SetPosition(position);
}
void MainWindow::SelectTab(Tab tab) {
  // Tab's values 0, 1 and 2 follow the order of the addTab calls in BuildLayout.
  tabs_->SelectTab(static_cast<int>(tab));
}
void MainWindow::Minimize() {
  setWindowState(windowState() | Qt::WindowMinimized);
}
void MainWindow::SetConferencia(const QString& text) {
  lbConferencia_->SetCaption(text);
  // Kept so the tray tooltip can be rebuilt whenever the backlog hint changes.
  conferencia_ = text;
  ShowTrayHint();
}
void MainWindow::SetTrayHint(const QString& hint) {
  backlogHint_ = hint;
  ShowTrayHint();
}
void MainWindow::ShowTrayHint() {
  // With backlog hint "A" and verdict "B" the tooltip is "A\nB". If either is empty it is
  // backlogHint_ alone, so a verdict never shows without a backlog hint.
  trayIcon_->SetToolTip(conferencia_.isEmpty() || backlogHint_.isEmpty()
                            ? backlogHint_
                            : backlogHint_ + "\n" + conferencia_);
}
void MainWindow::ProcessEvents() {
  // Runs pending events on the calling thread, which Presentation requires to be the main thread.
  QApplication::processEvents();
}

}  // namespace syncora::app
