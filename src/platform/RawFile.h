#pragma once
// Files by descriptor, the same on every system: what the dump, the
// compression and the upload stream through. Failures return -1 (or false)
// and leave the reason in errno, as the C library does on both systems.
// Descriptors are opened in binary mode and are not inherited by programs the
// agent starts. The system calls live in RawFile_win.cpp and RawFile_posix.cpp;
// CMake builds the one of the target system.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

namespace syncora::rawfile {

// Creates the file, or empties it when it exists; `mode` is the POSIX mode of
// a new file (Windows keeps only its owner-write bit: read-only or not).
int OpenForWriting(const std::filesystem::path& path, int mode);
int OpenForReading(const std::filesystem::path& path);
// A new file for reading and writing, readable and writable by its owner
// only on Linux; fails (EEXIST) when the name is taken.
int CreateNew(const std::filesystem::path& path);
// A new file named `name` followed by six random characters, created only if
// that name is free; `name` becomes the whole name.
int CreateUnique(std::filesystem::path& name);

// One read or write of at most `size` bytes (fewer on a short transfer);
// retried when a signal interrupts it.
std::int64_t ReadSome(int fd, void* data, std::size_t size);
std::int64_t WriteSome(int fd, const void* data, std::size_t size);
// Writes everything; false on the first failure.
bool WriteAll(int fd, const void* data, std::size_t size);
int Close(int fd);
// The size of an open regular file; false for anything else (a folder, a pipe).
bool RegularFileSize(int fd, std::uint64_t& size);
int Remove(const std::filesystem::path& path);

// The path as the C libraries (libzip) take it: the native bytes on Linux,
// UTF-8 on Windows.
std::string LibraryPath(const std::filesystem::path& path);

// The path as UTF-8 text, for messages and the log. (path::string() converts
// through the Windows code page, which has no letters for most names and then
// throws.)
std::string Utf8(const std::filesystem::path& path);

}  // namespace syncora::rawfile
