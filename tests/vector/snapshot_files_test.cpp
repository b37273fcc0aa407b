// Dense snapshot files: the worked examples byte for byte, round trips,
// header and layout errors, meaning checks, saving, and a seeded corruption
// loop over every format.
#include "vector/snapshot_files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <optional>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "common/temp_dir_test.h"
#include "common/test_util.h"
#include "common/fault_injection_fs.h"
#include "core/file_system.h"
#include "vector_test_data.h"

namespace quivra::vector {
namespace {

// Little-endian bytes written field by field, to spell out expected files.
class Bytes {
 public:
  // Appends the bytes with no length prefix or terminator; the tests use it only for four-byte
  // magics.
  Bytes& text(std::string_view s) { out_.append(s); return *this; }
  Bytes& u8(uint8_t v) { out_.push_back(static_cast<char>(v)); return *this; }
  Bytes& u16(uint16_t v) { return le(v, 2); }
  Bytes& u32(uint32_t v) { return le(v, 4); }
  // Writes the two's-complement bit pattern, so -20 becomes 0xFFFFFFEC and lands as EC FF FF FF.
  Bytes& i32(int32_t v) { return le(static_cast<uint32_t>(v), 4); }
  Bytes& u64(uint64_t v) { return le(v, 8); }
  // Goes through the IEEE bit pattern, so 1.0f is written as 00 00 80 3F, whatever the host byte
  // order.
  Bytes& f32(float v) { return u32(std::bit_cast<uint32_t>(v)); }
  Bytes& zeros(size_t n) { out_.append(n, '\0'); return *this; }
  // A list reference: offset from this reference's own body position.
  Bytes& ref(int64_t target, uint32_t count) {
    // The position is counted in body coordinates: the 8-byte header is subtracted. In the one-row
    // matrix, the values reference is written when out_ holds 36 bytes, so here is 28, and target
    // 8 gives offset -20.
    const int64_t here = static_cast<int64_t>(out_.size()) - 8;
    return i32(static_cast<int32_t>(target - here)).u32(count);
  }
  // Four magic bytes, version byte 1 and three zero bytes make an 8-byte header. Every body
  // position in these tests is therefore the file position minus 8.
  Bytes& header(std::string_view magic) { return text(magic).u8(1).zeros(3); }
  // Returns a reference into this builder. Each test copies it into its own std::string before the
  // temporary builder goes away.
  const std::string& str() const { return out_; }

