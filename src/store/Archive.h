#pragma once
// Archive operations: move rows the agent has dealt with into the archive table
// of the same layout. Each opens a fresh connection, sends its two statements
// (copy, then delete) as one text, releases the connection and then raises any
// database error to the caller. Safe to repeat; callable on any thread.

#include <cstdint>
#include <vector>

namespace syncora::store {

void ArquivarSqlLog(int32_t n);
void ArquivarDetRequisicoes();
void ArquivarRequisicoes();
// The sqllog rows of exactly these codes (ascending), as ArquivarSqlLog moves
// a range: those a full dump already holds, while rows captured after it, even
// with a lower code not yet committed at its moment, stay to be shipped.
void ArquivarSqlLogCodigos(const std::vector<long long>& codes);

}  // namespace syncora::store
