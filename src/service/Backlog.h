#pragma once
// What change shipping still has to send: captured statements not yet packed
// (sqllog) and packed ones in requisitions not yet accepted (the outbox).

#include <cstdint>

namespace syncora::store {
class Connection;
}

namespace syncora::service {

struct Backlog {
  std::int64_t captured = 0;  // rows of sqllog
  std::int64_t packed = 0;    // statements of pending requisitions
  std::int64_t Total() const { return captured + packed; }
};

// Two counts on `conn`; throws store::DbError.
Backlog ReadBacklog(store::Connection& conn);

}  // namespace syncora::service