 private:
  // Shifts instead of copying memory, so the output is little-endian on any host: u32(2) gives 02
  // 00 00 00.
  Bytes& le(uint64_t v, int n) {
    for (int i = 0; i < n; ++i) out_.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    return *this;
  }
  // Holds the whole file, header included, which is why ref() subtracts 8 to get a body position.
  std::string out_;
};

// ---- worked examples ---------------------------------------------------------

TEST(SnapshotGoldenTest, VectorMatrixOneRow) {
  // One row of dimension 2 with id 7, so the ids, the values and the root each have a known place
  // in the body.
  VectorMatrix m;
  m.dim = 2;
  m.ids = {7};
  m.values = {1.0f, 2.0f};
  // The reference offsets are relative to each reference's own position, not to the root. The ids
  // reference sits at body 20 and points to 0, giving -20. The values reference sits at 28 and
  // points to 8, also giving -20.
  const std::string want = Bytes()
                               .header("QVM1")
                               .u64(7)                // ids at 0
                               .f32(1.0f).f32(2.0f)   // values at 8
                               .u32(2)                // root at 16: dim
                               .i32(-20).u32(1)       // ids: 0 - 20
                               .i32(-20).u32(2)       // values: 8 - 28
                               .str();
  // 8 header + 8 id bytes + 8 float bytes + 4 dim bytes + 2 references of 8 bytes = 44.
  ASSERT_EQ(want.size(), 44u);
  // The writer must produce exactly these bytes, and the decoder must give back an equal record.
  ASSERT_OK_AND_ASSIGN(std::string got, write_index_blob(kVectorMatrixMagic, m));
  EXPECT_EQ(got, want);
  ASSERT_OK_AND_ASSIGN(VectorMatrix back, decode_vector_matrix_blob(want));
  EXPECT_EQ(back, m);
}

// With no rows the body is only the root. Both empty lists point at body 0 with count 0: the ids
// reference at 4 stores -4 and the values reference at 12 stores -12.
TEST(SnapshotGoldenTest, VectorMatrixEmpty) {
  VectorMatrix m;
  m.dim = 2;
  const std::string want = Bytes().header("QVM1").u32(2).i32(-4).u32(0).i32(-12).u32(0).str();
  // 8 header + 4 dim + 16 for the two references = 28.
  ASSERT_EQ(want.size(), 28u);
  ASSERT_OK_AND_ASSIGN(std::string got, write_index_blob(kVectorMatrixMagic, m));
  EXPECT_EQ(got, want);
  ASSERT_OK_AND_ASSIGN(VectorMatrix back, decode_vector_matrix_blob(want));
  EXPECT_EQ(back, m);
}

TEST(SnapshotGoldenTest, OneNodeGraph) {
  // A single node with no neighbours shows the outer arrays of references: one list per node for
  // the vectors and one for the neighbours.
  NeighbourGraph g;
  g.dim = 2;
  g.ids = {9};
  g.rows = {0.5f, -1.5f};
  g.neighbours = {{}};
  g.entry = 0;
  // The vectors outer array at 16 holds one reference to the floats at 8, so its offset is -8. The
  // neighbours outer entry at 24 stores offset 0: an empty inner list points at itself. In the
  // root, ids at 36 gives 0-36 = -36, vectors at 44 gives 16-44 = -28, and neighbours at 52 gives
  // 24-52 = -28. The entry u32 ends the body at 64.
  const std::string body = Bytes()
                               .header("QHM1")
                               .u64(9)                 // ids at 0
                               .f32(0.5f).f32(-1.5f)   // node 0's floats at 8
                               .i32(-8).u32(2)         // vectors outer array at 16
                               .i32(0).u32(0)          // neighbours outer at 24: empty list
                               .u32(2)                 // root at 32: dim
                               .i32(-36).u32(1)        // ids
                               .i32(-28).u32(1)        // vectors
                               .i32(-28).u32(1)        // neighbours
                               .u32(0)                 // entry
                               .str();
  // The 64-byte body plus the 8-byte header.
  ASSERT_EQ(body.size(), 72u);
  ASSERT_OK_AND_ASSIGN(std::string got, write_index_blob(kHnswGraphMagic, g));
  EXPECT_EQ(got, body);
  ASSERT_OK_AND_ASSIGN(NeighbourGraph back, decode_hnsw_graph_blob(body));
  EXPECT_EQ(back, g);
  // The diskann file differs only in its magic.
  ASSERT_OK_AND_ASSIGN(std::string diskann, write_index_blob(kDiskannGraphMagic, g));
  // The two graph formats share one layout, so the files match from the version byte onwards and
  // only the magic differs.
  EXPECT_EQ(diskann.substr(0, 4), "QDA1");
  EXPECT_EQ(diskann.substr(4), body.substr(4));
  ASSERT_OK_AND_ASSIGN(NeighbourGraph back2, decode_diskann_graph_blob(diskann));
  EXPECT_EQ(back2, g);
}

TEST(SnapshotGoldenTest, QuantSnapshotOneRow) {
  // A hand-made record rather than a built one, so the expected bytes do not depend on the codec's
  // arithmetic.
  QuantSnapshot q;
  q.dim = 2;
  q.ids = {7};
  q.mins = {0.0f};
  q.scales = {1.0f / 255.0f};
  q.codes = {0, 254};
  // The two code bytes end at body 18, and two zero bytes pad the root to 20, a multiple of 4.
  // Offsets: ids 0-24, mins 8-32, scales 12-40, codes 16-48. The body ends at 56.
  const std::string want = Bytes()
                               .header("QQM1")
                               .u64(7)              // ids at 0
                               .f32(0.0f)           // mins at 8
                               .f32(1.0f / 255.0f)  // scales at 12
                               .u8(0).u8(254)       // codes at 16
                               .zeros(2)            // pad to 20
                               .u32(2)              // root at 20: dim
                               .i32(-24).u32(1)     // ids: 0 - 24
                               .i32(-24).u32(1)     // mins: 8 - 32
                               .i32(-28).u32(1)     // scales: 12 - 40
                               .i32(-32).u32(2)     // codes: 16 - 48
                               .str();
  // 8 header + 56 body = 64.
  ASSERT_EQ(want.size(), 64u);
  ASSERT_OK_AND_ASSIGN(std::string got, write_index_blob(kQuantMagic, q));
  EXPECT_EQ(got, want);
  ASSERT_OK_AND_ASSIGN(QuantSnapshot back, decode_quant_blob(want));
  EXPECT_EQ(back, q);
}

TEST(SnapshotGoldenTest, TurboQuantOneVector) {
  // Every list holds one entry except signs, which is empty. This shows where an empty list points
  // when data precedes it.
  TurboQuantSnapshot t;
  t.mode = TurboQuantMode::Mse;
  t.bits = 1;
  t.dim = 1;
  t.padded_dim = 1;
  // Each byte of the two seeds differs, so writing them in the wrong byte order would change the
  // expected file.
  t.rotation_seed = 0x0102030405060708ull;
  t.residual_seed = 0x1112131415161718ull;
  t.scales = {2.0f};
  t.residual_scales = {0.0f};
  t.ids = {42};
  t.codes = {1};
  // The empty signs list points at 17, just past the codes byte, not at itself. Seven zero bytes
  // then put the root at 24, a multiple of 8. In the root, mode Mse is byte 0 and bits is byte 1,
  // followed by a u16 gap, dim and padded_dim. A zero word puts the seeds at 40 and 48, and the
  // five references follow at 56, 64, 72, 80 and 88; signs gives 17-88 = -71.
  const std::string want = Bytes()
                               .header("QTQ1")
                               .f32(2.0f)          // scales at 0
                               .f32(0.0f)          // residual_scales at 4
                               .u64(42)            // ids at 8
                               .u8(1)              // codes at 16; signs empty at 17
                               .zeros(7)           // pad to 24
                               .u8(0).u8(1).u16(0) // root at 24: mode, bits
                               .u32(1).u32(1)      // dim, padded_dim
                               .u32(0)
                               .u64(0x0102030405060708ull)
                               .u64(0x1112131415161718ull)
                               .i32(-56).u32(1)    // scales: 0 - 56
                               .i32(-60).u32(1)    // residual_scales: 4 - 64
                               .i32(-64).u32(1)    // ids: 8 - 72
                               .i32(-64).u32(1)    // codes: 16 - 80
                               .i32(-71).u32(0)    // signs: 17 - 88
                               .str();
  // The root runs from 24 to 96, so 8 + 96 = 104.
  ASSERT_EQ(want.size(), 104u);
  ASSERT_OK_AND_ASSIGN(std::string got, write_index_blob(kTurboQuantMagic, t));
  EXPECT_EQ(got, want);
  ASSERT_OK_AND_ASSIGN(TurboQuantSnapshot back, decode_turboquant_blob(want));
  EXPECT_EQ(back, t);
}

// ---- round trips ---------------------------------------------------------------

TEST(SnapshotRoundTripTest, BuiltRecordsComeBackEqual) {
  // One shared set of vectors feeds every format, so each writer and decoder pair is tested on
  // built data, not only on hand-made records.
  const auto vectors = testing::random_vectors(120, 13, 77);
  const auto items = testing::as_items(vectors);
  ASSERT_OK_AND_ASSIGN(VectorMatrix m, build_vector_matrix(13, items));
  ASSERT_OK_AND_ASSIGN(std::string mb, write_index_blob(kVectorMatrixMagic, m));
  ASSERT_OK_AND_ASSIGN(VectorMatrix m2, decode_vector_matrix_blob(mb));
  EXPECT_EQ(m2, m);

  std::vector<uint64_t> ids;
  // The graph builder takes ids and vectors separately, so the ids are pulled out of the items in
  // item order.
  for (const auto& it : items) ids.push_back(it.first);
  // Returns an optional. The assertion stops the test when no graph is built, before it is
  // dereferenced.
  std::optional<NeighbourGraph> g = build_graph(ids, vectors);
  ASSERT_TRUE(g.has_value());
  ASSERT_OK_AND_ASSIGN(std::string gb, write_index_blob(kHnswGraphMagic, *g));
  ASSERT_OK_AND_ASSIGN(NeighbourGraph g2, decode_hnsw_graph_blob(gb));
  EXPECT_EQ(g2, *g);

  ASSERT_OK_AND_ASSIGN(QuantSnapshot q, build_quant_snapshot(items));
  ASSERT_OK_AND_ASSIGN(std::string qb, write_index_blob(kQuantMagic, q));
  ASSERT_OK_AND_ASSIGN(QuantSnapshot q2, decode_quant_blob(qb));
  EXPECT_EQ(q2, q);

  // Each mode is combined with bits 2, 3 and 4, so the round trip covers six snapshots with
  // different code widths.
  for (auto mode : {TurboQuantMode::Mse, TurboQuantMode::Ip}) {
    for (uint8_t bits : {2, 3, 4}) {
      ASSERT_OK_AND_ASSIGN(TurboQuantSnapshot t, turboquant_encode(items, mode, bits, 5, 6));
      ASSERT_OK_AND_ASSIGN(std::string tb, write_index_blob(kTurboQuantMagic, t));
      ASSERT_OK_AND_ASSIGN(TurboQuantSnapshot t2, decode_turboquant_blob(tb));
      EXPECT_EQ(t2, t);
    }
  }
}

// ---- header and layout errors ------------------------------------------------

std::string valid_matrix_blob() {
  // The 44-byte one-row file from VectorMatrixOneRow: ids at file 8, values at 16 and root at 24.
  // value() would fail loudly if the writer refused it.
  VectorMatrix m;
  m.dim = 2;
  m.ids = {7};
  m.values = {1.0f, 2.0f};
  return write_index_blob(kVectorMatrixMagic, m).value();
}

TEST(SnapshotReadTest, HeaderErrors) {
  const std::string good = valid_matrix_blob();
  // Inputs shorter than the 8-byte header, including the empty string, get the length message
  // before anything else is looked at.
  EXPECT_ERROR_TEXT(decode_vector_matrix_blob(good.substr(0, 7)), "index blob too short");
  EXPECT_ERROR_TEXT(decode_vector_matrix_blob(""), "index blob too short");
  // An intact header with no body passes the length check and fails later, in layout validation.
  EXPECT_ERROR_TEXT(decode_vector_matrix_blob(good.substr(0, 8)), "index blob failed validation");
  // Each decoder checks its own magic, so a valid matrix file is rejected by the quant decoder.
  EXPECT_ERROR_TEXT(decode_quant_blob(good), "invalid index blob magic");
  std::string v2 = good;
  // Byte 4 is the version. The message prints it as unsigned, so the byte 200 is reported as 200,
  // not as -56.
  v2[4] = 2;
  EXPECT_ERROR_TEXT(decode_vector_matrix_blob(v2), "unsupported index blob version 2 (expected 1)");
  v2[4] = static_cast<char>(200);
  EXPECT_ERROR_TEXT(decode_vector_matrix_blob(v2), "unsupported index blob version 200 (expected 1)");
  std::string noise = good;
  // The three bytes after the version can hold anything and the file still decodes.
  noise[5] = 'x';
  noise[7] = 1;
  EXPECT_OK(decode_vector_matrix_blob(noise));  // bytes 5 to 7 are not checked

  NeighbourGraph g;
  g.dim = 1;
  g.ids = {1};
  g.rows = {1.0f};
  g.neighbours = {{}};
  // Same record, two magics: each graph decoder accepts only its own.
  ASSERT_OK_AND_ASSIGN(std::string hnsw, write_index_blob(kHnswGraphMagic, g));
  EXPECT_ERROR_TEXT(decode_diskann_graph_blob(hnsw), "invalid index blob magic");
  ASSERT_OK_AND_ASSIGN(std::string diskann, write_index_blob(kDiskannGraphMagic, g));
  EXPECT_ERROR_TEXT(decode_hnsw_graph_blob(diskann), "invalid index blob magic");
}

TEST(SnapshotReadTest, LayoutViolationsFailValidation) {
  const std::string good = valid_matrix_blob();  // ids at 0, values at 8, root at 16
  struct Case {
    const char* name;
    std::string bytes;
  };
  // Patches a 4-byte field at a file position. memcpy uses host byte order, which matches the
  // file's little-endian order on little-endian hosts.
  auto patch_i32 = [&](size_t file_pos, int32_t v) {
    std::string s = good;
    std::memcpy(s.data() + file_pos, &v, 4);
    return s;
  };
  // The root starts at file 24 (header 8 + body 16). The ids offset is at root+4, the values
  // offset at root+12 and the values count at root+16.
  const size_t root = 8 + 16;
  // A worked reading of the patches: -19 at body 20 puts the ids at body 1, which is not
  // 8-aligned. +4 puts them at 24, past the root. -28 at body 28 puts the values at 0, over the
  // ids. -16 puts them at 12, whose 8 bytes run into the root at 16. A count of 3 needs 12 float
  // bytes from 8, which also runs into the root. Writing 0x7F to the top count byte makes
  // 0x7F000002 floats.
  const std::vector<Case> cases = {
      {"extra byte appended", good + std::string(1, '\0')},
      {"extra root-sized tail", good + std::string(4, '\0')},  // root then overlaps values
      {"ids misaligned", patch_i32(root + 4, -19)},
      {"ids past the root", patch_i32(root + 4, 4)},
      {"values before ids", patch_i32(root + 12, -28)},   // values at 0 overlaps ids
      {"values into the root", patch_i32(root + 12, -16)},  // 12 + 8 > 16
      {"count too large", [&] { std::string s = good; s[root + 16] = 3; return s; }()},
      {"huge count", [&] { std::string s = good; s[root + 19] = static_cast<char>(0x7F); return s; }()},
  };
  // SCOPED_TRACE names the failing case. Every case must give the single generic validation
  // message rather than crash or decode.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_ERROR_TEXT(decode_vector_matrix_blob(c.bytes), "index blob failed validation");
  }

