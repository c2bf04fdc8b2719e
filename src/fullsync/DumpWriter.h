#pragma once
// The output side of the dump: a thread of its own writes the script and, when
// asked, deflates it at the same time, while the dumping thread goes on reading
// rows. Blocks travel through a small fixed pool, so memory stays the same
// whatever the size of the database; when the disk or the compression is
// slower than the server, the dumping thread simply waits for a free block.

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <cstring>
#include <deque>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

namespace syncora::fullsync {

class ZipStream;

// A growable block of script text. Writers reserve room first and then fill
// it through End()/Advance(), so the hot loops do no bounds checks of their own.
class DumpBuffer {
 public:
  DumpBuffer() = default;
  explicit DumpBuffer(size_t capacity) { Reserve(capacity); }

  const char* Data() const { return data_.get(); }
  size_t Size() const { return size_; }
  size_t Capacity() const { return capacity_; }
  bool Empty() const { return size_ == 0; }
  void Clear() { size_ = 0; }

  // Makes room for `more` bytes after the current end.
  void Reserve(size_t more) {
    if (capacity_ - size_ >= more) return;
    size_t wanted = std::max(size_ + more, capacity_ + capacity_ / 2);
    std::unique_ptr<char[]> grown(new char[wanted]);
    if (size_ > 0) std::memcpy(grown.get(), data_.get(), size_);
    data_ = std::move(grown);
    capacity_ = wanted;
  }
  char* End() { return data_.get() + size_; }
  void Advance(size_t n) { size_ += n; }
  void SetEnd(char* end) { size_ = static_cast<size_t>(end - data_.get()); }

  void Append(std::string_view text) {
    Reserve(text.size());
    std::memcpy(End(), text.data(), text.size());
    size_ += text.size();
  }
  void Append(char c) {
    Reserve(1);
    data_[size_++] = c;
  }

 private:
  std::unique_ptr<char[]> data_;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

class DumpWriter {
 public:
  // Size at which a block is handed over, and number of blocks in flight.
  static constexpr size_t kBlockSize = 1 << 20;
  static constexpr size_t kBlocks = 4;

  // Creates (or truncates) `script`. Throws std::runtime_error when the file
  // cannot be created. `zip`, when given, receives every byte as well.
  DumpWriter(const std::filesystem::path& script, ZipStream* zip);
  // Without Finish(), the writer stops and drops what is still queued.
  ~DumpWriter();
  DumpWriter(const DumpWriter&) = delete;
  DumpWriter& operator=(const DumpWriter&) = delete;

  // The block being filled.
  DumpBuffer& Current() { return current_; }
  // Hands the current block over when it is full enough; throws the writing
  // thread's error, if it had one.
  void SubmitIfFull() {
    if (current_.Size() >= kBlockSize) Submit();
  }
  // Hands the current block over and takes an empty one (waiting for one when
  // all are in flight).
  void Submit();
  // Writes everything, closes the script and ends the compressed stream.
  // Throws the first error of any of these.
  void Finish();

 private:
  void Run();
  void Stop() noexcept;
  void ThrowIfFailed();

  std::filesystem::path path_;
  ZipStream* zip_;
  int fd_ = -1;
  DumpBuffer current_;

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<DumpBuffer> queue_;  // full blocks, oldest first
  std::vector<DumpBuffer> free_;  // empty blocks
  bool closing_ = false;          // no more blocks will come
  bool abort_ = false;            // drop what is queued and stop
  std::exception_ptr error_;      // first failure of the writing thread
  std::thread thread_;
};

}  // namespace syncora::fullsync
