#pragma once
// A chunk of a table: the rows whose first key column lies in (de, ate]; an
// empty bound is open. A table checked whole is one chunk with both open.

#include <optional>
#include <string>

namespace syncora::check {

struct Chunk {
  std::string table;
  std::string de;   // exclusive lower bound, "" for none
  std::string ate;  // inclusive upper bound, "" for none

  bool operator<(const Chunk& o) const {
    return table != o.table ? table < o.table : de != o.de ? de < o.de : ate < o.ate;
  }
  bool operator==(const Chunk& o) const = default;
  // "pedidos (1000, 2000]" for people.
  std::string Describe() const;
};

}  // namespace syncora::check