  // QTQ1: mode byte 2 fails validation; a root position that is not a
  // multiple of 8 fails too.
  TurboQuantSnapshot t = turboquant_encode(std::vector<IdVector>{{1, {1.0f, 2.0f}}},
                                           TurboQuantMode::Mse, 2, 1, 2)
                             .value();
  ASSERT_OK_AND_ASSIGN(std::string tb, write_index_blob(kTurboQuantMagic, t));
  std::string bad_mode = tb;
  // The TurboQuant root is the last 72 bytes of the file (body 24 to 96 in the worked example), so
  // size minus 72 is the mode byte.
  bad_mode[tb.size() - 72] = 2;
  EXPECT_ERROR_TEXT(decode_turboquant_blob(bad_mode), "index blob failed validation");
  EXPECT_ERROR_TEXT(decode_turboquant_blob(tb + std::string(4, '\0')), "index blob failed validation");
}

TEST(SnapshotReadTest, GraphInnerArraysMustPrecedeTheirOuterArray) {
  NeighbourGraph g;
  g.dim = 1;
  g.ids = {1, 2};
  g.rows = {1.0f, 2.0f};
  g.neighbours = {{1}, {0}};
  // Two nodes, each the other's neighbour, give both outer arrays two entries, so an entry can be
  // moved onto another entry's data.
  ASSERT_OK_AND_ASSIGN(std::string b, write_index_blob(kHnswGraphMagic, g));
  // Body: ids 0..16, floats at 16 and 20, vectors outer at 24..40,
  // neighbour u32s at 40 and 44, neighbours outer at 48..64, root at 64.
  ASSERT_EQ(b.size(), 8u + 64 + 32);
  // Takes a body position and adds the 8-byte header before patching.
  auto patch = [&](size_t body_pos, int32_t v) {
    std::string s = b;
    std::memcpy(s.data() + 8 + body_pos, &v, 4);
    return s;
  };
  // The unpatched file decodes, so the failures below come only from each single patched offset.
  EXPECT_OK(decode_hnsw_graph_blob(b));
  // Second vector's inner array moved onto the first (overlap, out of order).
  EXPECT_ERROR_TEXT(decode_hnsw_graph_blob(patch(32, 16 - 32)), "index blob failed validation");
  // First neighbour list pointing into the outer array itself.
  EXPECT_ERROR_TEXT(decode_hnsw_graph_blob(patch(48, 52 - 48)), "index blob failed validation");
  // Inner array before the previous field's data (into the ids).
  EXPECT_ERROR_TEXT(decode_hnsw_graph_blob(patch(24, 8 - 24)), "index blob failed validation");
}

// ---- meaning checks ----------------------------------------------------------

TEST(SnapshotReadTest, MeaningChecksNameTheFormat) {
  // Records that break what their users trust, written without checks.
  VectorMatrix m;
  // Two ids at dimension 3 need 6 values, but only 3 are given. The layout is fine, so only the
  // meaning check rejects it, and its message names the magic.
  m.dim = 3;
  m.ids = {1, 2};
  m.values = {1.0f, 2.0f, 3.0f};
  EXPECT_ERROR_TEXT(decode_vector_matrix_blob(write_index_blob(kVectorMatrixMagic, m).value()),
                    "invalid QVM1 blob: vector matrix values length does not match rows x dim");

  NeighbourGraph g;
  g.dim = 2;
  g.ids = {1, 2};
  g.rows = {1.0f, 2.0f, 3.0f, 4.0f};
  // Node 1 lists neighbour 2, but only indices 0 and 1 exist.
  g.neighbours = {{1}, {2}};
  EXPECT_ERROR_TEXT(decode_hnsw_graph_blob(write_index_blob(kHnswGraphMagic, g).value()),
                    "invalid QHM1 blob: graph neighbour index out of range");
  g.neighbours = {{1}, {0}};
  // With the neighbours fixed, an entry of 2 is out of range for two nodes. The diskann decoder
  // reports it under QDA1.
  g.entry = 2;
  EXPECT_ERROR_TEXT(decode_diskann_graph_blob(write_index_blob(kDiskannGraphMagic, g).value()),
                    "invalid QDA1 blob: graph entry out of range");
  g.entry = 1;
  g.rows.pop_back();  // node 1's list in the file holds one float
  EXPECT_ERROR_TEXT(decode_hnsw_graph_blob(write_index_blob(kHnswGraphMagic, g).value()),
                    "invalid QHM1 blob: graph vector length differs from dim");
  g.rows.resize(2);  // node 1's list in the file is empty
  EXPECT_ERROR_TEXT(decode_diskann_graph_blob(write_index_blob(kDiskannGraphMagic, g).value()),
                    "invalid QDA1 blob: graph vector length differs from dim");

  QuantSnapshot q;
  q.dim = 2;
  q.ids = {1};
  q.mins = {0.0f};
  q.scales = {1.0f};
  // One row at dimension 2 needs 2 codes, but 3 are stored.
  q.codes = {1, 2, 3};
  EXPECT_ERROR_TEXT(decode_quant_blob(write_index_blob(kQuantMagic, q).value()),
                    "invalid QQM1 blob: quant snapshot codes length does not match rows x dim");
  // An empty snapshot (codes empty) is valid.
  QuantSnapshot empty;
  // Zero rows with a nonzero dim: zero codes is exactly rows x dim, so this decodes.
  empty.dim = 4;
  ASSERT_OK_AND_ASSIGN(QuantSnapshot e2, decode_quant_blob(write_index_blob(kQuantMagic, empty).value()));
  EXPECT_EQ(e2, empty);

  TurboQuantSnapshot t = turboquant_encode(std::vector<IdVector>{{1, {1.0f, 2.0f, 3.0f}}},
                                           TurboQuantMode::Mse, 4, 1, 2)
                             .value();
  t.bits = 9;  // the file layout allows it; the snapshot cannot be scored
  EXPECT_ERROR_TEXT(decode_turboquant_blob(write_index_blob(kTurboQuantMagic, t).value()),
                    "invalid QTQ1 blob: turboquant bits must be 1..=4");
  // The generic layout reader has no meaning checks. Those are added by the decode_* functions,
  // which put the "invalid <magic> blob: " prefix on their messages.
  ASSERT_OK_AND_ASSIGN(TurboQuantSnapshot raw,
                       read_index_blob<TurboQuantSnapshot>(kTurboQuantMagic,
                                                           write_index_blob(kTurboQuantMagic, t).value()));
  EXPECT_EQ(raw.bits, 9);  // the layout reader alone accepts it
}

// A reader's refusal says the bytes are bad; a writer's says what it was
// given cannot be stored.
TEST(SnapshotReadTest, ReaderErrorsAreCorruptionWriterErrorsInvalidArguments) {
  const std::string good = valid_matrix_blob();
  // The damaged set is the empty string, the bare header, every prefix, and every single-byte XOR
  // with 0x5a. A damaged input may still decode, but any refusal must be of the corruption kind.
  std::vector<std::string> damaged = {"", good.substr(0, 8)};
  for (size_t cut = 0; cut < good.size(); ++cut) damaged.push_back(good.substr(0, cut));
  for (size_t at = 0; at < good.size(); ++at) {
    std::string flipped = good;
    flipped[at] = static_cast<char>(flipped[at] ^ 0x5a);
    damaged.push_back(std::move(flipped));
  }
  for (const std::string& bytes : damaged) {
    const core::Result<VectorMatrix> matrix = decode_vector_matrix_blob(bytes);
    if (matrix.is_error()) {
      EXPECT_TRUE(matrix.is_corruption()) << matrix.message();
    }
    const core::Result<QuantSnapshot> quant = decode_quant_blob(bytes);
    if (quant.is_error()) {
      EXPECT_TRUE(quant.is_corruption()) << quant.message();
    }
  }
  // The two writer-side refusals are a 3-byte magic and items of mixed dimension, and both are
  // invalid-argument errors.
  EXPECT_TRUE(write_index_blob("QVM", VectorMatrix{}).is_invalid_argument());
  const std::vector<IdVector> items = {{1, {1.0f, 2.0f}}, {2, {1.0f}}};
  EXPECT_TRUE(build_vector_matrix(2, items).is_invalid_argument());
}

TEST(SnapshotWriteTest, MagicMustBeFourBytes) {
  // A magic that is too short or too long is refused at write time with one message, whatever the
  // record type.
  EXPECT_ERROR_TEXT(write_index_blob("QVM", VectorMatrix{}), "index blob serialization failed");
  EXPECT_ERROR_TEXT(write_index_blob("QHM12", NeighbourGraph{}), "index blob serialization failed");
}

// ---- saving --------------------------------------------------------------------

using SnapshotSaveTest = test_util::TempDirTest;

TEST_F(SnapshotSaveTest, EveryFormatSavesAndLoads) {
  // The default file system is used, so real files are written under the test's temporary
  // directory.
  core::FileSystem& fs = core::default_file_system();
  const auto vectors = testing::random_vectors(40, 5, 3);
  const auto items = testing::as_items(vectors);
  const VectorMatrix m = build_vector_matrix(5, items).value();
  const QuantSnapshot q = build_quant_snapshot(items).value();
  const TurboQuantSnapshot t = turboquant_encode(items, TurboQuantMode::Ip, 3, 1, 2).value();
  std::vector<uint64_t> ids;
  for (const auto& it : items) ids.push_back(it.first);
  const NeighbourGraph g = build_graph(ids, vectors).value();

  // Directories that do not exist yet are created.
  ASSERT_OK(save_vector_matrix_blob(path("a/indexes/vectors.bin"), m));
  ASSERT_OK(save_hnsw_graph_blob(path("a/indexes/shard_03.hnsw.bin"), g));
  ASSERT_OK(save_diskann_graph_blob(path("a/indexes/diskann.bin"), g));
  ASSERT_OK(save_quant_blob(path("b/seg_00001.vectors.q.bin"), q));
  ASSERT_OK(save_turboquant_blob(path("b/seg_00001.vectors.tq.bin"), t));

  ASSERT_OK_AND_ASSIGN(std::string mb, fs.read_file(path("a/indexes/vectors.bin")));
  EXPECT_EQ(decode_vector_matrix_blob(mb).value(), m);
  ASSERT_OK_AND_ASSIGN(std::string gb, fs.read_file(path("a/indexes/shard_03.hnsw.bin")));
  EXPECT_EQ(decode_hnsw_graph_blob(gb).value(), g);
  ASSERT_OK_AND_ASSIGN(std::string db, fs.read_file(path("a/indexes/diskann.bin")));
  EXPECT_EQ(decode_diskann_graph_blob(db).value(), g);
  ASSERT_OK_AND_ASSIGN(std::string qb, fs.read_file(path("b/seg_00001.vectors.q.bin")));
  EXPECT_EQ(decode_quant_blob(qb).value(), q);
  ASSERT_OK_AND_ASSIGN(std::string tb, fs.read_file(path("b/seg_00001.vectors.tq.bin")));
  EXPECT_EQ(decode_turboquant_blob(tb).value(), t);

  // No temporary sibling is left behind.
  ASSERT_OK_AND_ASSIGN(std::vector<std::string> names, fs.list_dir(path("a/indexes")));
  EXPECT_EQ(names, (std::vector<std::string>{"diskann.bin", "shard_03.hnsw.bin", "vectors.bin"}));
}

TEST_F(SnapshotSaveTest, FailedSaveLeavesTheOldFile) {
  // Wraps the real file system so that a chosen operation fails while everything else goes
  // through.
  core::FaultInjectionFileSystem fs(core::default_file_system());
  VectorMatrix old_m;
  old_m.dim = 1;
  old_m.ids = {1};
  old_m.values = {1.0f};
  const std::string target = path("idx/vectors.bin");
  ASSERT_OK(save_vector_matrix_blob(target, old_m, fs));
  VectorMatrix new_m = old_m;
  new_m.values = {2.0f};
  // Write, file sync and rename are each made to fail in turn. After every failure the target must
  // still decode to old_m, so a failed save never leaves a partial or new file in its place.
  for (core::FaultKind kind : {core::FaultKind::Write, core::FaultKind::SyncFile, core::FaultKind::Rename}) {
    fs.inject({.kind = kind, .nth = 1});
    EXPECT_ERROR_TEXT(save_vector_matrix_blob(target, new_m, fs), "injected fault");
    // Clears the fault before reading, and the read goes through the unwrapped file system, so the
    // check itself cannot hit the fault.
    fs.clear_fault();
    ASSERT_OK_AND_ASSIGN(std::string bytes, core::default_file_system().read_file(target));
    EXPECT_EQ(decode_vector_matrix_blob(bytes).value(), old_m);
  }
  // With no fault the same save succeeds, so the earlier failures came only from the injected
  // faults.
  ASSERT_OK(save_vector_matrix_blob(target, new_m, fs));
  ASSERT_OK_AND_ASSIGN(std::string bytes, core::default_file_system().read_file(target));
  EXPECT_EQ(decode_vector_matrix_blob(bytes).value(), new_m);
}

TEST_F(SnapshotSaveTest, OperatingSystemErrorsComeBack) {
  core::FileSystem& fs = core::default_file_system();
  // A regular file named plain makes it impossible to create plain as a directory. The OS error
  // text and number come back unchanged.
  ASSERT_OK(fs.write_file(path("plain"), "x"));
  // The parent "directory" is a regular file.
  EXPECT_ERROR_TEXT(save_vector_matrix_blob(path("plain/vectors.bin"), VectorMatrix{}),
                    "File exists (os error 17)");
  // The temporary sibling's name is taken by a directory: the write fails and
  // shows that the temporary file is "<stem>.bin.tmp" beside the target.
  ASSERT_OK(fs.create_dir_all(path("idx/shard_03.hnsw.bin.tmp")));
  // A one-node graph, so the failure can come only from the temporary path taken by a directory.
  NeighbourGraph g;
  g.dim = 1;
  g.ids = {1};
  g.rows = {1.0f};
  g.neighbours = {{}};
  EXPECT_ERROR_TEXT(save_hnsw_graph_blob(path("idx/shard_03.hnsw.bin"), g),
                    "Is a directory (os error 21)");
  // A save that fails on its temporary file must not create the target.
  EXPECT_FALSE(fs.exists(path("idx/shard_03.hnsw.bin")));
}

// ---- corruption ----------------------------------------------------------------

// Uses a decoded record the way its readers do, so that a record that passes
// the checks but would still break them crashes here (under AddressSanitizer).
void exercise(const VectorMatrix& m) {
  (void)vector_matrix_to_map(m);
  (void)build_graph_from_matrix(m);
}
// A query of dim coordinates, each 0.5, so a decoded graph with any dim can be searched.
void exercise(const NeighbourGraph& g) {
  std::vector<float> q(g.dim, 0.5f);
  (void)search_graph(g, q, 10);
  (void)search_graph_adc(g, 10, [](size_t node) { return static_cast<float>(node); });
}
void exercise(const QuantSnapshot& q) {
  // The bound r <= rows() also asks for one row past the end. That path must return an error
  // without reading out of range.
  for (size_t r = 0; r <= q.rows(); ++r) (void)dequantize_quant_row(q, r);
}
void exercise(const TurboQuantSnapshot& t) {
  // The query is prepared from the decoded snapshot's own dim, so a damaged dim is used exactly as
  // readers would use it.
  const TurboQuantQuery q = prepare_turboquant_query(t, std::vector<float>(t.dim, 0.25f));
  for (size_t r = 0; r <= t.rows(); ++r) (void)turboquant_score_row(t, q, r);
}

template <typename T>
void corruption_loop(const std::string& good, core::Result<T> (*decode)(std::string_view),
                     std::string_view magic, uint64_t seed) {
  // A fixed seed for each format makes any failing iteration reproducible.
  std::mt19937_64 rng(seed);
  // Meaning-check messages start with "invalid <magic> blob: ". Any other text counts as an
  // unknown error.
  const std::string prefix = "invalid " + std::string(magic) + " blob: ";
  size_t rejected = 0;
  for (int iter = 0; iter < 3000; ++iter) {
    std::string bytes = good;
    switch (rng() % 4) {
      case 0:  // truncate
        // rng() % size is at most size - 1, so the file always gets shorter, down to empty.
        bytes.resize(rng() % bytes.size());
        break;
      case 1: {  // flip one bit
        const size_t pos = rng() % bytes.size();
        bytes[pos] = static_cast<char>(bytes[pos] ^ (1u << (rng() % 8)));
        break;
      }
      case 2: {  // overwrite a few bytes
        const int n = 1 + static_cast<int>(rng() % 4);
        // Between one and four random byte positions get random values. The same position may be
        // hit twice.
        for (int i = 0; i < n; ++i) bytes[rng() % bytes.size()] = static_cast<char>(rng());
        break;
      }
      default: {  // damage the root region, where the references are
        // Only the last 80 bytes (or the whole file, if shorter) are targeted: pos runs from size
        // - tail to size - 1. For the 104-byte TurboQuant example that is file 24 onward.
        const size_t tail = std::min<size_t>(bytes.size(), 80);
        const size_t pos = bytes.size() - 1 - rng() % tail;
        bytes[pos] = static_cast<char>(rng());
        break;
      }
    }
    core::Result<T> r = decode(bytes);
    // Damage that still decodes is used the way readers use it, so an accepted but unusable record
    // would crash here instead of passing.
    if (r.is_ok()) {
      exercise(*r);
      continue;
    }
    ++rejected;
    const std::string& msg = r.message();
    // Every refusal must carry one of the decoder's own messages: too short, magic, validation,
    // version, or a meaning check for this magic.
    const bool known = msg == "index blob too short" || msg == "invalid index blob magic" ||
                       msg == "index blob failed validation" ||
                       msg.rfind("unsupported index blob version ", 0) == 0 ||
                       msg.rfind(prefix, 0) == 0;
    ASSERT_TRUE(known) << "iteration " << iter << ": " << msg;
  }
  // At least one refusal is required, so the loop cannot pass by never producing damage the
  // decoder notices.
  EXPECT_GT(rejected, 0u);
}

TEST(SnapshotCorruptionTest, SeededDamageGivesErrorTextsNotCrashes) {
  const auto vectors = testing::random_vectors(30, 6, 99);
  const auto items = testing::as_items(vectors);
  std::vector<uint64_t> ids;
  for (const auto& it : items) ids.push_back(it.first);
  const NeighbourGraph g = build_graph(ids, vectors).value();

  // Each format gets its own seed, so the five loops damage their files in different ways.
  corruption_loop<VectorMatrix>(write_index_blob(kVectorMatrixMagic, build_vector_matrix(6, items).value()).value(),
                                &decode_vector_matrix_blob, kVectorMatrixMagic, 1);
  corruption_loop<NeighbourGraph>(write_index_blob(kHnswGraphMagic, g).value(), &decode_hnsw_graph_blob,
                                  kHnswGraphMagic, 2);
  corruption_loop<NeighbourGraph>(write_index_blob(kDiskannGraphMagic, g).value(), &decode_diskann_graph_blob,
                                  kDiskannGraphMagic, 3);
  corruption_loop<QuantSnapshot>(write_index_blob(kQuantMagic, build_quant_snapshot(items).value()).value(),
                                 &decode_quant_blob, kQuantMagic, 4);
  for (auto mode : {TurboQuantMode::Mse, TurboQuantMode::Ip}) {
    // The seed also changes with the mode, so the Mse and Ip files get different damage.
    corruption_loop<TurboQuantSnapshot>(
        write_index_blob(kTurboQuantMagic, turboquant_encode(items, mode, 3, 7, 8).value()).value(),
        &decode_turboquant_blob, kTurboQuantMagic, 5 + static_cast<uint64_t>(mode));
  }
}

}  // namespace
}  // namespace quivra::vector

