#include "platform/LogFile.h"

#include <QDir>
#include <QFile>
#include <filesystem>

#include "platform/Files.h"

namespace syncora {
namespace {

// Entries waiting for the disk; beyond this they are dropped rather than held.
constexpr std::size_t kMaxQueued = 10000;
// After a failure (an unwritable folder, a full disk) the file is tried again
// no sooner than this: a broken disk costs one attempt a minute, not one per
// entry.
constexpr int kRetrySeconds = 60;

#ifdef _WIN32
constexpr const char* kLineEnd = "\r\n";
#else
constexpr const char* kLineEnd = "\n";
#endif

QByteArray Line(const QDateTime& when, const QString& text) {
  QString body = text;
  body.replace(QLatin1String("\r\n"), QLatin1String("\n"));
  body.replace(QLatin1Char('\r'), QLatin1Char('\n'));
  // Continuation lines are indented, so every line that starts at the margin
  // starts an entry with its time.
  body.replace(QLatin1Char('\n'), QString::fromLatin1(kLineEnd) + QLatin1Char('\t'));
  return (when.toString(QStringLiteral("dd/MM/yyyy HH:mm:ss")) + QLatin1Char(' ') + body +
          QString::fromLatin1(kLineEnd))
      .toUtf8();
}

}  // namespace

DailyLogFile::DailyLogFile(Options options) : options_(std::move(options)) {
  if (!options_.clock) options_.clock = [] { return QDateTime::currentDateTime(); };
  if (!options_.folder.endsWith(QLatin1Char('/'))) options_.folder += QLatin1Char('/');
  thread_ = std::thread(&DailyLogFile::Run, this);
}

DailyLogFile::~DailyLogFile() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  thread_.join();
  delete file_;
}

QString DailyLogFile::FileName(const QDate& day) {
  return QStringLiteral("Syncora-") + day.toString(QStringLiteral("yyyy-MM-dd")) +
         QStringLiteral(".log");
}

void DailyLogFile::Append(const QString& entry) {
  Entry e{options_.clock(), entry};
  {
    std::lock_guard lock(mutex_);
    if (queue_.size() >= kMaxQueued) return;
    queue_.push_back(std::move(e));
  }
  wake_.notify_one();
}

void DailyLogFile::Flush() {
  std::unique_lock lock(mutex_);
  idle_.wait(lock, [&] { return queue_.empty() && !busy_; });
}

void DailyLogFile::Run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [&] { return stop_ || !queue_.empty(); });
    if (queue_.empty() && stop_) break;
    std::deque<Entry> batch;
    batch.swap(queue_);
    busy_ = true;
    lock.unlock();
    for (const Entry& e : batch) Write(e);
    if (file_) file_->flush();
    lock.lock();
    busy_ = false;
    idle_.notify_all();
  }
  idle_.notify_all();
}

void DailyLogFile::Write(const Entry& entry) {
  const QDate day = entry.when.date();
  if (day != day_ || !file_) {
    if (!OpenDay(day, entry.when)) return;
  }
  if (capped_) return;
  const QByteArray line = Line(entry.when, entry.text);
  if (written_ + line.size() > options_.capBytes) {
    const QByteArray last =
        Line(entry.when, QStringLiteral("Limite do arquivo de log atingido: as próximas entradas "
                                        "deste dia foram descartadas."));
    if (file_->write(last) == last.size()) written_ += last.size();
    capped_ = true;
    return;
  }
  if (file_->write(line) != line.size()) {
    // A full disk or a file gone: close it and try again later.
    file_->close();
    delete file_;
    file_ = nullptr;
    retryAt_ = entry.when.addSecs(kRetrySeconds);
    return;
  }
  written_ += line.size();
}

bool DailyLogFile::OpenDay(const QDate& day, const QDateTime& now) {
  if (day == day_ && retryAt_.isValid() && now < retryAt_) return false;
  const bool newDay = day != day_;
  delete file_;
  file_ = nullptr;
  day_ = day;
  if (newDay) {
    capped_ = false;
    retryAt_ = QDateTime();
  }
  if (!QDir().mkpath(options_.folder)) {
    retryAt_ = now.addSecs(kRetrySeconds);
    return false;
  }
  if (newDay) RemoveOldFiles(day);
  auto* file = new QFile(options_.folder + FileName(day));
  if (!file->open(QIODevice::WriteOnly | QIODevice::Append)) {
    delete file;
    retryAt_ = now.addSecs(kRetrySeconds);
    return false;
  }
  // The log names the services and holds their answers: the owner's alone,
  // like the backups, also when an earlier run left the folder or the file
  // open to others.
  RestrictToOwner(std::filesystem::path(options_.folder.toStdU16String()));
  RestrictToOwner(std::filesystem::path(file->fileName().toStdU16String()));
  file_ = file;
  written_ = file_->size();
  capped_ = written_ >= options_.capBytes;
  retryAt_ = QDateTime();
  return true;
}

void DailyLogFile::RemoveOldFiles(const QDate& today) {
  // Plain string tests rather than a regular expression: this runs on the
  // writer thread, and a regular expression there (its per-thread matching
  // stack) has been seen to keep the program from ending under Wine.
  static const QLatin1String prefix("Syncora-"), suffix(".log");
  const QDate oldestKept = today.addDays(-(options_.keepDays - 1));
  QDir dir(options_.folder);
  for (const QString& f : dir.entryList(QDir::Files)) {
    // Only "Syncora-yyyy-MM-dd.log" is ours; anything else is left alone.
    if (f.size() != prefix.size() + 10 + suffix.size() || !f.startsWith(prefix) ||
        !f.endsWith(suffix))
      continue;
    const QDate d = QDate::fromString(f.mid(prefix.size(), 10), QStringLiteral("yyyy-MM-dd"));
    if (d.isValid() && d < oldestKept) dir.remove(f);
  }
}

}  // namespace syncora
