#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "DbError.h"

namespace tevra::db {

class Connection;

// What one StatementPipeline::run did.
struct PipelineResult {
  // Index of the statement that failed, or statements.size() when every
  // statement from `from` on ran.
  std::size_t stoppedAt = 0;
  // The failing statement's error: the server's (with "#" + SQLSTATE), the
  // client library's (connectionLost() tells a lost connection), or this
  // layer's for a statement too large to send.
  std::optional<DbError> error;
  // Sum of the affected rows of the statements that ran.
  std::uint64_t affectedRows = 0;
  // The affected rows of each statement that ran, in order: affected[i]
  // belongs to statements[from + i]; the failing statement has none. Every
  // Connection asks for found rows, so an UPDATE counts the rows it matched,
  // changed or not, and 0 means it found no row.
  std::vector<std::uint64_t> affected;
  // Per statement, indexed like the statements given to run(): the
  // AUTO_INCREMENT value it reported (mysql_insert_id: a value the server
  // generated, or an explicit one given for such a column); 0 for statements
  // that reported none, did not run or failed.
  std::vector<std::uint64_t> insertIds;
  // Requests sent to the server by this run.
  std::size_t requests = 0;
};

// Sends a list of statements over one connection in as few requests as the
// server's max_allowed_packet allows, reading every result.
//
// Plain data statements (IsPlainDataStatement) and bare "BEGIN" and "COMMIT"
// statements that follow one another share a request, joined by ";" and a line
// break, when the connection's multi-statement mode is on, so that a whole
// transaction can travel in one round trip; every other statement goes in a request of its own, and one that
// the scan does not find to be a single statement goes with multi-statement mode
// switched off for that request, so that the server judges the whole text as
// one statement just as it would without the mode.
//
// The server stops a request at its first failing statement; run() stops there
// too and reports the statement's index and error, worded as when the statement
// comes alone (a syntax error quotes no text of the statements after it).
// Nothing of the request is left unread, so the connection stays usable unless
// it was lost. Statements after the failing one have not run.
//
// A statement that alone exceeds the server's max_allowed_packet is not sent
// (the server would drop the connection; under the compressed protocol the
// limit counts 4 more bytes of framing): it fails with a DbError of
// Origin::Layer, number 1153 (ER_NET_PACKET_TOO_LARGE) and the text
// "Statement of N bytes exceeds the slave's max_allowed_packet of M bytes";
// the connection stays up.
//
// A lost connection is reported in the result (error->connectionLost()), not
// thrown; the connection has closed itself then. Statements are sent as they
// stand: run() neither begins nor ends a transaction.
//
// Thread-safety: as the connection's; one thread uses both.
class StatementPipeline {
 public:
  // REQUIRES: the connection outlives the pipeline.
  explicit StatementPipeline(Connection& connection) : connection_(connection) {}

  // Runs statements[from], statements[from + 1], ... up to the end or the
  // first failure. Connects first when the connection is closed; a failed
  // connect is reported like a lost connection at index `from`.
  PipelineResult run(const std::vector<std::string>& statements, std::size_t from = 0);

  // Caps the bytes per request below the packet limit (0: no cap besides the
  // packet limit). A statement longer than the cap still goes, alone. For tests
  // and benchmarks.
  void setRequestLimit(std::size_t bytes) { requestLimit_ = bytes; }

 private:
  Connection& connection_;
  std::size_t requestLimit_ = 0;
};

}  // namespace tevra::db