namespace quivra::vector {
namespace {

// Checks `got` against the whole file decoded: one row per wanted id that
// the file holds, each equal to a row of the file with that id (any one of
// them when the id is stored twice), in file order.
void expect_wanted_rows(const QuantSnapshot& all, std::vector<uint64_t> wanted, const QuantSnapshot& got,
                        const std::string& context) {
  // The wanted ids are de-duplicated so that each one is counted once in held.
  std::sort(wanted.begin(), wanted.end());
  wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());
  size_t held = 0;
  // held is the number of distinct wanted ids that appear anywhere in the file; ids the file does
  // not hold add nothing.
  for (uint64_t id : wanted) held += std::find(all.ids.begin(), all.ids.end(), id) != all.ids.end();
  ASSERT_EQ(got.rows(), held) << context;
  EXPECT_EQ(got.dim, all.dim) << context;
  ASSERT_EQ(got.codes.size(), got.rows() * got.dim) << context;
  // Each returned row must match a file row later than the one matched before. This forces file
  // order and uses no file row twice.
  size_t previous = 0;
  for (size_t r = 0; r < got.rows(); ++r) {
    std::optional<size_t> match;
    // The first row may match anywhere from 0; each later row searches only after the previous
    // match.
    for (size_t j = r == 0 ? 0 : previous + 1; j < all.rows() && !match; ++j) {
      // A row matches only if its id, min, scale and all dim codes are the same. An id stored
      // twice may therefore match either copy, as long as the order holds.
      if (all.ids[j] == got.ids[r] && all.mins[j] == got.mins[r] && all.scales[j] == got.scales[r] &&
          std::equal(got.codes.begin() + r * got.dim, got.codes.begin() + (r + 1) * got.dim,
                     all.codes.begin() + j * all.dim)) {
        match = j;
      }
    }
    ASSERT_TRUE(match.has_value()) << context << ": row " << r << " (id " << got.ids[r] << ")";
    previous = *match;
  }
}

TEST(QuantRowsTest, WantedRowsMatchTheWholeDecode) {
  const auto vectors = testing::random_vectors(40, 5, 3);
  struct Layout {
    std::string name;
    std::vector<uint64_t> ids;
  };
  std::vector<Layout> layouts = {{"dense", {}}, {"gaps", {}}, {"unsorted with a repeat", {}}};
  // dense gives 100 to 139, gaps gives 100, 103 up to 217, and (i*17)%40+100 visits every value in
  // 100 to 139 once, since 17 and 40 share no factor.
  for (uint64_t i = 0; i < vectors.size(); ++i) {
    layouts[0].ids.push_back(100 + i);
    layouts[1].ids.push_back(100 + 3 * i);
    layouts[2].ids.push_back((i * 17) % 40 + 100);
  }
  // ids[7] is 139 and ids[30] is 130, so 130 is stored twice and 139 not at all.
  layouts[2].ids[7] = layouts[2].ids[30];
  for (const Layout& layout : layouts) {
    std::vector<IdVector> items;
    for (size_t i = 0; i < vectors.size(); ++i) items.push_back({layout.ids[i], vectors[i]});
    const std::string blob = write_index_blob(kQuantMagic, build_quant_snapshot(items).value()).value();
    const QuantSnapshot all = decode_quant_blob(blob).value();
    std::vector<uint64_t> every = layout.ids;
    std::sort(every.begin(), every.end());
    every.erase(std::unique(every.begin(), every.end()), every.end());
    // The sets are none, the smallest id, the largest id, a mix with ids the file does not hold
    // (99 and 1000 always, 104 in the gaps layout), every id, and only absent ids.
    const std::vector<std::vector<uint64_t>> wanted_sets = {
        {}, {every.front()}, {every.back()}, {every[5], 99, 104, 1000}, every, {0, 50, 10000},
    };
    // Each set is copied and sorted before the rows decoder is called.
    for (std::vector<uint64_t> wanted : wanted_sets) {
      std::sort(wanted.begin(), wanted.end());
      ASSERT_OK_AND_ASSIGN(QuantSnapshot got, decode_quant_blob_rows(blob, wanted));
      expect_wanted_rows(all, wanted, got, layout.name + ", " + std::to_string(wanted.size()) + " wanted");
    }
  }
}

TEST(QuantRowsTest, DamageGivesTheWholeDecodesAnswer) {
  const auto items = testing::as_items(testing::random_vectors(20, 4, 5));
  const std::string good = write_index_blob(kQuantMagic, build_quant_snapshot(items).value()).value();
  std::vector<uint64_t> every;
  for (const auto& it : items) every.push_back(it.first);
  std::sort(every.begin(), every.end());
  std::mt19937_64 rng(11);
  for (int round = 0; round < 400; ++round) {
    std::string bad = good;
    // Every third round truncates. The other rounds XOR one byte with a value from 1 to 255, so
    // the byte always changes.
    if (round % 3 == 0) {
      bad.resize(rng() % bad.size());
    } else {
      bad[rng() % bad.size()] ^= static_cast<char>(1 + rng() % 255);
    }
    auto whole = decode_quant_blob(bad);
    auto rows = decode_quant_blob_rows(bad, every);
    // The rows decoder must accept exactly what the whole decoder accepts, and must refuse with
    // the same message.
    ASSERT_EQ(whole.is_ok(), rows.is_ok()) << "round " << round << ": " << whole.message() << " / " << rows.message();
    if (whole.is_ok()) {
      expect_wanted_rows(*whole, every, *rows, "round " + std::to_string(round));
    } else {
      EXPECT_EQ(rows.message(), whole.message()) << "round " << round;
    }
  }
}

}  // namespace
}  // namespace quivra::vector

