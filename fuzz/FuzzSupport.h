#pragma once
// Small helpers shared by the fuzz targets: a scratch folder of the process,
// writing the input to a file, and a check that turns a broken invariant into
// a crash libFuzzer records.

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace syncora::fuzz {

// A broken invariant is a finding like any sanitizer report.
#define FUZZ_CHECK(cond)                                                                  \
  do {                                                                                    \
    if (!(cond)) {                                                                        \
      std::fprintf(stderr, "invariant broken at %s:%d: %s\n", __FILE__, __LINE__, #cond); \
      std::abort();                                                                       \
    }                                                                                     \
  } while (0)

// A folder of this process under $TMPDIR (or /tmp), made empty on first use.
// Never removed: libFuzzer ends the process with _exit, and the next run of
// the same pid starts from an empty folder anyway.
inline const std::filesystem::path& ScratchFolder() {
  static const std::filesystem::path folder = [] {
    const char* tmp = std::getenv("TMPDIR");
    std::filesystem::path p = std::filesystem::path(tmp && *tmp ? tmp : "/tmp") /
                              ("syncora-fuzz-" + std::to_string(::getpid()));
    std::filesystem::remove_all(p);
    std::filesystem::create_directories(p);
    return p;
  }();
  return folder;
}

inline void WriteFile(const std::filesystem::path& path, const uint8_t* data, size_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  FUZZ_CHECK(out.good());
}

// The first byte of the input as a choice among `n`, the rest as the input
// proper; an empty input chooses 0.
inline unsigned TakeChoice(const uint8_t*& data, size_t& size, unsigned n) {
  if (size == 0) return 0;
  const unsigned c = data[0] % n;
  ++data;
  --size;
  return c;
}

}  // namespace syncora::fuzz
