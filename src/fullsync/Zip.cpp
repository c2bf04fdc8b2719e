#include "fullsync/Zip.h"

#include <zip.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <future>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "platform/RawFile.h"

namespace syncora::fullsync {

namespace fs = std::filesystem;

namespace {

std::string SysError(const std::string& what, const fs::path& path, int err) {
  return what + " " + rawfile::Utf8(path) + ": " + std::strerror(err);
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
    za_ = zip_open(rawfile::LibraryPath(zip).c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    if (!za_) {
      zip_error_t error;
      zip_error_init_with_code(&error, err);
      std::string message = zip_error_strerror(&error);
      zip_error_fini(&error);
      throw std::runtime_error("cannot create the archive " + rawfile::Utf8(zip) + ": " + message);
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
    throw std::runtime_error(what + " " + rawfile::Utf8(path_) + ": " + zip_strerror(za_));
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
      src->fd = rawfile::OpenForReading(src->stream->TempPath());
      if (src->fd < 0) {
        zip_error_set(&src->error, ZIP_ER_OPEN, errno);
        return -1;
      }
      return 0;
    case ZIP_SOURCE_READ: {
      const std::int64_t n = rawfile::ReadSome(src->fd, data, length);
      if (n >= 0) return n;
      zip_error_set(&src->error, ZIP_ER_READ, errno);
      return -1;
    }
    case ZIP_SOURCE_CLOSE:
      if (src->fd >= 0) rawfile::Close(src->fd);
      src->fd = -1;
      return 0;
    case ZIP_SOURCE_STAT: {
      auto* st = static_cast<zip_stat_t*>(data);
      zip_stat_init(st);
      st->valid =
          ZIP_STAT_SIZE | ZIP_STAT_COMP_SIZE | ZIP_STAT_COMP_METHOD | ZIP_STAT_CRC | ZIP_STAT_MTIME;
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
      if (src->fd >= 0) rawfile::Close(src->fd);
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
    throw std::runtime_error("cannot read the script " + rawfile::Utf8(script) + ": not a file");
  }
  Archive archive(zip);
  zip_uint64_t index = archive.Add(
      zip_source_file(archive.get(), rawfile::LibraryPath(script).c_str(), 0, -1), entryName);
  archive.Deflate(index, level);
  archive.Close();
}

// ---------------------------------------------------------------------------

namespace {

// zlib's window: how far back a match may reach.
constexpr size_t kWindow = 32 * 1024;
// Input gathered before it is deflated, in two halves at once.
constexpr size_t kChunk = 1024 * 1024;

// One deflate of a piece of the stream. A piece is primed with the bytes that
// precede it and ends on a byte boundary (an empty stored block, as a sync
// flush writes), so pieces put one after the other form a single stream; only
// the last piece carries the end-of-stream mark.
class Piece {
 public:
  explicit Piece(int level) {
    if (deflateInit2(&z_, level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
      throw std::runtime_error("cannot start the compression");
    }
  }
  ~Piece() { deflateEnd(&z_); }
  Piece(const Piece&) = delete;
  Piece& operator=(const Piece&) = delete;

  void Run(const unsigned char* before, size_t beforeSize, const unsigned char* data, size_t size,
           bool last) {
    used_ = 0;
    if (deflateReset(&z_) != Z_OK) throw std::runtime_error("compression failed");
    if (beforeSize > 0 &&
        deflateSetDictionary(&z_, before, static_cast<uInt>(beforeSize)) != Z_OK) {
      throw std::runtime_error("compression failed");
    }
    z_.next_in = const_cast<Bytef*>(data);
    z_.avail_in = static_cast<uInt>(size);
    if (out_.size() < size / 2 + 4096) out_.resize(size / 2 + 4096);
    const int flush = last ? Z_FINISH : Z_SYNC_FLUSH;
    for (;;) {
      z_.next_out = out_.data() + used_;
      z_.avail_out = static_cast<uInt>(out_.size() - used_);
      int rc = deflate(&z_, flush);
      if (rc == Z_STREAM_ERROR) throw std::runtime_error("compression failed");
      used_ = out_.size() - z_.avail_out;
      if (last ? rc == Z_STREAM_END : (z_.avail_in == 0 && z_.avail_out != 0)) return;
      if (z_.avail_out == 0) out_.resize(out_.size() * 2);
    }
  }

  const unsigned char* Data() const { return out_.data(); }
  size_t Size() const { return used_; }

 private:
  z_stream z_{};
  std::vector<unsigned char> out_;
  size_t used_ = 0;
};

}  // namespace

struct ZipStream::Engine {
  explicit Engine(int level) : first(level), second(level) { pending.reserve(kChunk); }
  Piece first;
  Piece second;
  std::vector<unsigned char> pending;  // input not deflated yet
  std::vector<unsigned char> history;  // the last kWindow bytes deflated
};

ZipStream::ZipStream(const fs::path& zip, int level) : engine_(std::make_unique<Engine>(level)) {
  fs::path pattern = zip;
  pattern += ".deflate.";
  fd_ = rawfile::CreateUnique(pattern);
  if (fd_ < 0) {
    throw std::runtime_error(SysError("cannot create a temporary file beside", zip, errno));
  }
  temp_ = pattern;
  crc_ = static_cast<uint32_t>(crc32(0L, Z_NULL, 0));
}

ZipStream::~ZipStream() {
  if (fd_ >= 0) rawfile::Close(fd_);
  rawfile::Remove(temp_);
}

void ZipStream::Put(const unsigned char* data, size_t size) {
  while (size > 0) {
    const std::int64_t n = rawfile::WriteSome(fd_, data, size);
    if (n < 0) {
      failed_ = true;
      throw std::runtime_error(SysError("cannot write", temp_, errno));
    }
    data += n;
    size -= static_cast<size_t>(n);
    compressedSize_ += static_cast<uint64_t>(n);
  }
}

void ZipStream::Compress(bool last) {
  Engine& e = *engine_;
  const unsigned char* data = e.pending.data();
  const size_t size = e.pending.size();
  try {
    if (size >= 2 * kWindow) {
      const size_t half = size / 2;
      auto second = std::async(std::launch::async, [&] {
        e.second.Run(data + half - kWindow, kWindow, data + half, size - half, last);
      });
      try {
        e.first.Run(e.history.data(), e.history.size(), data, half, false);
      } catch (...) {
        second.wait();
        throw;
      }
      second.get();
      Put(e.first.Data(), e.first.Size());
      Put(e.second.Data(), e.second.Size());
    } else {
      e.first.Run(e.history.data(), e.history.size(), data, size, last);
      Put(e.first.Data(), e.first.Size());
    }
  } catch (...) {
    failed_ = true;
    throw;
  }
  // The next chunk is primed with the end of this one.
  if (size >= kWindow) {
    e.history.assign(data + size - kWindow, data + size);
  } else {
    e.history.insert(e.history.end(), data, data + size);
    if (e.history.size() > kWindow) {
      e.history.erase(e.history.begin(), e.history.end() - static_cast<ptrdiff_t>(kWindow));
    }
  }
  e.pending.clear();
}

void ZipStream::Write(const char* data, size_t size) {
  if (finished_ || failed_) throw std::logic_error("write to a closed compression stream");
  Engine& e = *engine_;
  const auto* bytes = reinterpret_cast<const unsigned char*>(data);
  while (size > 0) {
    size_t take = std::min(size, kChunk - e.pending.size());
    crc_ = static_cast<uint32_t>(crc32(crc_, bytes, static_cast<uInt>(take)));
    e.pending.insert(e.pending.end(), bytes, bytes + take);
    size_ += take;
    bytes += take;
    size -= take;
    if (e.pending.size() == kChunk) Compress(false);
  }
}

void ZipStream::Finish() {
  if (finished_) return;
  if (failed_) throw std::logic_error("finish of a failed compression stream");
  Compress(true);
  int fd = fd_;
  fd_ = -1;
  if (rawfile::Close(fd) != 0) {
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
