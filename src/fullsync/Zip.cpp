#include "fullsync/Zip.h"

#include <fcntl.h>
#include <unistd.h>
#include <zip.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <stdexcept>
#include <string_view>
#include <vector>

namespace syncora::fullsync {

namespace fs = std::filesystem;

namespace {

std::string SysError(const std::string& what, const fs::path& path, int err) {
  return what + " " + path.string() + ": " + std::strerror(err);
}

void CheckEntryName(const std::string& name) {
  if (name.empty() || name == "." || name == ".." ||
      name.find_first_of("/\\") != std::string::npos || name.find('\0') != std::string::npos) {
    throw std::invalid_argument("zip entry name must be a bare file name: \"" + name + "\"");
  }
}

// An open archive that is discarded unless it was closed: libzip writes the
// archive under a temporary name at zip_close and renames it over the old one
// only when everything was written, so a discard leaves the old file alone.
class Archive {
 public:
  explicit Archive(const fs::path& zip) : path_(zip) {
    int err = 0;
    za_ = zip_open(zip.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    if (!za_) {
      zip_error_t error;
      zip_error_init_with_code(&error, err);
      std::string message = zip_error_strerror(&error);
      zip_error_fini(&error);
      throw std::runtime_error("cannot create the archive " + zip.string() + ": " + message);
    }
  }
  ~Archive() {
    if (za_) zip_discard(za_);
  }
  Archive(const Archive&) = delete;
  Archive& operator=(const Archive&) = delete;

  zip_t* get() const { return za_; }

  // Adds `source` (taken over, also on failure) as the only entry and
  // returns its index.
  zip_uint64_t Add(zip_source_t* source, const std::string& entryName) {
    if (!source) Fail("cannot read the script for");
    zip_int64_t index = zip_file_add(za_, entryName.c_str(), source, ZIP_FL_ENC_GUESS);
    if (index < 0) {
      zip_source_free(source);
      Fail("cannot add the script to");
    }
    return static_cast<zip_uint64_t>(index);
  }

  void Deflate(zip_uint64_t index, int level) {
    if (zip_set_file_compression(za_, index, ZIP_CM_DEFLATE, static_cast<zip_uint32_t>(level)) !=
        0) {
      Fail("cannot set the compression of");
    }
  }

  void Close() {
    if (zip_close(za_) != 0) Fail("cannot write the archive");
    za_ = nullptr;
  }

 private:
  [[noreturn]] void Fail(const std::string& what) {
    throw std::runtime_error(what + " " + path_.string() + ": " + zip_strerror(za_));
  }

  fs::path path_;
  zip_t* za_ = nullptr;
};

// Serves an already deflated stream to libzip, with the sizes and CRC the
// entry needs: libzip then copies the data as it is instead of compressing.
struct DeflatedSource {
  const ZipStream* stream = nullptr;
  int fd = -1;
  zip_error_t error;
};

zip_int64_t ServeDeflated(void* userdata, void* data, zip_uint64_t length, zip_source_cmd_t cmd) {
  auto* src = static_cast<DeflatedSource*>(userdata);
  switch (cmd) {
    case ZIP_SOURCE_OPEN:
      src->fd = ::open(src->stream->TempPath().c_str(), O_RDONLY | O_CLOEXEC);
      if (src->fd < 0) {
        zip_error_set(&src->error, ZIP_ER_OPEN, errno);
        return -1;
      }
      return 0;
    case ZIP_SOURCE_READ: {
      for (;;) {
        ssize_t n = ::read(src->fd, data, length);
        if (n >= 0) return n;
        if (errno != EINTR) break;
      }
      zip_error_set(&src->error, ZIP_ER_READ, errno);
      return -1;
    }
    case ZIP_SOURCE_CLOSE:
      if (src->fd >= 0) ::close(src->fd);
      src->fd = -1;
      return 0;
    case ZIP_SOURCE_STAT: {
      auto* st = static_cast<zip_stat_t*>(data);
      zip_stat_init(st);
      st->valid = ZIP_STAT_SIZE | ZIP_STAT_COMP_SIZE | ZIP_STAT_COMP_METHOD | ZIP_STAT_CRC |
                  ZIP_STAT_MTIME;
      st->size = src->stream->Size();
      st->comp_size = src->stream->CompressedSize();
      st->comp_method = ZIP_CM_DEFLATE;
      st->crc = src->stream->Crc();
      st->mtime = std::time(nullptr);
      return sizeof(zip_stat_t);
    }
    case ZIP_SOURCE_ERROR:
      return zip_error_to_data(&src->error, data, length);
    case ZIP_SOURCE_FREE:
      if (src->fd >= 0) ::close(src->fd);
      zip_error_fini(&src->error);
      delete src;
      return 0;
    case ZIP_SOURCE_SUPPORTS:
      return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE,
                                            ZIP_SOURCE_STAT, ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, -1);
    default:
      zip_error_set(&src->error, ZIP_ER_OPNOTSUPP, 0);
      return -1;
  }
}

}  // namespace

void ZipScript(const fs::path& script, const fs::path& zip, const std::string& entryName,
               int level) {
  CheckEntryName(entryName);
  // libzip would only notice a missing script at zip_close; say it plainly.
  std::error_code ec;
  if (!fs::is_regular_file(script, ec)) {
    throw std::runtime_error("cannot read the script " + script.string() + ": not a file");
  }
  Archive archive(zip);
  zip_uint64_t index = archive.Add(zip_source_file(archive.get(), script.c_str(), 0, -1), entryName);
  archive.Deflate(index, level);
  archive.Close();
}

// ---------------------------------------------------------------------------

struct ZipStream::Deflater {
  z_stream z{};
  std::vector<unsigned char> out = std::vector<unsigned char>(256 * 1024);
};

ZipStream::ZipStream(const fs::path& zip, int level) : z_(std::make_unique<Deflater>()) {
  std::string pattern = zip.string() + ".deflate.XXXXXX";
  fd_ = ::mkostemp(pattern.data(), O_CLOEXEC);
  if (fd_ < 0) throw std::runtime_error(SysError("cannot create a temporary file beside", zip, errno));
  temp_ = pattern;
  // Raw deflate (negative window bits): a zip entry holds no zlib header.
  if (deflateInit2(&z_->z, level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    ::close(fd_);
    ::unlink(temp_.c_str());
    throw std::runtime_error("cannot start the compression");
  }
  crc_ = static_cast<uint32_t>(crc32(0L, Z_NULL, 0));
}

ZipStream::~ZipStream() {
  deflateEnd(&z_->z);
  if (fd_ >= 0) ::close(fd_);
  ::unlink(temp_.c_str());
}

void ZipStream::Put(const unsigned char* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd_, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      failed_ = true;
      throw std::runtime_error(SysError("cannot write", temp_, errno));
    }
    data += n;
    size -= static_cast<size_t>(n);
    compressedSize_ += static_cast<uint64_t>(n);
  }
}

