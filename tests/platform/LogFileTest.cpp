// The log on disk: the day's file, midnight, the days kept, the cap, and a
// folder that cannot be written, all on a clock the test moves.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <memory>
#include <mutex>

#include "platform/LogFile.h"
#include "support/Access.h"
#include "support/ScratchFolder.h"

namespace syncora {
namespace {

class LogFileTest : public ::testing::Test {
 protected:
  std::unique_ptr<DailyLogFile> Open(std::int64_t cap = 20 * 1024 * 1024,
                                     const QString& folder = {}) {
    DailyLogFile::Options o;
    o.folder = folder.isEmpty() ? Folder() : folder;
    o.capBytes = cap;
    o.clock = [this] {
      std::lock_guard lock(m_);
      return now_;
    };
    return std::make_unique<DailyLogFile>(o);
  }
  void SetNow(const QDateTime& t) {
    std::lock_guard lock(m_);
    now_ = t;
  }
  QString Folder() const { return dir_.File("Log") + "/"; }
  // The day's file; on Windows its lines end with CR LF, read here as LF.
  QByteArray Day(const QDate& d) const {
    QByteArray text = dir_.Read("Log/" + DailyLogFile::FileName(d)).value_or(QByteArray());
#ifdef _WIN32
    text.replace("\r\n", "\n");
#endif
    return text;
  }

  test::ScratchFolder dir_;
  std::mutex m_;
  QDateTime now_{QDate(2026, 12, 13), QTime(23, 59, 58)};
};

TEST_F(LogFileTest, EntriesReachTheDaysFileAndMidnightStartsTheNext) {
  const QDate day(2026, 12, 13);
  auto log = Open();
  log->Append("Server (API): https://api/v1/");
  log->Append("{\"status\":500,\r\n\"msg\":\"erro\"}");
  SetNow(QDateTime(day.addDays(1), QTime(0, 0, 1)));
  log->Append("depois da meia-noite");
  log->Flush();

  EXPECT_EQ(DailyLogFile::FileName(day), "Syncora-2026-12-13.log");
  EXPECT_EQ(Day(day),
            "13/12/2026 23:59:58 Server (API): https://api/v1/\n"
            "13/12/2026 23:59:58 {\"status\":500,\n\t\"msg\":\"erro\"}\n");
  EXPECT_EQ(Day(day.addDays(1)), "14/12/2026 00:00:01 depois da meia-noite\n");

  // A new start appends to the day's file.
  log.reset();
  log = Open();
  log->Append("outra vez");
  log->Flush();
  EXPECT_TRUE(Day(day.addDays(1)).endsWith("00:00:01 outra vez\n"));
}

// The log is the owner's alone, as the backups are, also when an earlier run
// left the folder and the day's file open to others.
TEST_F(LogFileTest, FolderAndFileAreTheOwnersAlone) {
  const QDate day(2026, 12, 13);
  const QString file = dir_.Write("Log/" + DailyLogFile::FileName(day), "antes\n");
  ASSERT_TRUE(test::OpenToEveryone(Folder()));
  ASSERT_TRUE(test::OpenToEveryone(file));
  auto log = Open();
  log->Append("agora");
  log->Flush();
  EXPECT_EQ(test::AccessOf(dir_.File("Log")), test::OwnerOnly().folder);
  EXPECT_EQ(test::AccessOf(file), test::OwnerOnly().file);
  EXPECT_TRUE(Day(day).endsWith("agora\n"));
}

TEST_F(LogFileTest, KeepsTheLastThirtyDays) {
  const QDate today(2026, 12, 13);
  for (int back : {1, 29, 30, 31, 400})
    dir_.Write("Log/" + DailyLogFile::FileName(today.addDays(-back)), {});
  for (const char* other : {"notas.txt", "Syncora-2020-13-45.log"})
    dir_.Write(QStringLiteral("Log/") + other, {});
  SetNow(QDateTime(today, QTime(8, 0)));
  auto log = Open();
  log->Append("início");
  log->Flush();
  QStringList left = QDir(Folder()).entryList(QDir::Files, QDir::Name);
  EXPECT_EQ(left, (QStringList{"Syncora-2020-13-45.log", "Syncora-2026-11-14.log",
                               "Syncora-2026-12-12.log", "Syncora-2026-12-13.log", "notas.txt"}));
}

TEST_F(LogFileTest, CapHoldsWithALastLineSayingEntriesWereDropped) {
  const QDate day(2026, 12, 13);
  SetNow(QDateTime(day, QTime(10, 0)));
  auto log = Open(1000);
  for (int i = 0; i < 100; ++i) log->Append(QString(40, QChar('a' + i % 26)));
  log->Flush();
  const QByteArray content = Day(day);
  const QList<QByteArray> lines = content.split('\n');
  EXPECT_LE(content.size(), 1000 + 200);
  EXPECT_TRUE(lines[lines.size() - 2].contains("Limite do arquivo de log atingido"));
  EXPECT_EQ(content.count("Limite do arquivo de log atingido"), 1);
  // The next day starts afresh.
  SetNow(QDateTime(day.addDays(1), QTime(0, 0)));
  log->Append("novo dia");
  log->Flush();
  EXPECT_EQ(Day(day.addDays(1)), "14/12/2026 00:00:00 novo dia\n");
}

// A file where the folder should be: appending neither blocks nor throws, and
// once the folder can be made (tried again a minute later) entries come back.
TEST_F(LogFileTest, UnwritableFolderCostsOnlyTheFile) {
  dir_.Write("Log", {});  // a file where the folder belongs
  const QDate day(2026, 12, 13);
  SetNow(QDateTime(day, QTime(10, 0)));
  auto log = Open();
  for (int i = 0; i < 20000; ++i) log->Append("perdida");
  log->Flush();
  ASSERT_TRUE(QFile::remove(dir_.File("Log")));
  log->Append("ainda dentro do minuto");
  SetNow(QDateTime(day, QTime(10, 1, 1)));
  log->Append("de volta");
  log->Flush();
  EXPECT_EQ(Day(day), "13/12/2026 10:01:01 de volta\n");
}

}  // namespace
}  // namespace syncora
