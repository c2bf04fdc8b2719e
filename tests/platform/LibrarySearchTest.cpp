// Libraries loaded by name (the way a library loads another, or a plugin its
// dependency): a DLL planted in the current folder or in a folder of PATH is
// found there by Windows' standard search, and no longer once the search is
// restricted as the program's first step does. Windows only: the helper
// (a second process, since the restriction holds for the whole process) loads
// a DLL that writes "<its path>.loaded" when it is loaded.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>

#include "support/ScratchFolder.h"

#ifndef SYNCORA_TEST_MARKER_DLL
#error "SYNCORA_TEST_MARKER_DLL must name the marker DLL"
#endif

namespace syncora {
namespace {

using test::ScratchFolder;

TEST(LibrarySearch, PlantedDllsAreNotLoadedByName) {
  ScratchFolder current;
  ScratchFolder onPath;
  struct Case {
    const char* name;
    const ScratchFolder& folder;
    bool restricted;
  } cases[] = {
      {"planted_current", current, false},
      {"planted_current", current, true},
      {"planted_path", onPath, false},
      {"planted_path", onPath, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + (c.restricted ? " restricted" : " standard search"));
    const QString dll = c.folder.File(QString::fromLatin1(c.name) + ".dll");
    const QString marker = dll + ".loaded";
    QFile::remove(dll);
    QFile::remove(marker);
    ASSERT_TRUE(QFile::copy(QStringLiteral(SYNCORA_TEST_MARKER_DLL), dll));

    QProcess helper;
    auto env = QProcessEnvironment::systemEnvironment();
    env.insert("PATH", QDir::toNativeSeparators(onPath.Path()) + ';' + env.value("PATH"));
    helper.setProcessEnvironment(env);
    helper.setWorkingDirectory(current.Path());
    QStringList args = {QStringLiteral("library"), QString::fromLatin1(c.name)};
    if (c.restricted) args << QStringLiteral("restricted");
    helper.start(QStringLiteral(SYNCORA_TEST_HELPER), args);
    ASSERT_TRUE(helper.waitForFinished(60000));
    const std::string answer = helper.readAllStandardOutput().trimmed().toStdString();
    EXPECT_EQ(answer, c.restricted ? "not loaded" : "loaded");
    EXPECT_EQ(QFileInfo::exists(marker), !c.restricted);
  }
}

}  // namespace
}  // namespace syncora
