// quivra_segment_worker DB_ROOT ADDR_FILE: a worker node for the distributed
// segment search tests. It listens on 127.0.0.1 (a port chosen by the
// system), writes its address "127.0.0.1:PORT" to ADDR_FILE (complete once
// the file exists), and answers every "segment_search" request from the
// database directory DB_ROOT through the table store's segment BM25 path:
// the hits of the segment at the requested position, without the table's
// deleted ids. It runs until its standard input is closed.
//
// Answers: {"status":"ok","candidates":{"ids":[...],"scores":[...]}}, or
// {"status":"error","message":...} for a malformed request or a failed
// search.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/file_system.h"
#include "core/json_reader.h"
#include "loopback_server.h"
#include "scripted_worker.h"
#include "storage/storage_cache.h"
#include "db/deletes.h"
#include "db/segment_search.h"

namespace {

using quivra::cluster::testing::error_answer;
using quivra::cluster::testing::FramedConnection;
using quivra::cluster::testing::ok_answer;

struct Request {
  std::string table;
  uint32_t segment = 0;
  std::string query;
  uint64_t k = 0;
};

quivra::core::Result<Request> parse_request(const std::string& body) {
  ASSIGN_OR_RETURN(quivra::core::JsonValue v, quivra::core::parse_json(body));
  const quivra::core::JsonValue* method = v.is_object() ? v.find("method") : nullptr;
  if (method == nullptr || !method->is_string() || method->string_value() != "segment_search") {
    return quivra::core::Error("unknown method");
  }
  const quivra::core::JsonValue* table = v.find("table");
  const quivra::core::JsonValue* segment = v.find("segment");
  const quivra::core::JsonValue* query = v.find("query");
  const quivra::core::JsonValue* k = v.find("k");
  if (table == nullptr || !table->is_string() || query == nullptr || !query->is_string() || segment == nullptr ||
      !segment->as_u64() || *segment->as_u64() > UINT32_MAX || k == nullptr || !k->as_u64()) {
    return quivra::core::Error("malformed segment_search request");
  }
  return Request{table->string_value(), static_cast<uint32_t>(*segment->as_u64()), query->string_value(),
                 *k->as_u64()};
}

std::string answer(const std::string& body, const std::string& root, quivra::storage::StorageCache& cache) {
  auto& fs = quivra::core::default_file_system();
  auto request = parse_request(body);
  if (request.is_error()) return error_answer(request.message());
  auto deleted = quivra::db::load_deleted_ids(quivra::db::Table(root, request->table, fs));
  if (deleted.is_error()) return error_answer(deleted.message());
  auto hits = quivra::db::search_segment_bm25_at(quivra::db::Table(root, request->table, fs), request->segment,
                                                 request->query, request->k, &cache, &*deleted);
  if (hits.is_error()) return error_answer(hits.message());
  return ok_answer(hits->ids, hits->scores);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: quivra_segment_worker DB_ROOT ADDR_FILE\n");
    return 2;
  }
  const std::string root = argv[1];
  const std::string addr_file = argv[2];
  quivra::storage::StorageCache cache(8, 64 << 20);
  quivra::cluster::testing::LoopbackServer server([&](FramedConnection& c) {
    if (auto body = c.read_frame()) c.write_frame(answer(*body, root, cache));
  });
  if (!server.ok()) {
    std::fprintf(stderr, "quivra_segment_worker: cannot listen\n");
    return 1;
  }
  {
    std::ofstream out(addr_file + ".tmp");
    out << server.addr();
  }
  std::filesystem::rename(addr_file + ".tmp", addr_file);
  char buf[256];
  while (::read(0, buf, sizeof buf) > 0) {
  }
  return 0;
}
