#pragma once
// Shared pieces of the update tests: a fake main window, a fake installation
// (a program file in a temporary folder, never the test binary), update
// archives made with libzip, releases signed with a key made for the test run,
// and the two loopback servers.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <zip.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringList>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "cloud/ReleaseSigning.h"
#include "platform/InstanceMutex.h"
#include "platform/Settings.h"
#include "support/ScopedSetting.h"
#include "support/ScratchFolder.h"
#include "support/TestHttpServer.h"
#include "support/Wait.h"
#include "update/LiveUpdate.h"
#include "update/LiveUpdateHost.h"

// Readable values in failure messages.
inline void PrintTo(const QString& s, std::ostream* os) {
  *os << '"' << s.toStdString() << '"';
}
inline void PrintTo(const QStringList& list, std::ostream* os) {
  *os << '{' << list.join(QStringLiteral(", ")).toStdString() << '}';
}

namespace syncora::update::test {

using syncora::test::HttpReply;
using syncora::test::ScratchFolder;
using syncora::test::TestHttpServer;

// Names parameterised cases after their "name" member.
struct ByName {
  template <class P>
  std::string operator()(const ::testing::TestParamInfo<P>& p) const {
    return p.param.name;
  }
};

// The release key of this test run, which the agent is told to accept
// through SYNCORA_RELEASE_KEYS (read by test builds only), and another one it
// does not know.
inline const syncora::cloud::ReleaseKeyPair& TestReleaseKey() {
  static const syncora::cloud::ReleaseKeyPair key = syncora::cloud::MakeReleaseKeyPair();
  return key;
}
inline const syncora::cloud::ReleaseKeyPair& UnknownReleaseKey() {
  static const syncora::cloud::ReleaseKeyPair key = syncora::cloud::MakeReleaseKeyPair();
  return key;
}

// The signature file of `archive` released as `version`, by `key`.
inline std::string SignRelease(const std::string& version, const std::string& archive,
                               const syncora::cloud::ReleaseKeyPair& key = TestReleaseKey()) {
  return syncora::cloud::ReleaseSignatureFile(version, syncora::cloud::Sha256Hex(archive),
                                              key.secretHex);
}

class FakeHost : public LiveUpdateHost {
 public:
  void AppendLog(const QString& line) override { log << line; }
  QString VersaoReplication() const override { return version; }
  QString UrlApiLiveUpdate() const override { return url; }
  void RequestTermination() override { ++terminations; }

  QStringList log;
  QString version = QStringLiteral("20230601");
  QString url;
  int terminations = 0;
};

inline std::string ReadAll(const QString& path) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return "<missing>";
  return f.readAll().toStdString();
}

inline void WriteFile(const QString& path, const std::string& content,
                      QFile::Permissions perms = {}) {
  QDir().mkpath(QFileInfo(path).absolutePath());
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate)) << path.toStdString();
  f.write(content.data(), static_cast<qint64>(content.size()));
  f.close();
  if (perms) QFile::setPermissions(path, perms);
}

// Names in a folder, recursively, relative and sorted ("a/", "a/b.txt").
inline QStringList Tree(const QString& folder) {
  QStringList out;
  QDir root(folder);
  const auto entries =
      root.entryInfoList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System);
  for (const QFileInfo& info : entries) {
    if (info.isDir() && !info.isSymLink()) {
      out << info.fileName() + '/';
      for (const QString& inner : Tree(info.absoluteFilePath()))
        out << info.fileName() + '/' + inner;
    } else {
      out << info.fileName();
    }
  }
  out.sort();
  return out;
}

// One entry of a test archive.
struct ZipItem {
  std::string name;
  std::string content;
  std::optional<mode_t> unixMode;  // file type and permission bits, when given
};

