// Cases found by fuzzing the unpacking of update archives: a link already in
// the target folder (left there by anyone) must not let an entry create
// folders where the link points, not even empty ones.
#include <unistd.h>

#include "update/UpdateFixture.h"
#include "update/ZipExtract.h"

namespace syncora::update::test {
namespace {

struct ThroughLink {
  std::string name;
  std::string entry;  // a trailing "/" makes it a folder entry
};
void PrintTo(const ThroughLink& c, std::ostream* os) {
  *os << c.entry;
}

class ZipThroughLinkTest : public ::testing::TestWithParam<ThroughLink> {
 protected:
  void SetUp() override {
    root_.Folder("target");
    root_.Folder("outside");
    // One link to a folder beside the target, one dangling into it.
    ASSERT_EQ(::symlink("../outside", Path("target/lnk").constData()), 0);
    ASSERT_EQ(::symlink("../outside/made", Path("target/dang").constData()), 0);
  }
  QByteArray Path(const char* relative) const { return QFile::encodeName(root_.File(relative)); }

  ScratchFolder root_;
};

TEST_P(ZipThroughLinkTest, RefusedWithNothingMadeOutside) {
  const QString archive = root_.File("update.zip");
  WriteFile(archive,
            MakeZip({{"ok.txt", "ok", std::nullopt}, {GetParam().entry, "evil", std::nullopt}}));

  EXPECT_THROW(ExtractArchive(archive, root_.File("target")), UpdateError);

  EXPECT_EQ(Tree(root_.File("outside")), QStringList());
  EXPECT_FALSE(QFileInfo::exists(root_.File("outside/made")));
  EXPECT_EQ(QFileInfo(root_.File("target/lnk")).symLinkTarget(), root_.File("outside"));
}

INSTANTIATE_TEST_SUITE_P(Entries, ZipThroughLinkTest,
                         ::testing::Values(ThroughLink{"FolderBelowLink", "lnk/dir/"},
                                           ThroughLink{"FolderTwoBelowLink", "lnk/a/b/"},
                                           ThroughLink{"FileTwoBelowLink", "lnk/sub/evil.txt"},
                                           ThroughLink{"FileBelowLink", "lnk/evil.txt"},
                                           ThroughLink{"FileBelowDanglingLink", "dang/x"},
                                           ThroughLink{"FolderBelowDanglingLink", "dang/x/"}),
                         ByName());

// A link that stays inside the target folder is still a way in, as before.
TEST(ZipExtractTest, LinkInsideTheTargetStillLeadsIn) {
  ScratchFolder root;
  root.Folder("target/inner");
  ASSERT_EQ(::symlink("inner", QFile::encodeName(root.File("target/alias")).constData()), 0);
  const QString archive = root.File("update.zip");
  WriteFile(archive, MakeZip({{"alias/sub/x.txt", "x", std::nullopt}}));

  EXPECT_EQ(ExtractArchive(archive, root.File("target")), QStringList{"alias/sub/x.txt"});
  EXPECT_EQ(ReadAll(root.File("target/inner/sub/x.txt")), "x");
}

}  // namespace
}  // namespace syncora::update::test
