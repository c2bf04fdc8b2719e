// Files: the application title rule, the executable folder, moving without
// replacing, and giving a file to its owner alone.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <cerrno>
#ifndef _WIN32
#include <sys/stat.h>
#endif

#include "platform/Files.h"
#include "support/Access.h"
#include "support/ScratchFolder.h"
#include "support/Wait.h"

namespace syncora {
namespace {

using test::AccessOf;
using test::OpenToEveryone;
using test::ScratchFolder;
using test::WaitUntil;

// The rule these cases pin down: a trailing ".exe" is dropped in any case, the first character is
// kept as it is and the rest is lowercased, including accented letters. So "ÉXITO.exe" becomes
// "Éxito", "syncORA" becomes "syncora", and "My.Agent.exe" keeps its inner dot as "My.agent".
TEST(Files, ApplicationTitleRule) {
  const struct {
    const char* path;
    const char* title;
  } cases[] = {
      {"C:/Comandex/Syncora.exe", "Syncora"},
      {"/opt/syncora/SYNCORA.EXE", "Syncora"},
      {"/opt/syncora/syncORA", "syncora"},
      {"Syncora", "Syncora"},
      {"/opt/My.Agent.exe", "My.agent"},
      {"/opt/Ágente.exe", "Ágente"},
      {"/opt/ÉXITO.exe", "Éxito"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(TitleFromExecutablePath(QString::fromUtf8(c.path)), QString::fromUtf8(c.title))
        << c.path;
  // The test program's own name is already lowercase, so the title equals the file name.
  EXPECT_EQ(ApplicationTitle(), QStringLiteral("platform_tests"));
}

TEST(Files, ExecutableFolderEndsWithASeparator) {
  const QString folder = ExecutableFolder();
#ifdef _WIN32
  EXPECT_TRUE(folder.endsWith(QLatin1Char('\\')));
  EXPECT_TRUE(QFileInfo::exists(folder + QStringLiteral("platform_tests.exe")));
#else
  EXPECT_TRUE(folder.endsWith(QLatin1Char('/')));
  EXPECT_TRUE(QFileInfo::exists(folder + QStringLiteral("platform_tests")));
#endif
}

// The agent's Log and Backup folders: one kind of separator at the joint,
// whatever the folder ends with (a Windows folder ends in '\').
TEST(Files, SubFolderKeepsTheFoldersSeparator) {
  struct Case {
    const char* folder;
    const char* expected;
  };
  // A trailing backslash is kept and the new part ends with a backslash too; a folder without a
  // trailing separator gets '/' added, so every result ends with a separator.
  const Case cases[] = {{"C:\\Restaurante\\Syncora\\", "C:\\Restaurante\\Syncora\\Log\\"},
                        {"/opt/syncora/", "/opt/syncora/Log/"},
                        {"/opt/syncora", "/opt/syncora/Log/"}};
  for (const Case& c : cases)
    EXPECT_EQ(SubFolder(QString::fromUtf8(c.folder), QStringLiteral("Log")),
              QString::fromUtf8(c.expected));
  // Joined to the real executable folder, the result must not mix '\' and '/' at the joint.
  const QString own = SubFolder(ExecutableFolder(), QStringLiteral("Backup"));
  EXPECT_FALSE(own.contains(QStringLiteral("\\/")) || own.contains(QStringLiteral("/\\")))
      << own.toStdString();
}

class MoveFileTest : public ::testing::Test {
 protected:
  QString Path(const QString& name) const { return dir_.File(name); }
  void Write(const QString& name, const QByteArray& content) const { dir_.Write(name, content); }
  std::optional<QByteArray> Read(const QString& name) const { return dir_.Read(name); }
  ScratchFolder dir_;
};

TEST_F(MoveFileTest, MovesAndNeverReplaces) {
  Write(QStringLiteral("Syncora.exe"), "versão antiga");
  dir_.Folder(QStringLiteral("Backup/20230601"));
  const QString backup = QStringLiteral("Backup/20230601/Syncora.exe");
  ASSERT_TRUE(MoveFileNoReplace(Path(QStringLiteral("Syncora.exe")), Path(backup)));
  EXPECT_EQ(Read(backup), QByteArray("versão antiga"));
  EXPECT_FALSE(QFileInfo::exists(Path(QStringLiteral("Syncora.exe"))));

  // The target exists: nothing moves, nothing is overwritten.
  Write(QStringLiteral("Syncora.exe"), "versão nova");
  // The target exists: the call returns false, and both files keep their own contents.
  EXPECT_FALSE(MoveFileNoReplace(Path(QStringLiteral("Syncora.exe")), Path(backup)));
  EXPECT_EQ(Read(backup), QByteArray("versão antiga"));
  EXPECT_EQ(Read(QStringLiteral("Syncora.exe")), QByteArray("versão nova"));

  // Also when the target is a folder or an empty file.
  dir_.Folder(QStringLiteral("pasta"));
  // Existence alone blocks the move: a folder or an empty file as the target refuses it just as a
  // full file does.
  EXPECT_FALSE(
      MoveFileNoReplace(Path(QStringLiteral("Syncora.exe")), Path(QStringLiteral("pasta"))));
  Write(QStringLiteral("vazio"), "");
  EXPECT_FALSE(
      MoveFileNoReplace(Path(QStringLiteral("Syncora.exe")), Path(QStringLiteral("vazio"))));
  EXPECT_EQ(Read(QStringLiteral("Syncora.exe")), QByteArray("versão nova"));

  // Missing source, missing target folder.
  EXPECT_FALSE(MoveFileNoReplace(Path(QStringLiteral("nada")), Path(QStringLiteral("outro"))));
  // The target's parent folder does not exist; the source stays where it was.
  EXPECT_FALSE(MoveFileNoReplace(Path(QStringLiteral("Syncora.exe")),
                                 Path(QStringLiteral("UpdateTMP/Syncora.exe"))));
  EXPECT_EQ(Read(QStringLiteral("Syncora.exe")), QByteArray("versão nova"));

  // A folder moves too.
  EXPECT_TRUE(MoveFileNoReplace(Path(QStringLiteral("Backup")), Path(QStringLiteral("Backup2"))));
  EXPECT_EQ(Read(QStringLiteral("Backup2/20230601/Syncora.exe")), QByteArray("versão antiga"));
}

#ifndef _WIN32
// The move to another file system must still move the file: the source is gone afterwards, the 300
// KiB content matches, and the owner's execute bit survives.
TEST_F(MoveFileTest, AcrossFileSystemsKeepsContentAndMode) {
  // /dev/shm is a memory file system on Linux: a different device from the
  // temporary folder on most machines.
  QTemporaryDir other(QStringLiteral("/dev/shm/syncora-XXXXXX"));
  struct stat a {
  }, b{};
  // Skips unless /dev/shm gives a usable folder on a device different from the scratch folder's,
  // compared through st_dev.
  if (!other.isValid() || ::stat(QFile::encodeName(dir_.Path()), &a) != 0 ||
      ::stat(QFile::encodeName(other.path()), &b) != 0 || a.st_dev == b.st_dev)
    GTEST_SKIP() << "no second file system at hand";
  const QByteArray content(300 * 1024, 'x');
  Write(QStringLiteral("Syncora.exe"), content);
  ASSERT_TRUE(QFile::setPermissions(Path(QStringLiteral("Syncora.exe")),
                                    QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
  const QString target = other.filePath(QStringLiteral("Syncora.exe"));
  ASSERT_TRUE(MoveFileNoReplace(Path(QStringLiteral("Syncora.exe")), target));
  EXPECT_FALSE(QFileInfo::exists(Path(QStringLiteral("Syncora.exe"))));
  QFile moved(target);
  ASSERT_TRUE(moved.open(QIODevice::ReadOnly));
  EXPECT_EQ(moved.readAll(), content);
  EXPECT_TRUE(QFileInfo(target).isExecutable());

  Write(QStringLiteral("novo"), "novo");
  // Refused across devices too; reopening the target afterwards shows its content was not
  // replaced.
  EXPECT_FALSE(MoveFileNoReplace(Path(QStringLiteral("novo")), target));
  EXPECT_EQ(Read(QStringLiteral("novo")), QByteArray("novo"));
  moved.close();
  moved.open(QIODevice::ReadOnly);
  EXPECT_EQ(moved.readAll(), content);
}
#endif

// Converts through UTF-16, so names such as the CJK one below reach std::filesystem whole.
std::filesystem::path FsPath(const QString& path) {
  return std::filesystem::path(path.toStdU16String());
}

// A folder and a file open to everyone, in a folder open to everyone, become
// the owner's alone, whatever characters the folder's name holds; on Windows
// what is made in the folder afterwards is the owner's alone too (not under
// Wine, which inherits nothing: support/Access.h).
TEST(Files, RestrictToOwnerLeavesFolderAndFileToTheOwnerAlone) {
  const test::OwnerOnlyAccess ownerOnly = test::OwnerOnly();
  ScratchFolder dir;
  ASSERT_TRUE(OpenToEveryone(dir.Path()));
  // ASCII, accented Latin, and CJK and Hangul folder names.
  for (const char* name : {"Backup", "Usuário Sincronização", "同步 データ 백업"}) {
    SCOPED_TRACE(name);
    const QString folder = dir.Folder(QString::fromUtf8(name));
    const QString file = dir.Write(QString::fromUtf8(name) + QStringLiteral("/cliente.sql"), "x");
    ASSERT_TRUE(OpenToEveryone(folder));
    ASSERT_TRUE(OpenToEveryone(file));
    // Each path must start out different from owner-only, otherwise the checks below would pass
    // without RestrictToOwner doing anything.
    ASSERT_NE(AccessOf(folder), ownerOnly.folder);
    ASSERT_NE(AccessOf(file), ownerOnly.file);

    // A second pass shows that restricting a path that is already owner-only succeeds and leaves
    // the same access.
    for (int again = 0; again < 2; ++again) {
      ASSERT_TRUE(RestrictToOwner(FsPath(folder)));
      ASSERT_TRUE(RestrictToOwner(FsPath(file)));
      EXPECT_EQ(AccessOf(folder), ownerOnly.folder);
      EXPECT_EQ(AccessOf(file), ownerOnly.file);
    }
#ifdef _WIN32
    // New entries in the folder must inherit owner-only access: a file inherits the file entry,
    // and a subfolder inherits the object- and container-inherit entry.
    if (!test::UnderWine()) {
      const QString later =
          dir.Write(QString::fromUtf8(name) + QStringLiteral("/cliente.zip"), "z");
      EXPECT_EQ(AccessOf(later), test::kWindowsInheritedFile);
      const QString sub = dir.Folder(QString::fromUtf8(name) + QStringLiteral("/20230601"));
      EXPECT_EQ(AccessOf(sub), "owner user: allow user all OI CI inherited");
    }
#endif
    // Restricting access leaves the file's content unchanged.
    EXPECT_EQ(dir.Read(QString::fromUtf8(name) + QStringLiteral("/cliente.sql")), QByteArray("x"));
  }

  // errno is cleared first, so ENOENT can only come from the failed call on the missing path.
  errno = 0;
  EXPECT_FALSE(RestrictToOwner(FsPath(dir.File(QStringLiteral("não existe")))));
  EXPECT_EQ(errno, ENOENT);
}

}  // namespace
}  // namespace syncora
