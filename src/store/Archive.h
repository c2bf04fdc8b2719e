#pragma once
// Archive operations: move rows the agent has dealt with into the archive table
// of the same layout. Each opens a fresh connection, sends copy-then-delete
// pairs as one text, releases the connection and then raises any database
// error to the caller. Safe to repeat; callable on any thread.
//
// Every operation moves rows named by their exact keys, never a range: the
// copy and the delete are separate statements, so a range would also delete
// a row that committed between the two (Comandex writes while the agent
// archives; a terminal's transaction can commit a lower COD after a higher
// one), and a range scan waits for every uncommitted row next to it, among
// them the outbox rows of a transaction left open by a session the server
// still believes alive. Looking rows up by key touches only committed rows of
// the agent's own choosing.

#include <cstdint>
#include <vector>

namespace syncora::store {

// The sqllog rows with COD up to `n` that are committed when it runs (read
// without locks); rows committed later stay for the next run.
void ArquivarSqlLog(int32_t n);
// The sqllog rows of exactly these codes.
void ArquivarSqlLogCodigos(const std::vector<int64_t>& codes);

// Every committed requisition and detail row of the outbox.
void ArquivarDetRequisicoes();
void ArquivarRequisicoes();
// The details, and the rows, of exactly these requisitions.
void ArquivarDetRequisicoes(const std::vector<int64_t>& requisitions);
void ArquivarRequisicoes(const std::vector<int64_t>& requisitions);

}  // namespace syncora::store
