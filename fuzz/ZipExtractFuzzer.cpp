// Unpacking of a downloaded update archive into a scratch folder that already
// holds two links pointing out of it (one to a folder beside it, one dangling),
// as a folder left by earlier runs might. Whatever the archive holds, nothing
// is ever written outside the target folder and no link is ever made; an
// archive with a hostile entry (absolute, climbing out with "..", nameless, a
// link or another special file) is refused before anything is written.
//
// An input that starts with "PK" is taken as the archive itself. Any other
// input describes an archive line by line, which libzip then builds, so that
// the fuzzer spends its time on entry names and kinds rather than on checksums:
//   f<name> file        x<name> executable file   d<name> folder
//   l<name> link        p<name> named pipe       b<name> bzip2 file
//   s<name> stored file w<name> file made on DOS  anything else: a file named by the line

#include <sys/stat.h>
#include <zip.h>

#include <QString>
#include <QStringList>
#include <algorithm>
#include <deque>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "FuzzSupport.h"
#include "update/LiveUpdate.h"
#include "update/ZipExtract.h"

namespace fs = std::filesystem;

namespace {

struct Sandbox {
  fs::path run, archive, target, outside;
};

// run/ holds the archive, the target folder and a folder beside it; the
// target starts with the two links.
Sandbox Reset() {
  Sandbox s;
  s.run = syncora::fuzz::ScratchFolder() / "run";
  s.archive = s.run / "archive.zip";
  s.target = s.run / "target";
  s.outside = s.run / "outside";
  fs::remove_all(s.run);
  fs::create_directories(s.target);
  fs::create_directories(s.outside);
  fs::create_directory_symlink("../outside", s.target / "lnk");
  fs::create_symlink("../outside/made", s.target / "dang");
  return s;
}

void BuildArchive(const fs::path& path, std::string_view description) {
  int error = 0;
  zip_t* zip = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  FUZZ_CHECK(zip != nullptr);
  std::deque<std::string> contents;  // the buffers live until zip_close
  size_t start = 0;
  while (start < description.size()) {
    size_t end = description.find('\n', start);
    if (end == std::string_view::npos) end = description.size();
    const std::string line(description.substr(start, end - start));
    start = end + 1;
    if (line.empty()) continue;
    const char kind = line[0];
    const std::string name =
        std::string("fxdlpbsw").find(kind) != std::string::npos ? line.substr(1) : line;
    if (kind == 'd') {
      zip_dir_add(zip, name.c_str(), ZIP_FL_ENC_GUESS);
      continue;
    }
    contents.push_back(kind == 'l' ? std::string("../outside") : line);
    zip_source_t* src = zip_source_buffer(zip, contents.back().data(), contents.back().size(), 0);
    if (!src) continue;
    const zip_int64_t index =
        zip_file_add(zip, name.c_str(), src, ZIP_FL_ENC_GUESS | ZIP_FL_OVERWRITE);
    if (index < 0) {
      zip_source_free(src);
      continue;
    }
    const auto i = static_cast<zip_uint64_t>(index);
    switch (kind) {
      case 'x':
        zip_file_set_external_attributes(zip, i, 0, ZIP_OPSYS_UNIX, (S_IFREG | 0755u) << 16);
        break;
      case 'l':
        zip_file_set_external_attributes(zip, i, 0, ZIP_OPSYS_UNIX, (S_IFLNK | 0777u) << 16);
        break;
      case 'p':
        zip_file_set_external_attributes(zip, i, 0, ZIP_OPSYS_UNIX, (S_IFIFO | 0644u) << 16);
        break;
      case 'b':
        zip_set_file_compression(zip, i, ZIP_CM_BZIP2, 1);
        break;
      case 's':
        zip_set_file_compression(zip, i, ZIP_CM_STORE, 0);
        break;
      case 'w':
        zip_file_set_external_attributes(zip, i, 0, ZIP_OPSYS_DOS, 0x20);
        break;
      default:
        break;
    }
  }
  if (zip_close(zip) != 0) zip_discard(zip);
}

// Whether libzip shows an entry the extraction has to refuse outright.
bool HostileEntry(const fs::path& archive) {
  int error = 0;
  zip_t* zip = zip_open(archive.c_str(), ZIP_RDONLY, &error);
  if (!zip) return false;
  bool hostile = false;
  const zip_int64_t count = zip_get_num_entries(zip, 0);
  for (zip_int64_t i = 0; i < count && !hostile; ++i) {
    const auto index = static_cast<zip_uint64_t>(i);
    const char* raw = zip_get_name(zip, index, ZIP_FL_ENC_GUESS);
    if (!raw) continue;  // unreadable: refused, but not necessarily before writing
    const std::string name(raw);
    bool named = false;
    size_t start = 0;
    while (start <= name.size()) {
      size_t end = name.find('/', start);
      if (end == std::string::npos) end = name.size();
      const std::string part = name.substr(start, end - start);
      if (part == "..") hostile = true;
      if (!part.empty() && part != ".") named = true;
      start = end + 1;
    }
    if (name.empty() || name[0] == '/' || !named) hostile = true;
    zip_uint8_t opsys = 0;
    zip_uint32_t attributes = 0;
    if (zip_file_get_external_attributes(zip, index, 0, &opsys, &attributes) == 0 &&
        opsys == ZIP_OPSYS_UNIX) {
      const mode_t type = static_cast<mode_t>(attributes >> 16) & S_IFMT;
      if (type != 0 && type != S_IFREG && type != S_IFDIR) hostile = true;
    }
  }
  zip_discard(zip);
  return hostile;
}

// Everything in the target, links not followed: files and folders only, but
// for the two links it started with, still pointing where they did.
std::set<fs::path> TargetContents(const Sandbox& s) {
  std::set<fs::path> found;
  for (auto it = fs::recursive_directory_iterator(s.target);
       it != fs::recursive_directory_iterator(); ++it) {
    // Lexically: resolving would follow the links under test.
    const fs::path relative = it->path().lexically_relative(s.target);
    const fs::file_status st = it->symlink_status();
    if (fs::is_symlink(st)) {
      FUZZ_CHECK(relative == "lnk" || relative == "dang");
      FUZZ_CHECK(fs::read_symlink(it->path()) ==
                 (relative == "lnk" ? "../outside" : "../outside/made"));
    } else {
      FUZZ_CHECK(fs::is_regular_file(st) || fs::is_directory(st));
    }
    found.insert(relative);
  }
  return found;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const Sandbox s = Reset();
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  if (input.substr(0, 2) == "PK") {
    syncora::fuzz::WriteFile(s.archive, data, size);
  } else {
    BuildArchive(s.archive, input);
  }
  const bool hostile = HostileEntry(s.archive);
  const auto archiveSize = fs::exists(s.archive) ? fs::file_size(s.archive) : 0;

  QStringList written;
  bool refused = false;
  try {
    written = syncora::update::ExtractArchive(QString::fromStdString(s.archive.string()),
                                              QString::fromStdString(s.target.string()));
  } catch (const syncora::update::UpdateError&) {
    refused = true;
  }

  // Nothing outside the target: beside it only the archive (untouched) and
  // the empty folder the link points to; above it only this run.
  for (const auto& e : fs::directory_iterator(s.run))
    FUZZ_CHECK(e.path() == s.archive || e.path() == s.target || e.path() == s.outside);
  FUZZ_CHECK(fs::is_empty(s.outside));
  for (const auto& e : fs::directory_iterator(syncora::fuzz::ScratchFolder()))
    FUZZ_CHECK(e.path() == s.run);
  FUZZ_CHECK((fs::exists(s.archive) ? fs::file_size(s.archive) : 0) == archiveSize);

  const std::set<fs::path> contents = TargetContents(s);
  if (hostile) {
    FUZZ_CHECK(refused);
    FUZZ_CHECK(contents == (std::set<fs::path>{"lnk", "dang"}));
  }
  if (!refused) {
    for (const QString& relative : written) {
      const fs::path p = s.target / relative.toStdString();
      FUZZ_CHECK(fs::is_regular_file(fs::symlink_status(p)));
      FUZZ_CHECK(contents.count(p.lexically_relative(s.target)) == 1);
    }
  }
  return 0;
}
