#include "check/Chunk.h"

#include <string>

namespace syncora::check {

namespace {

// A bound for people: a string key's bytes between quotes.
std::string Shown(const std::string& bound) {
  if (bound.empty() || bound[0] != 'x') return bound;
  std::string text = "'";
  for (size_t i = 1; i + 1 < bound.size(); i += 2)
    text += static_cast<char>(std::stoi(bound.substr(i, 2), nullptr, 16));
  return text + "'";
}

}  // namespace

std::string Chunk::Describe() const {
  if (de.empty() && ate.empty()) return table;
  return table + " (" + (de.empty() ? "início" : Shown(de)) + ", " +
         (ate.empty() ? "fim" : Shown(ate)) + "]";
}

}  // namespace syncora::check
