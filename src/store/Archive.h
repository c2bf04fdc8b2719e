#pragma once
// Archive operations: move rows the agent has dealt with into the archive table
// of the same layout. Each opens a fresh connection, sends its two statements
// (copy, then delete) as one text, releases the connection and then raises any
// database error to the caller. Safe to repeat; callable on any thread.

#include <cstdint>

namespace syncora::store {

void ArquivarSqlLog(int32_t n);
void ArquivarDetRequisicoes();
void ArquivarRequisicoes();

}  // namespace syncora::store
