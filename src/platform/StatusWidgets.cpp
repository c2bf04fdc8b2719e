#include "platform/StatusWidgets.h"

#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>

#include "platform/Echo.h"

namespace syncora {
namespace {

// The document keeps lines apart by paragraph; CR LF and a lone CR become one
// line break, as the log shows them.
QString NormalisedBreaks(QString text) {
  text.replace(QLatin1String("\r\n"), QLatin1String("\n"));
  text.replace(QLatin1Char('\r'), QLatin1Char('\n'));
  return text;
}

}  // namespace

// Captions often come from a service (its message, its answer): they are
// shown as they are, never read as markup.
StatusLabel::StatusLabel(QWidget* parent) : QLabel(parent) {
  setTextFormat(Qt::PlainText);
}

StatusLabel::StatusLabel(const QString& name, const QString& caption, QWidget* parent)
    : QLabel(caption, parent) {
  setTextFormat(Qt::PlainText);
  setObjectName(name);
}

void StatusLabel::SetCaption(const QString& caption) {
  setText(caption);
  EchoSurface(objectName(), caption);
}

void StatusLabel::SetShown(bool shown) {
  setVisible(shown);
}

LogMemo::LogMemo(QWidget* parent) : QPlainTextEdit(parent) {
  setObjectName(QStringLiteral("memoLog"));
  setReadOnly(true);
  setFrameShape(QFrame::NoFrame);
  setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setUndoRedoEnabled(false);  // an undo stack would double the log's memory
}

void LogMemo::Append(const QString& line) {
  QScrollBar* bar = verticalScrollBar();
  const bool following = bar->value() == bar->maximum();
  QString entry =
      NormalisedBreaks(line.size() > kMaxEntryChars ? line.left(kMaxEntryChars) + "..." : line);
  QTextCursor cursor(document());
  cursor.movePosition(QTextCursor::End);
  // An empty log has one empty paragraph: the first entry goes into it, every
  // later one into a paragraph of its own (also an empty entry).
  if (!entryBlocks_.empty()) cursor.insertBlock();
  cursor.insertText(entry);
  entryBlocks_.push_back(static_cast<int>(entry.count(QLatin1Char('\n'))) + 1);
  while (static_cast<int>(entryBlocks_.size()) > kMaxEntries) DropOldest();
  if (following) bar->setValue(bar->maximum());
  if (sink_) sink_(entry);
  EchoSurface(objectName(), line);
}

void LogMemo::DropOldest() {
  QTextCursor cursor(document());
  cursor.movePosition(QTextCursor::Start);
  // The entry's lines and the break after them.
  cursor.movePosition(QTextCursor::NextBlock, QTextCursor::KeepAnchor, entryBlocks_.front());
  cursor.removeSelectedText();
  entryBlocks_.pop_front();
}

void LogMemo::Replace(const QString& text) {
  const QString content = NormalisedBreaks(text);
  setPlainText(content);
  entryBlocks_.clear();
  if (!text.isEmpty())
    entryBlocks_.push_back(static_cast<int>(content.count(QLatin1Char('\n'))) + 1);
  if (sink_) sink_(content);
  EchoSurface(objectName() + QLatin1Char('='), text);
}

QString LogMemo::Text() const {
  return toPlainText();
}

QStringList LogMemo::Lines() const {
  QStringList lines;
  if (entryBlocks_.empty()) return lines;
  for (QTextBlock b = document()->begin(); b.isValid(); b = b.next()) lines << b.text();
  return lines;
}

SyncButton::SyncButton(QWidget* parent) : QPushButton(parent) {
  setObjectName(QStringLiteral("btSincronizar"));
}

SyncButton::SyncButton(const QString& caption, QWidget* parent) : QPushButton(caption, parent) {
  setObjectName(QStringLiteral("btSincronizar"));
}

void SyncButton::SetEnabledEcho(bool enabled) {
  setEnabled(enabled);
  EchoSurface(objectName(), enabled ? QStringLiteral("enabled") : QStringLiteral("disabled"));
}

PageControl::PageControl(QWidget* parent) : QTabWidget(parent) {
  setObjectName(QStringLiteral("PageControl1"));
}

void PageControl::SelectTab(int index) {
  setCurrentIndex(index);
  EchoSurface(objectName(), QString::number(index));
}

}  // namespace syncora
