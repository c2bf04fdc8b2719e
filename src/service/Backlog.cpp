/*
 * Counts the rows of sqllog and detrequisicoesapi on the given connection into a Backlog. Store
 * errors pass through.
 */
#include "service/Backlog.h"

#include "store/Connection.h"

namespace syncora::service {

Backlog ReadBacklog(store::Connection& conn) {
  Backlog b;
  b.captured = conn.Query("select count(*) n from sqllog").AsInteger("n");
  b.packed = conn.Query("select count(*) n from detrequisicoesapi").AsInteger("n");
  return b;
}

}  // namespace syncora::service
