// Programs started detached: their current directory and arguments, and
// watching one come up (the mutex it takes), end on its own or be ended.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <chrono>

#include "platform/Instance.h"
#include "platform/StartedProgram.h"
#include "support/ScratchFolder.h"
#include "support/Wait.h"

namespace syncora {
namespace {

using namespace std::chrono_literals;
using test::ScratchFolder;
using test::WaitUntil;

TEST(StartedProgram, RunsDetachedInTheCurrentDirectory) {
  ScratchFolder dir;
  const QString before = QDir::currentPath();
  ASSERT_TRUE(QDir::setCurrent(dir.Path()));
  const QString out = dir.File(QStringLiteral("saida.txt"));
  const bool started = StartProgram(QStringLiteral(SYNCORA_TEST_HELPER),
                                    {QStringLiteral("cwd"), out, QStringLiteral("UPDATE"),
                                     QStringLiteral("com espaço")})
                           .has_value();
  QDir::setCurrent(before);
  ASSERT_TRUE(started);
  QFile f(out);
  ASSERT_TRUE(WaitUntil([&] { return f.size() > 0; }));
  ASSERT_TRUE(WaitUntil([&] {
    f.open(QIODevice::ReadOnly);
    const bool whole = f.readAll().contains('|');
    f.close();
    return whole;
  }));
  f.open(QIODevice::ReadOnly);
  EXPECT_EQ(QString::fromUtf8(f.readAll()),
            QFileInfo(dir.Path()).canonicalFilePath() + QStringLiteral("\nUPDATE|com espaço"));

  EXPECT_FALSE(StartProgram(dir.File(QStringLiteral("nao-existe")), {}));
}

TEST(StartedProgram, IsWatchedUntilItEndsOrIsEnded) {
  ScratchFolder runtime;
  qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime.Path()));
  const QString name =
      QStringLiteral("Syncora.exe started test %1").arg(QCoreApplication::applicationPid());

  // One that would hold its mutex for a minute: seen holding it, then ended.
  std::optional<StartedProgram> holder = StartProgram(
      QStringLiteral(SYNCORA_TEST_HELPER), {QStringLiteral("hold"), name, QStringLiteral("60000")});
  ASSERT_TRUE(holder);
  EXPECT_GT(holder->ProcessId(), 0);
  ASSERT_TRUE(WaitUntil([&] { return InstanceMutexHeld(name); }, 30s));
  EXPECT_TRUE(holder->Running());
  EXPECT_TRUE(holder->Kill(10s));
  EXPECT_FALSE(holder->Running());
  EXPECT_FALSE(InstanceMutexHeld(name));

  // One that ends on its own is seen to end.
  std::optional<StartedProgram> brief = StartProgram(
      QStringLiteral(SYNCORA_TEST_HELPER), {QStringLiteral("hold"), name, QStringLiteral("0")});
  ASSERT_TRUE(brief);
  EXPECT_TRUE(WaitUntil([&] { return !brief->Running(); }, 30s));
  EXPECT_FALSE(InstanceMutexHeld(name));
  qunsetenv("XDG_RUNTIME_DIR");
}

}  // namespace
}  // namespace syncora
