/*
 * Each of the three dialog functions, called off the main thread, hands itself over to the main
 * thread through Synchronize and runs again there. On the main thread it first checks for
 * unattended mode, where it only echoes the text and its outcome. It then tries an installed
 * DialogHandler, and only without one runs a real QMessageBox. The handler pointer is atomic, so
 * SetDialogHandler and every reader can use it from any thread without a lock.
 */
#include "platform/Dialogs.h"

#include <QCoreApplication>
#include <QMessageBox>
#include <atomic>

#include "platform/Echo.h"
#include "platform/Files.h"
#include "platform/Settings.h"
#include "platform/Threads.h"

namespace syncora {
namespace {

std::atomic<DialogHandler*> g_handler{nullptr};

QMessageBox::StandardButton RunBox(QMessageBox::Icon icon, const QString& caption,
                                   const QString& text, QMessageBox::StandardButtons buttons,
                                   QMessageBox::StandardButton defaultButton) {
  QMessageBox box(icon, caption, text, buttons);
  box.setTextFormat(Qt::PlainText);  // texts may come from a service or a file
  box.setDefaultButton(defaultButton);
  box.setWindowFlag(Qt::WindowStaysOnTopHint, true);
  // exec returns the clicked button's StandardButton value, hence the cast.
  return static_cast<QMessageBox::StandardButton>(box.exec());
}

bool OffMainThread() {
  // Without a QCoreApplication every caller counts as the main thread, so nothing is handed over.
  return QCoreApplication::instance() && !IsMainThread();
}

}  // namespace

void SetDialogHandler(DialogHandler* handler) {
  g_handler.store(handler);
}

DialogHandler* CurrentDialogHandler() {
  return g_handler.load();
}

void ShowWarning(const QString& text) {
  // A box belongs to the main thread; a worker that asks is handed over.
  if (OffMainThread()) return Synchronize([&] { ShowWarning(text); });
  const QString caption = QString::fromLatin1(kDialogCaption);
  if (AppSettings().Unattended()) {
    EchoFields(QStringLiteral("warning"), {text, QStringLiteral("OK")});
    return;
  }
  if (DialogHandler* h = g_handler.load()) {
    h->Warning(caption, text);
    return;
  }
  RunBox(QMessageBox::Warning, caption, text, QMessageBox::Ok, QMessageBox::Ok);
}

bool AskQuestion(const QString& text) {
  if (OffMainThread()) {
    bool yes = false;
    Synchronize([&] { yes = AskQuestion(text); });
    return yes;
  }
  const QString caption = QString::fromLatin1(kDialogCaption);
  if (AppSettings().Unattended()) {
    // Without a configured answer the question is answered No.
    const bool yes = AppSettings().unattendedAnswer.value_or(false);
    EchoFields(QStringLiteral("question"),
               {text, yes ? QStringLiteral("Yes") : QStringLiteral("No")});
    return yes;
  }
  if (DialogHandler* h = g_handler.load()) return h->Question(caption, text);
  // Yes is the default button; any other result, No included, gives false.
  return RunBox(QMessageBox::Question, caption, text, QMessageBox::Yes | QMessageBox::No,
                QMessageBox::Yes) == QMessageBox::Yes;
}

void ShowErrorReport(const QString& text) {
  if (OffMainThread()) return Synchronize([&] { ShowErrorReport(text); });
  // Unlike the warning and question, the caption is the application title, not kDialogCaption.
  const QString caption = ApplicationTitle();
  if (AppSettings().Unattended()) {
    EchoFields(QStringLiteral("error"), {text, QStringLiteral("OK")});
    return;
  }
  if (DialogHandler* h = g_handler.load()) {
    h->ErrorReport(caption, text);
    return;
  }
  RunBox(QMessageBox::Critical, caption, text, QMessageBox::Ok, QMessageBox::Ok);
}

}  // namespace syncora
