#pragma once
// What the agent shows: the window's labels, log, progress bar, tabs, tray
// hint, notices and message boxes. The agent and its jobs never see a widget;
// they reach the window only through this interface, which the main window
// implements (and tests record).
//
// Every member runs on the main thread. A worker hands a change over with
// Runner::Synchronize or Runner::Post, or leaves it in its outcome for its
// termination handler.

#include <QString>
#include <cstdint>

namespace syncora::app {

// The look of a notice: good news or a failure.
enum class Look { Information, Failure };
// The picture of a notice.
enum class Picture { Information = 0, Error = 1 };
// The window's tabs, left to right.
enum class Tab { Replicacao = 0, Sincronizacao = 1, Log = 2 };

class Presentation {
 public:
  virtual ~Presentation() = default;

  // ---- log (memoLog) ----
  // One entry at the end of the log.
  virtual void Log(const QString& line) = 0;
  // One entry at the end of the log, only when "Habilitar Log" (cbLog) is
  // ticked.
  virtual void LogDetail(const QString& line) = 0;
  // The whole text of the log replaced by `text`.
  virtual void ReplaceLog(const QString& text) = 0;

  // ---- notices, questions, error reports ----
  // A notice (caption "Replicação").
  virtual void Notice(Look look, const QString& text, Picture picture) = 0;
  // Only the look of the next notice.
  virtual void SetNoticeLook(Look look) = 0;
  // A modal question (Yes/No, caption "Comandex Replication"); true for Yes.
  // The timers and hand-overs keep running while it is open.
  virtual bool Ask(const QString& question) = 0;
  // The platform's standard report of an error that reached the top.
  virtual void ReportError(const QString& text) = 0;

  // ---- labels ----
  virtual void SetVersao(const QString& text) = 0;      // lbVersao
  virtual void SetConexao(const QString& text) = 0;     // lbConexao
  virtual void SetCliente(const QString& text) = 0;     // lbCliente
  virtual void SetStatus(const QString& text) = 0;      // lbStatus
  virtual void SetPercentual(const QString& text) = 0;  // lbPercentualFile
  virtual void ShowPercentual(bool shown) = 0;
  // The last verdict on the cloud copy (lbConferencia, and the tray hint).
  virtual void SetConferencia(const QString& text) = 0;

  // ---- synchronisation tab, window, tray ----
  virtual void SetSyncEnabled(bool enabled) = 0;              // btSincronizar
  virtual void SetProgressMaximum(std::int64_t maximum) = 0;  // ProgressBar
  virtual void SetProgressPosition(std::int64_t position) = 0;
  virtual void SelectTab(Tab tab) = 0;  // PageControl1
  // Minimises the application (the window goes to the tray).
  virtual void Minimize() = 0;
  // The backlog's part of the hint over the tray icon.
  virtual void SetTrayHint(const QString& hint) = 0;
  // Lets the window paint what is pending before a long step.
  virtual void ProcessEvents() = 0;
  // The program is ending: from now on the window may really close.
  virtual void ProgramEnding() = 0;
};

}  // namespace syncora::app
