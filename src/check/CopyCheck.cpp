#include "check/CopyCheck.h"

#include <QDateTime>
#include <algorithm>
#include <iterator>
#include <utility>

#include "check/ChunkStatements.h"
#include "store/Connection.h"

namespace syncora::check {

int PassVerdict::EqualTables() const {
  std::set<std::string> differing;
  for (const auto& c : drifting) differing.insert(c.table);
  return tables - static_cast<int>(differing.size());
}

CopyCheck::CopyCheck(int chunkRows)
    : chunkRows_(std::max(1, chunkRows)),
      // Numbers keep growing across restarts of the agent, so a result the
      // cloud holds from an earlier run is never taken for a new check.
      nextConferencia_(QDateTime::currentMSecsSinceEpoch()) {}

const TableShape* CopyCheck::Shape(const std::string& table) const {
  if (!pass_) return nullptr;
  for (const auto& t : pass_->tables)
    if (t.name == table) return &t;
  return nullptr;
}

Chunk CopyCheck::ForPeople(Chunk chunk) const {
  if (const TableShape* shape = Shape(chunk.table)) chunk.table = shape->utf8Name;
  return chunk;
}

std::vector<Chunk> CopyCheck::Take(const std::vector<ChunkResult>& reported) {
  std::vector<Chunk> fresh;
  for (ChunkResult r : reported) {
    // The cloud names tables in UTF-8; the pass knows them as the connection
    // spells them.
    if (pass_) {
      for (const auto& t : pass_->tables) {
        if (t.utf8Name == r.chunk.table) {
          r.chunk.table = t.name;
          break;
        }
      }
    }
    auto it = awaited_.find(r.chunk);
    if (it == awaited_.end() || r.conferencia != it->second) continue;
    awaited_.erase(it);
    if (pass_) pass_->waiting.erase(r.chunk);
    if (r.Equal()) {
      misses_.erase(r.chunk);
      drifting_.erase(r.chunk);
      continue;
    }
    if (++misses_[r.chunk] < 2) {
      checkDue_.push_back(r.chunk);
      continue;
    }
    if (drifting_.insert(r.chunk).second) fresh.push_back(ForPeople(r.chunk));
    const TableShape* shape = Shape(r.chunk.table);
    if (shape && shape->HasKey()) {
      misses_.erase(r.chunk);
      repairDue_.push_back(r.chunk);
    }
  }
  FinishIfJudged();
  return fresh;
}

void CopyCheck::FinishIfJudged() {
  if (!pass_ || !pass_->written || !pass_->waiting.empty() || !repairDue_.empty() ||
      !checkDue_.empty())
    return;
  for (const auto& c : pass_->chunks)
    if (misses_.count(c) && !drifting_.count(c)) return;  // a second check is due
  // Chunks the pass no longer has (its bounds moved with the rows) are gone.
  for (auto it = drifting_.begin(); it != drifting_.end();)
    it = pass_->chunks.count(*it) ? std::next(it) : drifting_.erase(it);
  PassVerdict v;
  v.tables = static_cast<int>(pass_->tables.size());
  for (const auto& c : drifting_) {
    v.drifting.push_back(ForPeople(c));
    const TableShape* shape = Shape(c.table);
    if (shape && !shape->HasKey()) v.unkeyed.push_back(v.drifting.back().table);
  }
  finished_ = std::move(v);
  pass_->chunks.clear();
  pass_->written = false;
  pass_->table = pass_->tables.size();  // the next step starts a new pass
}

std::optional<PassVerdict> CopyCheck::TakeFinishedPass() {
  return std::exchange(finished_, std::nullopt);
}

void CopyCheck::Check(store::Connection& conn, const TableShape& table, const Chunk& chunk) {
  const std::int64_t n = ++nextConferencia_;
  WriteCheck(conn, table, chunk, n);
  awaited_[chunk] = n;
  if (pass_) {
    pass_->waiting.insert(chunk);
    pass_->chunks.insert(chunk);
  }
}

void CopyCheck::Step(store::Connection& conn) {
  if (!repairDue_.empty()) {
    const Chunk chunk = repairDue_.front();
    if (const TableShape* shape = Shape(chunk.table)) {
      WriteRepair(conn, *shape, chunk);
      ++repairs_;
      repairDue_.pop_front();
      checkDue_.push_back(chunk);
      return;
    }
    repairDue_.pop_front();
  }
  if (!checkDue_.empty()) {
    const Chunk chunk = checkDue_.front();
    checkDue_.pop_front();
    if (const TableShape* shape = Shape(chunk.table)) {
      Check(conn, *shape, chunk);
      return;
    }
  }
  if (!pass_ ||
      (pass_->table >= pass_->tables.size() && !pass_->written && pass_->chunks.empty())) {
    // A new pass over the tables as they are now; what drifts stays known
    // until a check of it comes out equal.
    pass_ = Pass{CheckedTables(conn)};
  }
  if (pass_->written) return;  // waiting for the pass's last results
  if (pass_->table >= pass_->tables.size()) {
    pass_->written = true;
    FinishIfJudged();
    return;
  }
  const TableShape& table = pass_->tables[pass_->table];
  if (pass_->tableDone) {
    pass_->nextDe.clear();
    pass_->tableDone = false;
  }
  const std::string ate = NextUpperBound(conn, table, pass_->nextDe, chunkRows_);
  const Chunk chunk{table.name, pass_->nextDe, ate};
  Check(conn, table, chunk);
  if (ate.empty()) {
    pass_->tableDone = true;
    if (++pass_->table >= pass_->tables.size()) pass_->written = true;
  } else {
    pass_->nextDe = ate;
  }
}

}  // namespace syncora::check
