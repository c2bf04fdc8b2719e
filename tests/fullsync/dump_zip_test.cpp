// The archive of the backup, made from a script on disk and from a stream
// deflated while the script was written, checked with the zip tools; and the
// check of a backup name that comes from the network.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include "fullsync/Dump.h"
#include "fullsync/Zip.h"
#include "support/ScratchFolder.h"

namespace syncora::fullsync {
namespace {

namespace fs = std::filesystem;

// Reads in binary mode so archive and script bytes come back exactly, with no newline translation.
std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The unnamed stream is flushed and closed at the end of this statement, so the file is complete
// before the next line uses it; an existing file is truncated.
void WriteAll(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// Runs the command through the shell with stderr merged into the output, so a tool's error text
// shows up in a failed expectation.
std::string Shell(const std::string& command) {
  std::string out;
  if (FILE* pipe = popen((command + " 2>&1").c_str(), "r")) {
    char buffer[4096];
    size_t n = 0;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    // A nonzero exit status appends a marker, so an exact-equality check against a tool's expected
    // output also fails when the tool reported failure.
    if (pclose(pipe) != 0) out += "\n[failed]";
  }
  return out;
}

// Each test gets its own scratch folder, and dir_ holds its path as a std::filesystem path.
class ZipTest : public ::testing::Test {
 protected:
  // Files of the folder besides the ones named.
  size_t FileCount() const {
    // Counts every entry directly in dir_, files and folders alike, without descending into them.
    return static_cast<size_t>(std::distance(fs::directory_iterator(dir_), {}));
  }

  test::ScratchFolder scratch_;
  // Initialized from scratch_, which works only because scratch_ is declared first: members are
  // built in declaration order.
  const fs::path dir_ = scratch_.Path().toStdString();
};

// Both ways to the archive, for contents from empty to larger than the blocks
// the stream is fed in.
enum class Way { FromScript, FromStream };

// The script is written in both ways, so the streamed case also leaves it on disk and the folder
// afterwards holds the same two files either way.
void MakeArchive(Way way, const fs::path& script, const fs::path& zip, const std::string& bytes) {
  WriteAll(script, bytes);
  if (way == Way::FromScript) {
    // The entry is named by the file name alone, so no folder part reaches the archive.
    ZipScript(script, zip, script.filename().string());
    return;
  }
  ZipStream stream(zip);
  // Fed in uneven pieces, as the dump's blocks come.
  for (size_t at = 0; at < bytes.size();) {
    // Piece sizes vary with the offset: at 0 the piece is 1 byte, at 1 it is 1 + 7919 = 7920, and
    // at 7921 it is 1 + 62726399 % 300000 = 26400, always capped by what remains.
    size_t n = std::min<size_t>(bytes.size() - at, 1 + (at * 7919) % 300000);
    stream.Write(bytes.data() + at, n);
    at += n;
  }
  // Finish must come before ZipDeflated; the failure test expects logic_error when it is skipped.
  stream.Finish();
  ZipDeflated(stream, zip, script.filename().string());
}

TEST_F(ZipTest, ArchiveHoldsOneDeflatedEntryNamedWithoutFolder) {
  // Fixed seed, so the 3 MiB of noise is the same on every run; random bytes do not compress.
  std::mt19937 random(7);
  std::string noise(3 << 20, '\0');
  for (char& c : noise) c = static_cast<char>(random());
  std::string text;
  while (text.size() < (5u << 20)) text += "INSERT INTO `t` VALUES (1,'S\xC3\xA3o Paulo\\'');\n";
  const std::pair<const char*, std::string> contents[] = {
      {"empty", ""}, {"one line", "SELECT 1;\n"}, {"text", text}, {"incompressible", noise}};

  for (Way way : {Way::FromScript, Way::FromStream}) {
    for (const auto& [what, bytes] : contents) {
      SCOPED_TRACE(std::string(what) + (way == Way::FromScript ? " from script" : " from stream"));
      // Recreated on each pass because the end of every pass removes it.
      fs::create_directories(dir_ / "Backup");
      const fs::path script = dir_ / "Backup" / "cliente.sql";
      const fs::path zip = dir_ / "Backup" / "cliente.zip";
      // A non-archive already sits at the target, so each case checks that it is replaced rather
      // than opened or appended to.
      WriteAll(zip, "not an archive: replaced");
      MakeArchive(way, script, zip, bytes);

      const std::string quoted = "'" + zip.string() + "'";
      EXPECT_NE(Shell("unzip -t " + quoted).find("No errors detected"), std::string::npos);
      // zipinfo -1 lists only entry names, so this single line means one entry and no folder
      // prefix.
      EXPECT_EQ(Shell("zipinfo -1 " + quoted), "cliente.sql\n");
      // Even the empty and the incompressible contents are expected to be deflated rather than
      // stored.
      EXPECT_NE(Shell("zipinfo -v " + quoted)
                    .find("compression method:                             deflated"),
                std::string::npos);
      // EXPECT_TRUE over == keeps megabytes of content out of the failure message.
      EXPECT_TRUE(Shell("unzip -p " + quoted) == bytes) << "content differs";
      // Nothing else stays in the folder: no temporary file of libzip or ours.
      EXPECT_EQ(static_cast<size_t>(std::distance(fs::directory_iterator(dir_ / "Backup"), {})),
                2u);
      fs::remove_all(dir_ / "Backup");
    }
  }
}

// Reads the archive's only entry with Python's zipfile and, apart, its data as
// one raw deflate stream that must end exactly where the entry ends.
constexpr const char* kPythonCheck = R"PY(
import sys, zipfile, zlib, struct
archive, script = sys.argv[1], open(sys.argv[2], 'rb').read()
with zipfile.ZipFile(archive) as z:
    info, = z.infolist()
    assert z.read(info) == script, 'zipfile content differs'
    raw = open(archive, 'rb').read()
    name, extra = struct.unpack('<HH', raw[info.header_offset + 26:info.header_offset + 30])
    start = info.header_offset + 30 + name + extra
    d = zlib.decompressobj(-15)
    out = d.decompress(raw[start:start + info.compress_size]) + d.flush()
    assert d.eof and not d.unused_data and out == script, 'not one deflate stream'
print('ok')
)PY";

TEST_F(ZipTest, StreamedArchiveIsOneDeflateStreamAtEveryBlockBoundary) {
  // The stream's block size; the sizes below sit on both sides of its multiples.
  const size_t block = ZipStream::kBlockSize;
  // Text that repeats across the blocks, so matches reach over each cut.
  std::string text;
  // Grows until it covers the largest size below; each case takes a prefix of it.
  for (int i = 0; text.size() < 13 * block + 5; ++i) {
    text += "INSERT INTO `t` VALUES (" + std::to_string(i % 977) + ",'S\xC3\xA3o \\'x');\n";
  }
  const std::pair<const char*, size_t> sizes[] = {
      {"empty", 0},
      {"one byte", 1},
      {"one block less a byte", block - 1},
      {"exactly one block", block},
      {"one block and a byte", block + 1},
      {"exactly two blocks", 2 * block},
      {"more blocks than the compressors hold", 13 * block + 5},
  };
  fs::create_directories(dir_ / "Backup");
  const fs::path script = dir_ / "Backup" / "cliente.sql";
  const fs::path zip = dir_ / "Backup" / "cliente.zip";
  WriteAll(dir_ / "check.py", kPythonCheck);
  for (const auto& [what, size] : sizes) {
    // Each size is written once whole and once in uneven pieces, so the archive must not depend on
    // how writes line up with the blocks.
    for (bool pieces : {false, true}) {
      SCOPED_TRACE(std::string(what) + (pieces ? " in pieces" : " in one write"));
      const std::string bytes = text.substr(0, size);
      WriteAll(script, bytes);
      {
        ZipStream stream(zip);
        if (pieces) {
          for (size_t at = 0; at < bytes.size();) {
            size_t n = std::min<size_t>(bytes.size() - at, 1 + (at * 7919) % 300000);
            stream.Write(bytes.data() + at, n);
            at += n;
          }
        } else {
          stream.Write(bytes.data(), bytes.size());
        }
        stream.Finish();
        // Size is expected to count the uncompressed bytes written, the prefix length.
        EXPECT_EQ(stream.Size(), size);
        ZipDeflated(stream, zip, "cliente.sql");
      }
      const std::string quoted = "'" + zip.string() + "'";
      EXPECT_NE(Shell("unzip -t " + quoted).find("No errors detected"), std::string::npos);
      // bsdtar reads the archive independently of unzip.
      EXPECT_TRUE(Shell("bsdtar -xOf " + quoted) == bytes) << "bsdtar: content differs";
      // The script prints ok only when every assert passes; a traceback and the failure marker
      // make the output differ.
      EXPECT_EQ(Shell("python3 '" + (dir_ / "check.py").string() + "' " + quoted + " '" +
                      script.string() + "'"),
                "ok\n");
    }
  }
}

TEST_F(ZipTest, FailureLeavesTheOldArchiveAlone) {
  const fs::path script = dir_ / "cliente.sql";
  const fs::path zip = dir_ / "cliente.zip";
  WriteAll(script, "SELECT 1;\n");
  WriteAll(zip, "archive of an earlier run");

  // A missing script and a missing target folder both throw runtime_error, and the missing folder
  // is not created.
  EXPECT_THROW(ZipScript(dir_ / "missing.sql", zip, "cliente.sql"), std::runtime_error);
  EXPECT_THROW(ZipScript(script, dir_ / "no folder" / "cliente.zip", "cliente.sql"),
               std::runtime_error);
  EXPECT_FALSE(fs::exists(dir_ / "no folder"));
  // Entry names with a folder part, a parent reference or no name at all are refused with
  // invalid_argument.
  for (const char* entry : {"Backup/cliente.sql", "Backup\\cliente.sql", "..", ""}) {
    SCOPED_TRACE(entry);
    EXPECT_THROW(ZipScript(script, zip, entry), std::invalid_argument);
  }

  {
    ZipStream unfinished(zip);
    unfinished.Write("abc", 3);
    EXPECT_THROW(ZipDeflated(unfinished, zip, "cliente.sql"), std::logic_error);
    // Three entries: the script, the old archive and the stream's temporary file.
    EXPECT_EQ(FileCount(), 3u) << "the stream's temporary file lives while the stream does";
  }
  EXPECT_THROW(ZipStream(dir_ / "no folder" / "cliente.zip"), std::runtime_error);

  // After every failure above, the old archive is unchanged and only the script and the archive
  // remain.
  EXPECT_EQ(ReadAll(zip), "archive of an earlier run");
  EXPECT_EQ(FileCount(), 2u) << "temporary files are removed";
}

// Names of exactly 200 characters pass and 201 fail; device names such as CON are refused in any
// case, even with an extension, while CONSOLE and COM10 pass.
TEST(BackupName, RefusesNamesThatLeaveTheFolderOrAreNoFileNames) {
  const std::pair<std::string, bool> cases[] = {
      {"cliente_01", true},
      {"Cliente-Nuvem.2024", true},
      {"São João", true},
      {std::string(200, 'a'), true},
      {std::string(201, 'a'), false},
      {"", false},
      {"   ", false},
      {"..", false},
      {"../cliente", false},
      {"a..b", false},
      {"Backup/cliente", false},
      {"/etc/passwd", false},
      {"..\\..\\Windows", false},
      {"cliente\\x", false},
      {"cliente\n", false},
      {"cli\tente", false},
      {std::string("cli\0ente", 8), false},
      {"cliente\x7F", false},
      // Names Windows reads otherwise: drive, stream, device, dropped end.
      {"C:cliente", false},
      {"cliente:stream", false},
      {"CON", false},
      {"nul", false},
      {"Com1.cliente", false},
      {"LPT9", false},
      {"cliente.", false},
      {"cliente ", false},
      {"cli*ente", false},
      {"CONSOLE", true},
      {"COM10", true},
  };
  for (const auto& [name, safe] : cases) {
    // Quotes around the name make leading and trailing blanks visible in the message.
    EXPECT_EQ(IsSafeBackupName(name), safe) << '"' << name << '"';
  }
  // ScriptBackup refuses an unsafe name with invalid_argument.
  EXPECT_THROW(ScriptBackup("Backup", "../cliente"), std::invalid_argument);
}

}  // namespace
}  // namespace syncora::fullsync
