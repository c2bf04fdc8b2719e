#pragma once
// The status surfaces of the main window. Each change made through these
// members is also echoed in unattended mode (see Echo.h) under the widget's
// object name.

#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStringList>
#include <QTabWidget>
#include <deque>
#include <functional>

namespace syncora {

class StatusLabel : public QLabel {
  Q_OBJECT

 public:
  explicit StatusLabel(QWidget* parent = nullptr);
  StatusLabel(const QString& name, const QString& caption, QWidget* parent = nullptr);

  // Sets the text and echoes "<objectName>\t<text>".
  void SetCaption(const QString& caption);
  QString Caption() const { return text(); }
  // Visibility inside its window (also while the window itself is hidden).
  void SetShown(bool shown);
  bool Shown() const { return !isHidden(); }
};

// The log: read-only, no border, a vertical scroll bar. Entries are added at
// the end, one per line (an entry with line breaks makes several lines),
// unless the whole content is replaced. It keeps the latest kMaxEntries
// entries, each cut at kMaxEntryChars: a service answering a long error page
// every few seconds for a weekend must not grow the agent without end.
class LogMemo : public QPlainTextEdit {
  Q_OBJECT

 public:
  static constexpr int kMaxEntries = 2000;
  static constexpr int kMaxEntryChars = 64 * 1024;

  explicit LogMemo(QWidget* parent = nullptr);

  // One entry at the end; the oldest goes when there are too many. Echoes
  // "memoLog\t<line>" (the whole line).
  void Append(const QString& line);
  // Every entry (and every replacement) is also handed to the sink, if any:
  // the log on disk.
  void SetSink(std::function<void(const QString&)> sink) { sink_ = std::move(sink); }
  // The whole content. Echoes "memoLog=\t<text>".
  void Replace(const QString& text);
  QString Text() const;
  QStringList Lines() const;

 private:
  void DropOldest();

  // Lines (document blocks) of each entry kept, oldest first. An empty log
  // and a log of one empty entry look alike in the document.
  std::deque<int> entryBlocks_;
  std::function<void(const QString&)> sink_;
};

class SyncButton : public QPushButton {
  Q_OBJECT

 public:
  explicit SyncButton(QWidget* parent = nullptr);
  explicit SyncButton(const QString& caption, QWidget* parent = nullptr);

  // Echoes "<objectName>\tenabled" or "\tdisabled" (btSincronizar by default).
  void SetEnabledEcho(bool enabled);
};

class PageControl : public QTabWidget {
  Q_OBJECT

 public:
  explicit PageControl(QWidget* parent = nullptr);

  // Selects a tab by its index from 0. Echoes "PageControl1\t<index>".
  void SelectTab(int index);
};

}  // namespace syncora