void ZipStream::Drain(int flush) {
  z_stream& z = z_->z;
  for (;;) {
    z.next_out = z_->out.data();
    z.avail_out = static_cast<uInt>(z_->out.size());
    int rc = deflate(&z, flush);
    if (rc == Z_STREAM_ERROR) {
      failed_ = true;
      throw std::runtime_error("compression failed");
    }
    Put(z_->out.data(), z_->out.size() - z.avail_out);
    if (flush == Z_FINISH ? rc == Z_STREAM_END : (z.avail_in == 0 && z.avail_out != 0)) return;
  }
}

void ZipStream::Write(const char* data, size_t size) {
  if (finished_ || failed_) throw std::logic_error("write to a closed compression stream");
  auto* bytes = reinterpret_cast<const Bytef*>(data);
  // zlib counts in uInt: feed very large blocks in slices.
  while (size > 0) {
    uInt slice = static_cast<uInt>(std::min<size_t>(size, 1u << 30));
    crc_ = static_cast<uint32_t>(crc32(crc_, bytes, slice));
    z_->z.next_in = const_cast<Bytef*>(bytes);
    z_->z.avail_in = slice;
    Drain(Z_NO_FLUSH);
    size_ += slice;
    bytes += slice;
    size -= slice;
  }
}

void ZipStream::Finish() {
  if (finished_) return;
  if (failed_) throw std::logic_error("finish of a failed compression stream");
  z_->z.next_in = nullptr;
  z_->z.avail_in = 0;
  Drain(Z_FINISH);
  int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) {
    failed_ = true;
    throw std::runtime_error(SysError("cannot write", temp_, errno));
  }
  finished_ = true;
}

void ZipDeflated(const ZipStream& stream, const fs::path& zip, const std::string& entryName) {
  CheckEntryName(entryName);
  if (!stream.Finished()) throw std::logic_error("the compression stream is not finished");
  Archive archive(zip);
  auto* src = new DeflatedSource{&stream};
  zip_error_init(&src->error);
  zip_source_t* source = zip_source_function(archive.get(), ServeDeflated, src);
  if (!source) {
    zip_error_fini(&src->error);
    delete src;
  }
  // No compression is set on the entry: it keeps the method the source
  // reports, so libzip copies the deflated bytes as they are.
  archive.Add(source, entryName);
  archive.Close();
}

}  // namespace syncora::fullsync
