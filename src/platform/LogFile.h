#pragma once
// The log on disk: every entry of the window's log, with its date and time,
// in one file per day ("Syncora-yyyy-MM-dd.log") in a folder of its own.
//
// Writing is done by a thread of its own: Append only queues the entry, so a
// slow, full or unwritable disk never holds up the job that logged. What
// cannot be written is lost for the file only. The last `keepDays` days are
// kept; a day's file stops at `capBytes`, with a last line saying that the
// day's later entries were dropped.

#include <QDate>
#include <QDateTime>
#include <QString>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

class QFile;

namespace syncora {

class DailyLogFile {
 public:
  struct Options {
    QString folder;  // created when missing
    int keepDays = 30;
    std::int64_t capBytes = 20 * 1024 * 1024;
    // The time of each entry and the day of its file; the local clock when
    // empty (tests give their own).
    std::function<QDateTime()> clock;
  };

  explicit DailyLogFile(Options options);
  ~DailyLogFile();  // writes what is queued, then stops
  DailyLogFile(const DailyLogFile&) = delete;
  DailyLogFile& operator=(const DailyLogFile&) = delete;

  // Queues one entry (line breaks inside it become continuation lines). Never
  // waits for the disk; when too much is queued the entry is dropped.
  void Append(const QString& entry);
  // Waits until every entry queued so far has been written or dropped.
  void Flush();

  static QString FileName(const QDate& day);

 private:
  struct Entry {
    QDateTime when;
    QString text;
  };
  void Run();
  void Write(const Entry& entry);
  bool OpenDay(const QDate& day, const QDateTime& now);
  void RemoveOldFiles(const QDate& today);

  Options options_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::deque<Entry> queue_;
  bool busy_ = false;
  bool stop_ = false;

  // Writer thread only.
  QFile* file_ = nullptr;
  QDate day_;
  std::int64_t written_ = 0;
  bool capped_ = false;
  QDateTime retryAt_;  // after a failure, the next try to open the file

  std::thread thread_;
};

}  // namespace syncora
