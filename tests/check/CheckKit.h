#pragma once
// The local database "comanda" with the restaurant's tables, its cloud copy
// (client TOK-A of the reference cloud running in this program) equal to it,
// and the agent's path between them: statements written into sqllog are
// packed and shipped as the agent ships them.

#include <optional>
#include <string>
#include <vector>

#include "check/CopyCheck.h"
#include "store/Connection.h"
#include "support/TestDb.h"

namespace syncora::test {

// The restaurant's tables with a few orders, and their copy in the cloud
// (SYNCORA_CA_FILE then trusts the cloud); and both taken away again.
void MakeRestaurantAndCopy();
void DropRestaurantAndCopy();
// The reference cloud's replication service.
std::string CheckApiUrl();

class CheckTest : public DbTest {
 protected:
  void SetUp() override;
  void TearDown() override;

 public:
  // The cloud copy's database.
  static std::string Copy();
  // Runs `sql` in the cloud copy (as the administrator: a hand on the copy).
  static void InCopy(const std::string& sql);

 protected:
  // Packs and ships everything sqllog holds now; every requisition is
  // accepted.
  void Ship();
  // One step of the check: the next statement written, shipped, the results
  // read back and judged. Returns the chunks found drifting.
  std::vector<check::Chunk> Round(check::CopyCheck& check);
  // Rounds until a pass has been judged (a bounded number of them).
  std::optional<check::PassVerdict> Pass(check::CopyCheck& check);
  // The same, with the chunks its rounds found drifting added to `found`.
  std::optional<check::PassVerdict> PassFinding(check::CopyCheck& check,
                                                std::vector<std::string>& found);
  // CHECKSUM TABLE of the restaurant's tables, local and in the copy.
  static std::string Checksums(const std::string& database);

  store::Connection conn_;
};

}  // namespace syncora::test