namespace quivra::vector {
namespace {

// The view's content as a matrix.
VectorMatrix as_matrix(const VectorMatrixView& view) {
  // Copies the view's dim, ids and values into an owning matrix so it can be compared with
  // operator==.
  VectorMatrix m;
  m.dim = view.dim();
  m.ids.assign(view.ids().begin(), view.ids().end());
  m.values.assign(view.values().begin(), view.values().end());
  return m;
}

TEST(VectorMatrixViewTest, ReadsInPlaceWhenAlignedAndCopiesOtherwise) {
  const auto items = testing::as_items(testing::random_vectors(25, 7, 13));
  const VectorMatrix matrix = build_vector_matrix(7, items).value();
  const std::string blob = write_index_blob(kVectorMatrixMagic, matrix).value();
  // The same bytes at an 8-aligned address and one byte past it.
  std::vector<uint64_t> storage(blob.size() / 8 + 2);
  char* aligned = reinterpret_cast<char*>(storage.data());
  for (const size_t shift : {size_t{0}, size_t{1}}) {
    std::memcpy(aligned + shift, blob.data(), blob.size());
    ASSERT_OK_AND_ASSIGN(VectorMatrixView view, VectorMatrixView::read(std::string_view(aligned + shift, blob.size())));
    // Only an 8-aligned buffer on a little-endian host is read in place. Otherwise the view makes
    // its own copy.
    EXPECT_EQ(view.borrowed(), shift == 0 && std::endian::native == std::endian::little);
    EXPECT_EQ(view.rows(), matrix.rows());
    EXPECT_EQ(as_matrix(view), matrix) << "shift " << shift;
    if (view.borrowed()) {
      // When borrowed, the ids are read straight from the buffer, right after the 8-byte header.
      EXPECT_EQ(static_cast<const void*>(view.ids().data()), static_cast<const void*>(aligned + 8));
    }
    // A copy keeps answering the same rows.
    const VectorMatrixView copy = view;
    EXPECT_EQ(as_matrix(copy), matrix);
  }
}

TEST(VectorMatrixViewTest, DamageGivesTheDecodersAnswer) {
  const auto items = testing::as_items(testing::random_vectors(12, 3, 21));
  const std::string good = write_index_blob(kVectorMatrixMagic, build_vector_matrix(3, items).value()).value();
  std::mt19937_64 rng(17);
  // The same damage scheme as the quant rows test: the view must accept exactly what
  // decode_vector_matrix_blob accepts, and must refuse with its message.
  for (int round = 0; round < 400; ++round) {
    std::string bad = good;
    if (round % 3 == 0) {
      bad.resize(rng() % bad.size());
    } else {
      bad[rng() % bad.size()] ^= static_cast<char>(1 + rng() % 255);
    }
    auto whole = decode_vector_matrix_blob(bad);
    auto view = VectorMatrixView::read(bad);
    ASSERT_EQ(whole.is_ok(), view.is_ok()) << "round " << round << ": " << whole.message() << " / " << view.message();
    if (whole.is_ok()) {
      EXPECT_EQ(as_matrix(*view), *whole) << "round " << round;
    } else {
      EXPECT_EQ(view.message(), whole.message()) << "round " << round;
    }
  }
}

}  // namespace
}  // namespace quivra::vector
