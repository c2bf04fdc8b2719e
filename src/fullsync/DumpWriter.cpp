/*
 * Writes the dump's script on a thread of its own. The constructor opens the file for the owner
 * only, fills the free pool and starts Run. Submit trades the full current block for a free one
 * under the mutex; Run writes queued blocks oldest first to the file and the zip stream, then
 * returns them to the pool. Run's first error is kept in error_ and rethrown by the next Submit or
 * by Finish. Finish must come last; without it the destructor aborts and queued blocks are
 * dropped.
 */
#include "fullsync/DumpWriter.h"

#include <cerrno>
#include <stdexcept>
#include <string>

#include "fullsync/Zip.h"
#include "platform/Files.h"
#include "platform/RawFile.h"

namespace syncora::fullsync {

namespace {

std::runtime_error WriteError(const std::filesystem::path& path, int err) {
  return std::runtime_error("cannot write the script " + rawfile::Utf8(path) + ": " +
                            std::strerror(err));
}

}  // namespace

DumpWriter::DumpWriter(const std::filesystem::path& script, ZipStream* zip)
    : path_(script), zip_(zip), current_(kBlockSize + kBlockSize / 4) {
  // The whole database in clear: for the owner's eyes only, also when an
  // earlier run left the file open to others.
  fd_ = rawfile::OpenForWriting(script, 0600);
  if (fd_ < 0) {
    throw std::runtime_error("cannot create the script " + rawfile::Utf8(script) + ": " +
                             std::strerror(errno));
  }
  if (!RestrictToOwner(script)) {
    const int err = errno;
    rawfile::Close(fd_);
    fd_ = -1;
    throw std::runtime_error("cannot restrict the script " + rawfile::Utf8(script) +
                             " to its owner: " + std::strerror(err));
  }
  // Starts at 1 because current_ is the first block, so kBlocks exist in all; each keeps a quarter
  // above kBlockSize for text written past the hand-over size.
  for (size_t i = 1; i < kBlocks; ++i) free_.emplace_back(kBlockSize + kBlockSize / 4);
  thread_ = std::thread([this] { Run(); });
}

DumpWriter::~DumpWriter() {
  Stop();
  if (fd_ >= 0) rawfile::Close(fd_);
}

void DumpWriter::Stop() noexcept {
  if (!thread_.joinable()) return;
  {
    std::lock_guard lock(mutex_);
    abort_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

void DumpWriter::ThrowIfFailed() {
  if (error_) std::rethrow_exception(error_);
}

void DumpWriter::Submit() {
  std::unique_lock lock(mutex_);
  // error_ also ends the wait, so a writing thread that died cannot leave the dumping thread
  // waiting for a block forever.
  changed_.wait(lock, [this] { return !free_.empty() || error_; });
  ThrowIfFailed();
  queue_.push_back(std::move(current_));
  current_ = std::move(free_.back());
  free_.pop_back();
  lock.unlock();
  changed_.notify_all();
}

void DumpWriter::Finish() {
  if (!current_.Empty()) Submit();
  {
    std::lock_guard lock(mutex_);
    closing_ = true;
  }
  changed_.notify_all();
  thread_.join();
  ThrowIfFailed();
  int fd = fd_;
  // Cleared before closing, so the destructor does not close the descriptor again when Close fails
  // and throws.
  fd_ = -1;
  // close() is where a full disk shows on file systems that allocate late.
  if (rawfile::Close(fd) != 0) throw WriteError(path_, errno);
  if (zip_) zip_->Finish();
}

void DumpWriter::Run() {
  for (;;) {
    DumpBuffer block;
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [this] { return abort_ || closing_ || !queue_.empty(); });
      // With closing_, Run returns only once the queue is empty, so Finish's join follows the last
      // block; abort_ returns at once.
      if (abort_ || queue_.empty()) return;
      block = std::move(queue_.front());
      queue_.pop_front();
    }
    try {
      const char* data = block.Data();
      size_t left = block.Size();
      // WriteSome may take fewer bytes than asked; loop until the whole block is out.
      while (left > 0) {
        const std::int64_t n = rawfile::WriteSome(fd_, data, left);
        if (n < 0) throw WriteError(path_, errno);
        data += n;
        left -= static_cast<size_t>(n);
      }
      if (zip_) zip_->Write(block.Data(), block.Size());
    } catch (...) {
      std::lock_guard lock(mutex_);
      error_ = std::current_exception();
      changed_.notify_all();
      return;
    }
    block.Clear();
    // A huge row may have grown a block: give the memory back.
    if (block.Capacity() > 4 * kBlockSize) block = DumpBuffer(kBlockSize + kBlockSize / 4);
    {
      std::lock_guard lock(mutex_);
      free_.push_back(std::move(block));
    }
    changed_.notify_all();
  }
}

}  // namespace syncora::fullsync
