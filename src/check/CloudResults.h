#pragma once
// The check results the cloud copy holds (GET conferencia): for every chunk,
// the last check the cloud applied, with the local and the cloud's count and
// checksum.

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "check/Chunk.h"

namespace syncora::check {

struct ChunkResult {
  Chunk chunk;
  std::int64_t conferencia = 0;
  std::string linhasLocal, somaLocal, linhasNuvem, somaNuvem;

  bool Equal() const { return linhasLocal == linhasNuvem && somaLocal == somaNuvem; }
};

// The service answered, but not with a list of results.
class ResultsError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The results of the client's copy; nullopt when the service does not know
// the request (404): it does not check copies. Throws service::RequestError
// when no answer came, ResultsError for any other answer.
std::optional<std::vector<ChunkResult>> ReadCloudResults(const std::string& apiUrl,
                                                         const std::string& token);

// The answer's body as results (ResultsError when it is not one).
std::vector<ChunkResult> ParseCloudResults(const std::string& body);

}  // namespace syncora::check
