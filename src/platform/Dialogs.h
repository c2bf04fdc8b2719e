#pragma once
// Modal message boxes of the agent.
//
// Every box is modal and runs a nested event loop on the main thread: while it
// is open, the ticks of other timers and the hand-overs of worker threads
// (Synchronize) keep being served. The timer whose handler opened the box does
// not tick again until the handler returns.
//
// With nobody at the screen (AppSettings().Unattended()) no box is shown:
// warnings and error reports are echoed as dismissed, and a question gets
// AppSettings().unattendedAnswer, echoed with the answer.

#include <QString>

namespace syncora {

// The caption of the warning and question boxes.
inline constexpr const char* kDialogCaption = "Comandex Replication";

// Replaces the real boxes, for tests. Called on the main thread with the
// caption the real box would carry.
class DialogHandler {
 public:
  virtual ~DialogHandler() = default;
  virtual void Warning(const QString& caption, const QString& text) = 0;
  // True for Yes.
  virtual bool Question(const QString& caption, const QString& text) = 0;
  virtual void ErrorReport(const QString& caption, const QString& text) = 0;
};

// nullptr restores the real boxes. The handler is not owned.
void SetDialogHandler(DialogHandler* handler);
DialogHandler* CurrentDialogHandler();

// OK button, warning icon, on top of all windows.
void ShowWarning(const QString& text);
// Yes and No buttons, question icon, on top of all windows. Yes = true.
bool AskQuestion(const QString& text);
// The platform's standard report of an error that reached the top: the error
// text in a modal box whose caption is the application title.
void ShowErrorReport(const QString& text);

}  // namespace syncora
