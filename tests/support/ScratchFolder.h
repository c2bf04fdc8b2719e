#pragma once
// A test's own temporary folder, removed with everything in it at the end.
// Header-only and Qt Core only: the cross-compiled platform tests use it too.

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QString>
#include <QTemporaryDir>
#include <optional>
#include <stdexcept>
#include <string>

namespace syncora::test {

// Throws (failing the test with the reason) when the folder or a file in it
// cannot be made: a test never goes on in a folder that is not there.
class ScratchFolder {
 public:
  ScratchFolder() {
    if (!dir_.isValid())
      throw std::runtime_error("cannot make a temporary folder: " +
                               dir_.errorString().toStdString());
  }
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;

  QString Path() const { return dir_.path(); }
  // Leaves the folder in place at the end (for a look after a failure).
  void Keep() { dir_.setAutoRemove(false); }
  // The path of `name` (a relative path) inside; nothing is made.
  QString File(const QString& name) const { return dir_.filePath(name); }

  // Makes the folder `name` inside (with its parents); its path.
  QString Folder(const QString& name) const {
    const QString path = File(name);
    if (!QDir().mkpath(path)) throw std::runtime_error("cannot make " + path.toStdString());
    return path;
  }

  // Writes `bytes` to `name` inside, replacing it and making its folder; its
  // path.
  QString Write(const QString& name, const QByteArray& bytes) const {
    const QString path = File(name);
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) || f.write(bytes) != bytes.size())
      throw std::runtime_error("cannot write " + path.toStdString());
    return path;
  }

  // The bytes of `name` inside; nothing when it cannot be read.
  std::optional<QByteArray> Read(const QString& name) const {
    QFile f(File(name));
    if (!f.open(QIODevice::ReadOnly)) return std::nullopt;
    return f.readAll();
  }

 private:
  QTemporaryDir dir_;
};

}  // namespace syncora::test