inline std::string MakeZip(const std::vector<ZipItem>& items) {
  const ScratchFolder dir;
  const QString path = dir.File("a.zip");
  int error = 0;
  zip_t* zip = zip_open(QFile::encodeName(path).constData(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  if (!zip) throw std::runtime_error("zip_open");
  for (const ZipItem& item : items) {
    zip_int64_t index;
    if (!item.name.empty() && item.name.back() == '/') {
      index = zip_dir_add(zip, item.name.c_str(), ZIP_FL_ENC_UTF_8);
    } else {
      zip_source_t* src = zip_source_buffer(zip, item.content.data(), item.content.size(), 0);
      index = zip_file_add(zip, item.name.c_str(), src, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
      if (index < 0) zip_source_free(src);
    }
    if (index < 0) throw std::runtime_error(std::string("zip add: ") + zip_strerror(zip));
    if (item.unixMode)
      zip_file_set_external_attributes(zip, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX,
                                       static_cast<zip_uint32_t>(*item.unixMode) << 16);
  }
  if (zip_close(zip) != 0) throw std::runtime_error("zip_close");
  return ReadAll(path);
}

// The program files of the fake installation. The new one records the
// arguments it was started with next to itself, so a test can see that it ran,
// and then says it came up as the real program does: it holds the mutex named
// after its process id (through flock, which is what that mutex is here) for
// a while, its id written next to it so that the test can end it.
inline std::string NewProgramScript() {
  const QString lock =
      syncora::InstanceLockPath(QStringLiteral("mutex"), StartUpMutexName(4242424242));
  const std::string lockPath =
      lock.toStdString().replace(lock.toStdString().find("4242424242"), 10, "$$");
  return "#!/bin/sh\n# new version\n"
         "printf '%s\\n' \"$@\" > \"$(dirname \"$0\")/started-with.tmp\"\n"
         "mv \"$(dirname \"$0\")/started-with.tmp\" \"$(dirname \"$0\")/started-with\"\n"
         "echo $$ > \"$(dirname \"$0\")/started-pid\"\n"
         "exec flock -n \"" +
         lockPath + "\" sleep 20 </dev/null >/dev/null 2>&1\n";
}
inline const std::string kOldProgram = "#!/bin/sh\n# old version\nexit 0\n";
inline const std::string kNewProgram = NewProgramScript();
inline constexpr mode_t kRegular644 = S_IFREG | 0644;

// A fake installation: <root>/app/Syncora (the running program) and
// <root>/elsewhere (the process's current directory during the test).
class UpdateFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    appDir_ = root_.Folder("app");
    elsewhere_ = root_.Folder("elsewhere");
    WriteFile(App("Syncora"), kOldProgram, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);

    download_.start();
    downloadUrl_.emplace("SYNCORA_DOWNLOAD_URL", download_.url("/Arquivos/Update/syncora/"));
    releaseKeys_.emplace("SYNCORA_RELEASE_KEYS", TestReleaseKey().publicHex);
    syncora::test::TestCerts::TrustTestAuthority();

    // A folder other than the program's: nothing may land here.
    savedCwd_ = QDir::currentPath();
    ASSERT_TRUE(QDir::setCurrent(elsewhere_));

    form_ = std::make_unique<TfrmLiveUpdate>(host_);
    form_->SetProgramPath(App("Syncora"));
  }

  void TearDown() override {
    // A started new program does not outlive its test.
    bool ok = false;
    const long pid = QString::fromStdString(ReadAll(App("started-pid"))).trimmed().toLong(&ok);
    if (ok && pid > 0) ::kill(static_cast<pid_t>(pid), SIGKILL);
    QDir::setCurrent(savedCwd_);
    download_.stop();
    releaseKeys_.reset();
    downloadUrl_.reset();
  }

  QString App(const QString& relative) const { return appDir_ + '/' + relative; }

  // The archive and its signature by the test key.
  void ServeArchive(const std::string& version, const std::string& bytes) {
    ServeSignature(version, SignRelease(version, bytes));
    download_.setHandler("GET", "/Arquivos/Update/syncora/" + version + "/Syncora.zip",
                         HttpReply{200, {{"Content-Type", "application/zip"}}, bytes});
  }
  void ServeSignature(const std::string& version, const std::string& text) {
    download_.setHandler("GET", "/Arquivos/Update/syncora/" + version + "/Syncora.zip.sig",
                         HttpReply{200, {{"Content-Type", "text/plain"}}, text});
  }

  // Waits for the new program to report its start (a guard against a hang,
  // not a measurement).
  std::string WaitForStart() {
    using namespace std::chrono_literals;
    const QString marker = App("started-with");
    syncora::test::WaitUntil([&] { return QFileInfo::exists(marker); }, 30s,
                             {.every = 10ms, .events = syncora::test::Events::Hold});
    return ReadAll(marker);
  }

  // The installation was refused: the old program runs on, untouched, and
  // nothing was moved or started. A refused release leaves exactly one log
  // line, which names the failed check; anything else leaves none.
  void ExpectOldVersionKept(const QString& refusal = {}) {
    EXPECT_EQ(ReadAll(App("Syncora")), kOldProgram);
    EXPECT_FALSE(QFileInfo::exists(App("Backup/20230601/Syncora")));
    EXPECT_EQ(host_.terminations, 0);
    if (refusal.isEmpty()) {
      EXPECT_TRUE(host_.log.isEmpty()) << host_.log.join('\n').toStdString();
    } else {
      ASSERT_EQ(host_.log.size(), 1) << host_.log.join('\n').toStdString();
      EXPECT_TRUE(host_.log.front().contains(QStringLiteral(" | Atualização ")) &&
                  host_.log.front().contains(QStringLiteral(" recusada: ")) &&
                  host_.log.front().contains(refusal))
          << host_.log.front().toStdString();
    }
    EXPECT_TRUE(Tree(elsewhere_).isEmpty());
  }

  ScratchFolder root_;
  QString appDir_, elsewhere_, savedCwd_;
  FakeHost host_;
  TestHttpServer download_{TestHttpServer::Scheme::Http};
  std::unique_ptr<TfrmLiveUpdate> form_;
  // The download folder of this test's service and its release key.
  std::optional<syncora::test::ScopedSetting> downloadUrl_, releaseKeys_;
};

}  // namespace syncora::update::test
