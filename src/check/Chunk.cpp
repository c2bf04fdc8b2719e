#include "check/Chunk.h"

namespace syncora::check {

std::string Chunk::Describe() const {
  if (de.empty() && ate.empty()) return table;
  return table + " (" + (de.empty() ? "início" : de) + ", " + (ate.empty() ? "fim" : ate) + "]";
}

}  // namespace syncora::check
