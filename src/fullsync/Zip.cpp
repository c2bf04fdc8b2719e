#include "fullsync/Zip.h"

#include <zip.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <deque>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <string_view>
#include <thread>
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

// One deflate of a block of the stream. A block is primed with the bytes that
// precede it and ends on a byte boundary (an empty stored block, as a sync
// flush writes), so blocks put one after the other form a single stream; only
// the last block carries the end-of-stream mark.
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

  // Deflates `data` into `out` (grown as needed), returns the bytes written.
  size_t Run(const unsigned char* before, size_t beforeSize, const unsigned char* data, size_t size,
             bool last, std::vector<unsigned char>& out) {
    size_t used = 0;
    if (deflateReset(&z_) != Z_OK) throw std::runtime_error("compression failed");
    if (beforeSize > 0 &&
        deflateSetDictionary(&z_, before, static_cast<uInt>(beforeSize)) != Z_OK) {
      throw std::runtime_error("compression failed");
    }
    z_.next_in = const_cast<Bytef*>(data);
    z_.avail_in = static_cast<uInt>(size);
    const size_t bound = deflateBound(&z_, static_cast<uLong>(size)) + 16;
    if (out.size() < bound) out.resize(bound);
    const int flush = last ? Z_FINISH : Z_SYNC_FLUSH;
    for (;;) {
      z_.next_out = out.data() + used;
      z_.avail_out = static_cast<uInt>(out.size() - used);
      int rc = deflate(&z_, flush);
      if (rc == Z_STREAM_ERROR) throw std::runtime_error("compression failed");
      used = out.size() - z_.avail_out;
      if (last ? rc == Z_STREAM_END : (z_.avail_in == 0 && z_.avail_out != 0)) return used;
      if (z_.avail_out == 0) out.resize(out.size() * 2);
    }
  }

 private:
  z_stream z_{};
};

// Compressors at work at once; each holds one block and its output.
size_t CompressorCount() {
  const unsigned cores = std::thread::hardware_concurrency();
  return std::clamp<size_t>(cores, 2, 4);
}

}  // namespace

// Blocks go round a ring of slots: the caller fills the slot of the next
// block, hands it to the compressors and moves on; the oldest slot is written
// out (in order) when its turn comes to be filled again, or at the end.
struct ZipStream::Engine {
  enum class State { Free, Queued, Done };
  struct Slot {
    std::vector<unsigned char> input;
    std::vector<unsigned char> before;  // the kWindow bytes that precede the block
    std::vector<unsigned char> output;
    size_t outputSize = 0;
    uint32_t crc = 0;
    bool last = false;
    State state = State::Free;
    std::exception_ptr error;
  };

  Engine(int level, size_t compressors) : slots(compressors + 2) {
    for (Slot& slot : slots) slot.input.reserve(kBlockSize);
    // Every compressor's zlib state is made here, so a bad level fails at once.
    std::vector<std::unique_ptr<Piece>> pieces;
    for (size_t i = 0; i < compressors; ++i) pieces.push_back(std::make_unique<Piece>(level));
    for (auto& piece : pieces) {
      workers.emplace_back([this, p = std::shared_ptr<Piece>(std::move(piece))] { Work(*p); });
    }
  }

  ~Engine() {
    {
      std::lock_guard lock(mutex);
      stopping = true;
    }
    changed.notify_all();
    for (std::thread& worker : workers) worker.join();
  }

  void Work(Piece& piece) {
    for (;;) {
      Slot* slot = nullptr;
      {
        std::unique_lock lock(mutex);
        changed.wait(lock, [this] { return stopping || !queue.empty(); });
        if (stopping) return;
        slot = queue.front();
        queue.pop_front();
      }
      try {
        slot->crc = static_cast<uint32_t>(
            crc32(0L, slot->input.data(), static_cast<uInt>(slot->input.size())));
        slot->outputSize = piece.Run(slot->before.data(), slot->before.size(), slot->input.data(),
                                     slot->input.size(), slot->last, slot->output);
      } catch (...) {
        slot->error = std::current_exception();
      }
      {
        std::lock_guard lock(mutex);
        slot->state = State::Done;
      }
      changed.notify_all();
    }
  }

  Slot& Filling() { return slots[filled % slots.size()]; }

  std::vector<Slot> slots;
  uint64_t filled = 0;                 // blocks handed to the compressors
  uint64_t written = 0;                // blocks written out
  std::vector<unsigned char> history;  // the last kWindow bytes handed over

  std::mutex mutex;
  std::condition_variable changed;
  std::deque<Slot*> queue;  // blocks waiting for a compressor, oldest first
  bool stopping = false;
  std::vector<std::thread> workers;
};

ZipStream::ZipStream(const fs::path& zip, int level)
    : engine_(std::make_unique<Engine>(level, CompressorCount())) {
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
  engine_.reset();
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

void ZipStream::WriteOldest() {
  Engine& e = *engine_;
  Engine::Slot& slot = e.slots[e.written % e.slots.size()];
  {
    std::unique_lock lock(e.mutex);
    e.changed.wait(lock, [&] { return slot.state == Engine::State::Done; });
  }
  slot.state = Engine::State::Free;
  ++e.written;
  if (slot.error) {
    failed_ = true;
    std::rethrow_exception(slot.error);
  }
  crc_ =
      static_cast<uint32_t>(crc32_combine(crc_, slot.crc, static_cast<z_off_t>(slot.input.size())));
  Put(slot.output.data(), slot.outputSize);
  slot.input.clear();
}

void ZipStream::Compress(bool last) {
  Engine& e = *engine_;
  Engine::Slot& slot = e.Filling();
  slot.before = e.history;
  slot.last = last;
  // The next block is primed with the end of this one.
  const size_t size = slot.input.size();
  if (size >= kWindow) {
    e.history.assign(slot.input.end() - static_cast<ptrdiff_t>(kWindow), slot.input.end());
  } else {
    e.history.insert(e.history.end(), slot.input.begin(), slot.input.end());
    if (e.history.size() > kWindow) {
      e.history.erase(e.history.begin(), e.history.end() - static_cast<ptrdiff_t>(kWindow));
    }
  }
  {
    std::lock_guard lock(e.mutex);
    slot.state = Engine::State::Queued;
    e.queue.push_back(&slot);
  }
  e.changed.notify_all();
  ++e.filled;
  // The next slot to fill is the oldest in flight once the ring is round.
  if (e.filled - e.written == e.slots.size()) WriteOldest();
}

void ZipStream::Write(const char* data, size_t size) {
  if (finished_ || failed_) throw std::logic_error("write to a closed compression stream");
  Engine& e = *engine_;
  const auto* bytes = reinterpret_cast<const unsigned char*>(data);
  while (size > 0) {
    std::vector<unsigned char>& input = e.Filling().input;
    size_t take = std::min(size, kBlockSize - input.size());
    input.insert(input.end(), bytes, bytes + take);
    size_ += take;
    bytes += take;
    size -= take;
    if (input.size() == kBlockSize) Compress(false);
  }
}

void ZipStream::Finish() {
  if (finished_) return;
  if (failed_) throw std::logic_error("finish of a failed compression stream");
  Compress(true);
  while (engine_->written < engine_->filled) WriteOldest();
  engine_.reset();  // the compressors and their blocks are no longer needed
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
