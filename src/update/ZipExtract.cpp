#include "update/ZipExtract.h"

#include <sys/stat.h>
#include <zip.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/FileNames.h"
#include "platform/RawFile.h"
#include "update/LiveUpdate.h"

namespace syncora::update {
namespace {

struct ArchiveCloser {
  // Reading only: discarding never writes the archive back.
  void operator()(zip_t* z) const {
    if (z) zip_discard(z);
  }
};
struct EntryCloser {
  void operator()(zip_file_t* f) const {
    if (f) zip_fclose(f);
  }
};

struct Entry {
  zip_uint64_t index = 0;
  QString relative;  // cleaned, '/'-separated, never empty
  bool directory = false;
  bool executable = false;
  zip_uint64_t size = 0;  // as the archive declares it
};

[[noreturn]] void Refuse(const QString& why) {
  throw UpdateError(why.toStdString());
}

// The entry's path inside the target folder, or a refusal.
QString SafeRelativePath(const QString& name) {
  if (name.isEmpty()) Refuse("archive entry without a name");
  if (name.startsWith('/')) Refuse("absolute archive entry: " + name);
  // The archive is for Windows as well: a backslash is a separator there, a
  // ':' a drive or a stream, and CON or NUL a device.
  if (name.contains('\\')) Refuse("archive entry with a backslash: " + name);
  QStringList parts;
  for (const QString& part : name.split('/', Qt::SkipEmptyParts)) {
    if (part == "..") Refuse("archive entry outside the target folder: " + name);
    if (part == ".") continue;
    if (!IsPortableFileName(part.toStdString()))
      Refuse("archive entry that Windows reads otherwise: " + name);
    parts << part;
  }
  if (parts.isEmpty()) Refuse("archive entry without a name: " + name);
  return parts.join('/');
}

std::vector<Entry> CheckedEntries(zip_t* zip, const UnpackLimits& limits) {
  const zip_int64_t count = zip_get_num_entries(zip, 0);
  if (count < 0) Refuse("unreadable archive");
  if (static_cast<zip_uint64_t>(count) > limits.maxEntries)
    throw ReleaseRefused("arquivo com " + std::to_string(count) + " entradas, mais que " +
                         std::to_string(limits.maxEntries));
  zip_uint64_t total = 0;
  std::vector<Entry> entries;
  entries.reserve(static_cast<size_t>(count));
  for (zip_uint64_t i = 0; i < static_cast<zip_uint64_t>(count); ++i) {
    const char* raw = zip_get_name(zip, i, ZIP_FL_ENC_GUESS);
    if (!raw) Refuse("unreadable archive entry");
    const QString name = QString::fromUtf8(raw);
    Entry e;
    e.index = i;
    e.relative = SafeRelativePath(name);
    e.directory = name.endsWith('/');

    zip_uint8_t opsys = 0;
    zip_uint32_t attributes = 0;
    if (zip_file_get_external_attributes(zip, i, 0, &opsys, &attributes) == 0 &&
        opsys == ZIP_OPSYS_UNIX) {
      const mode_t mode = static_cast<mode_t>(attributes >> 16);
      const mode_t type = mode & S_IFMT;
      // A link could point anywhere on the disk; later entries written
      // through it would escape the folder.
      if (type != 0 && type != S_IFREG && type != S_IFDIR)
        Refuse("archive entry is a link or special file: " + name);
      if (type == S_IFDIR) e.directory = true;
      e.executable = (mode & 0111) != 0;
    }
    if (!e.directory) {
      zip_stat_t st;
      zip_stat_init(&st);
      if (zip_stat_index(zip, i, 0, &st) != 0 || !(st.valid & ZIP_STAT_SIZE))
        Refuse("unreadable archive entry: " + name);
      e.size = st.size;
      if (e.size > limits.maxBytes - total)
        throw ReleaseRefused("arquivo descompactado maior que " + std::to_string(limits.maxBytes) +
                             " bytes");
      total += e.size;
    }
    entries.push_back(e);
  }
  return entries;
}

void WriteEntry(zip_t* zip, const Entry& e, const QString& target) {
  std::unique_ptr<zip_file_t, EntryCloser> in(zip_fopen_index(zip, e.index, 0));
  if (!in)
    Refuse("cannot read archive entry " + e.relative + ": " + QString::fromUtf8(zip_strerror(zip)));

  // Replace rather than write through: an existing link must not be followed.
  if (QFileInfo(target).isSymLink() || QFileInfo::exists(target)) {
    if (!QFile::remove(target)) Refuse("cannot replace " + target);
  }
  QFile out(target);
  if (!out.open(QIODevice::WriteOnly | QIODevice::NewOnly)) Refuse("cannot create " + target);

  char buffer[64 * 1024];
  zip_uint64_t written = 0;
  for (;;) {
    const zip_int64_t n = zip_fread(in.get(), buffer, sizeof buffer);
    if (n < 0)
      Refuse("broken archive entry " + e.relative + ": " +
             QString::fromUtf8(zip_file_strerror(in.get())));
    if (n == 0) break;
    // The sizes were checked against the bounds: an entry that holds more
    // than it declares is not unpacked past its declaration.
    written += static_cast<zip_uint64_t>(n);
    if (written > e.size)
      throw ReleaseRefused("entrada " + e.relative.toStdString() + " maior que o declarado");
    if (out.write(buffer, n) != n) Refuse("cannot write " + target);
  }
  if (!out.flush()) Refuse("cannot write " + target);
  out.close();
  if (e.executable) {
    QFile::setPermissions(target, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner |
                                      QFile::ReadGroup | QFile::ExeGroup | QFile::ReadOther |
                                      QFile::ExeOther);
  }
}

}  // namespace

QStringList ExtractArchive(const QString& zipPath, const QString& targetFolder,
                           const UnpackLimits& limits) {
  int error = 0;
  std::unique_ptr<zip_t, ArchiveCloser> zip(
      zip_open(rawfile::LibraryPath(std::filesystem::path(zipPath.toStdU16String())).c_str(),
               ZIP_RDONLY, &error));
  if (!zip) {
    zip_error_t ze;
    zip_error_init_with_code(&ze, error);
    const QString why = QString::fromUtf8(zip_error_strerror(&ze));
    zip_error_fini(&ze);
    Refuse("cannot open archive " + zipPath + ": " + why);
  }

  // All names first: a hostile entry refuses the archive before any write.
  const std::vector<Entry> entries = CheckedEntries(zip.get(), limits);

  const QDir root(targetFolder);
  const QString canonicalRoot = QFileInfo(targetFolder).canonicalFilePath();
  if (canonicalRoot.isEmpty()) Refuse("missing target folder " + targetFolder);
  // A folder already inside the target (left by an earlier run) could be a
  // link to elsewhere; what is written must stay under the target.
  auto inside = [&](const QString& folder) {
    const QString real = QFileInfo(folder).canonicalFilePath();
    return real == canonicalRoot || real.startsWith(canonicalRoot + '/');
  };
  // One level at a time, each checked before the next is made: mkpath would
  // go through such a link and create the rest of the path wherever it leads.
  auto makeFolders = [&](const QString& relative) {
    QString path = root.path();
    for (const QString& part : relative.split('/')) {
      path += '/' + part;
      if (!QFileInfo::exists(path) && !QDir().mkdir(path)) Refuse("cannot create folder " + path);
      if (!QFileInfo(path).isDir()) Refuse("cannot create folder " + path);
      if (!inside(path)) Refuse("archive entry outside the target folder: " + relative);
    }
  };
  QStringList written;
  for (const Entry& e : entries) {
    const QString target = root.filePath(e.relative);
    if (e.directory) {
      makeFolders(e.relative);
      continue;
    }
    const int slash = e.relative.lastIndexOf('/');
    if (slash > 0) makeFolders(e.relative.left(slash));
    WriteEntry(zip.get(), e, target);
    written << e.relative;
  }
  return written;
}

}  // namespace syncora::update
