#pragma once
// What the agent's jobs (configuration poll, change shipping, full
// synchronisation, restore watch) may do to the main window. The jobs never
// see a widget: they reach the window only through this interface, which the
// main window frmInicial implements.
//
// Unless a member says otherwise it runs on the main thread; a worker hands
// such a change over with Synchronize and waits for it.

#include <QString>
#include <cstdint>
#include <functional>

namespace syncora::app {

// Stamp A of the log: "dd/mm/yyyy - hh:mm:ss".
QString StampA();
// Stamp B of the log: "dd/mm/yyyy hh:mm:ss".
QString StampB();

class Surfaces {
 public:
  virtual ~Surfaces() = default;

  // ---- log (memoLog) ----
  // One entry at the end of the log; from any thread (a worker waits until it
  // is written).
  virtual void Log(const QString& line) = 0;
  // One entry at the end of the log only when "Habilitar Log" (cbLog) is
  // ticked; from any thread.
  virtual void LogDetail(const QString& line) = 0;
  // The whole text of the log replaced by `text`.
  virtual void ReplaceLog(const QString& text) = 0;

  // ---- notices, questions, error reports ----
  // A notice (caption "Replicação") with a look: "iMaginary" for good news,
  // "Office2007Pink" for failures; from any thread.
  virtual void Notice(const QString& skin, const QString& text, int picture) = 0;
  // Only the look of the next notice.
  virtual void SetNoticeSkin(const QString& skin) = 0;
  // A modal question (Yes/No, caption "Comandex Replication"); true for Yes.
  // The other timers and hand-overs keep running while it is open.
  virtual bool Ask(const QString& question) = 0;
  // The platform's standard report of an error that reached the top.
  virtual void ReportError(const QString& text) = 0;

  // ---- status labels ----
  virtual void SetStatus(const QString& text) = 0;      // lbStatus
  virtual void SetConexao(const QString& text) = 0;     // lbConexao
  virtual void SetCliente(const QString& text) = 0;     // lbCliente
  virtual void SetPercentual(const QString& text) = 0;  // lbPercentualFile
  // The last verdict on the cloud copy (lbConferencia, and the tray hint).
  virtual void SetConferencia(const QString& text) = 0;
  virtual void ShowPercentual(bool shown) = 0;

  // ---- synchronisation tab, window ----
  virtual void SetSyncEnabled(bool enabled) = 0;              // btSincronizar
  virtual void SetProgressMaximum(std::int64_t maximum) = 0;  // ProgressBar
  virtual void SetProgressPosition(std::int64_t position) = 0;
  virtual void SelectTab(int index) = 0;  // PageControl1, from 0
  // Minimises the application (the window goes to the tray).
  virtual void Minimize() = 0;
  // The hint over the tray icon.
  virtual void SetTrayHint(const QString& hint) = 0;
  // Lets the window paint what is pending before a long step.
  virtual void ProcessEvents() = 0;

  // ---- threads ----
  // The program is ending: nothing new starts and nobody is asked anything.
  // From any thread.
  virtual bool Closing() const = 0;
  // Starts `body` on a worker that frees itself; `onTerminate` then runs on
  // the main thread. Throws std::runtime_error when no thread can be started.
  virtual void StartWorker(std::function<void()> body, std::function<void()> onTerminate) = 0;
  // Queues `step` to the main thread without waiting for it; from any thread.
  virtual void Post(std::function<void()> step) = 0;

  // StartWorker, with a thread that cannot start logged and answered false.
  bool TryStartWorker(std::function<void()> body, std::function<void()> onTerminate = {});
};

}  // namespace syncora::app
