// Instance control across processes: the instance mutex (held, refused, freed
// by the death of its holder, never failing the start when it cannot be made)
// and the marker window of an updated instance.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <memory>

#include "TestUtil.h"
#include "platform/Instance.h"
#include "support/ScratchFolder.h"

namespace syncora {
namespace {

using test::ScopedEnv;
using test::ScratchFolder;

const QString kMutex = QStringLiteral("Syncora.exe");
const QString kMarker = QStringLiteral("Syncora - Atualizado");

// A second process (the helper program) that speaks one line and then lives
// until its input ends or it is killed.
class Helper {
 public:
  explicit Helper(const QStringList& args) {
    process_.start(QStringLiteral(SYNCORA_TEST_HELPER), args);
    process_.waitForStarted();
  }
  ~Helper() {
    if (process_.state() != QProcess::NotRunning) End();
  }

  QString Line() {
    while (!process_.canReadLine())
      if (!process_.waitForReadyRead(20000)) return QStringLiteral("(no answer)");
    return QString::fromUtf8(process_.readLine()).trimmed();
  }
  void End() {
    process_.closeWriteChannel();
    process_.waitForFinished(20000);
  }
  // Dies without releasing anything, as a crashed instance.
  void Kill() {
    process_.kill();
    process_.waitForFinished(20000);
  }

 private:
  QProcess process_;
};

QString Ask(const QStringList& args) {
  Helper helper(args);
  return helper.Line();
}

class InstanceTest : public ::testing::Test {
 protected:
  ScratchFolder runtime_;
  // Every test has lock files of its own; helpers inherit the variable.
  ScopedEnv env_{"XDG_RUNTIME_DIR", runtime_.Path().toStdString()};
};

TEST_F(InstanceTest, MutexIsRefusedWhileALiveProcessHoldsIt) {
  auto first = std::make_unique<Helper>(QStringList{QStringLiteral("mutex"), kMutex});
  ASSERT_EQ(first->Line(), QStringLiteral("held"));
  EXPECT_TRUE(InstanceMutexHeld(kMutex));
  EXPECT_EQ(Ask({QStringLiteral("mutex"), kMutex}), QStringLiteral("refused"));
  EXPECT_FALSE(AcquireInstanceMutex(kMutex));
  // Other names are other mutexes.
  EXPECT_EQ(Ask({QStringLiteral("mutex"), QStringLiteral("Outro.exe")}), QStringLiteral("held"));

  // The holder dies without releasing: the next start takes the mutex.
  first->Kill();
  EXPECT_FALSE(InstanceMutexHeld(kMutex));
  Helper second({QStringLiteral("mutex"), kMutex});
  EXPECT_EQ(second.Line(), QStringLiteral("held"));
  second.End();

  // Held by this process from now on, until it ends; asking again is no
  // refusal (as with the owner of a Windows mutex).
  EXPECT_TRUE(AcquireInstanceMutex(kMutex));
  EXPECT_TRUE(AcquireInstanceMutex(kMutex));
  EXPECT_EQ(Ask({QStringLiteral("mutex"), kMutex}), QStringLiteral("refused"));
}

// The lock files are the stand-in for the kernel objects of Windows.
#ifndef _WIN32
TEST_F(InstanceTest, StartGoesOnWhenTheMutexCannotBeMade) {
  // Something else sits where the lock file belongs: a link (perhaps planted to
  // make the agent write elsewhere), a folder. Neither stops the start, and
  // the link's target is not touched.
  const QString path = InstanceLockPath(QStringLiteral("mutex"), kMutex);
  const QString target = runtime_.File(QStringLiteral("alvo"));
  struct {
    const char* name;
    std::function<void()> plant;
  } cases[] = {
      {"dangling link", [&] { QFile::link(target, path); }},
      {"link to a file",
       [&] {
         runtime_.Write(QStringLiteral("alvo"), "conteúdo");
         QFile::link(target, path);
       }},
      {"folder", [&] { QDir().mkpath(path); }},
  };
  for (const auto& c : cases) {
    QFile::remove(path);
    QDir(path).removeRecursively();
    QFile::remove(target);
    c.plant();
    EXPECT_TRUE(AcquireInstanceMutex(kMutex)) << c.name;
    // Not held: another process could take it.
    EXPECT_NE(Ask({QStringLiteral("mutex"), kMutex}), QStringLiteral("refused")) << c.name;
    QFile f(target);
    if (f.open(QIODevice::ReadOnly)) {
      EXPECT_EQ(f.readAll(), QByteArray("conteúdo")) << c.name;
    }
    EXPECT_TRUE(QFileInfo(path).isSymLink() || QFileInfo(path).isDir()) << c.name;
  }
}

TEST_F(InstanceTest, LockFilesStayInTheirFolder) {
  for (const QString& name : {kMutex, kMarker, QStringLiteral("../../etc/x"), QStringLiteral("a/b"),
                              QStringLiteral("ção")}) {
    const QFileInfo lock(InstanceLockPath(QStringLiteral("window"), name));
    EXPECT_EQ(lock.absolutePath(), QFileInfo(runtime_.Path()).absoluteFilePath())
        << name.toStdString();
  }
  EXPECT_NE(InstanceLockPath(QStringLiteral("window"), QStringLiteral("a/b")),
            InstanceLockPath(QStringLiteral("window"), QStringLiteral("a%2Fb")));
  ScopedEnv noRuntime("XDG_RUNTIME_DIR", std::nullopt);
  EXPECT_TRUE(InstanceLockPath(QStringLiteral("mutex"), kMutex)
                  .startsWith(QStringLiteral("/tmp/syncora-%1-").arg(::getuid())));
}
#endif

TEST_F(InstanceTest, MarkerWindowOfAnotherProcessIsFoundWhileItLives) {
  EXPECT_FALSE(TopLevelWindowExists(kMarker));
  Helper updated({QStringLiteral("marker"), kMarker});
  ASSERT_EQ(updated.Line(), QStringLiteral("ready"));
  EXPECT_TRUE(TopLevelWindowExists(kMarker));
  EXPECT_EQ(Ask({QStringLiteral("exists"), kMarker}), QStringLiteral("yes"));
  // Only the exact caption: an updated instance looking for the suffix twice
  // finds nothing.
  EXPECT_FALSE(TopLevelWindowExists(kMarker + QStringLiteral(" - Atualizado")));
  EXPECT_FALSE(TopLevelWindowExists(QStringLiteral("Syncora")));
  updated.Kill();
  EXPECT_FALSE(TopLevelWindowExists(kMarker));
  EXPECT_EQ(Ask({QStringLiteral("exists"), kMarker}), QStringLiteral("no"));
}

TEST_F(InstanceTest, MarkerWindowOfThisProcessIsFoundWhileItExists) {
  auto marker = std::make_unique<MarkerWindow>(kMarker);
  EXPECT_FALSE(marker->isVisible());
  EXPECT_EQ(marker->windowTitle(), kMarker);
  EXPECT_TRUE(TopLevelWindowExists(kMarker));
  EXPECT_EQ(Ask({QStringLiteral("exists"), kMarker}), QStringLiteral("yes"));
  marker.reset();
  EXPECT_FALSE(TopLevelWindowExists(kMarker));
  EXPECT_EQ(Ask({QStringLiteral("exists"), kMarker}), QStringLiteral("no"));
}

}  // namespace
}  // namespace syncora
