#include "sparse/qbm3.h"

#include <algorithm>
#include <array>
#include <concepts>
#include <bit>
#include <cstring>
#include <limits>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <utility>


#include "core/byte_codec.h"
#include "core/executor.h"
#include "sparse/postings_starts_internal.h"
#include "sparse/qbm3_internal.h"
#include "sparse/term_order_internal.h"

namespace quivra::sparse {

namespace {

constexpr std::string_view kMagic = "QBM3";
constexpr uint64_t kU32Limit = uint64_t{1} << 32;
constexpr size_t kMaxTermLength = 0xFFFF;
// Smallest dictionary entry (empty term), to cap reservations from term_count.
constexpr uint64_t kMinDictEntry = 2 + 12;
constexpr uint32_t kMaxTfVarintBytes = 5;

const core::Status& gap_error() {
  static const core::Status kError = core::Status::invalid_argument("QBM3 document id gap of 2^32 or more");
  return kError;
}

const core::Status& overlap_error() {
  static const core::Status kError = core::Status::corruption("overlapping QBM3 postings");
  return kError;
}

const core::Status& area_error() {
  static const core::Status kError = core::Status::invalid_argument("QBM3 postings area of 4 GiB or more");
  return kError;
}

bool by_doc_id(const Bm25Posting& a, const Bm25Posting& b) { return a.doc_id < b.doc_id; }

// The tf scores of the small tfs (those of most postings), each computed
// once per encoding by qbm3_tf_score itself.
struct BlockScratch {
  static constexpr uint32_t kScoredTfs = 64;
  explicit BlockScratch(float avg_doc_len) {
    for (uint32_t tf = 0; tf < kScoredTfs; ++tf) scores[tf] = qbm3_tf_score(tf, avg_doc_len);
  }
  float score(uint32_t tf, float avg_doc_len) const {
    return tf < kScoredTfs ? scores[tf] : qbm3_tf_score(tf, avg_doc_len);
  }
  std::array<float, kScoredTfs> scores{};
};

// Bytes of a block before its payload: last_doc_id u64, count u32,
// max_score f32, bit_width u8, delta_bytes u32, tf_bytes u32.
constexpr size_t kBlockHeaderBytes = 8 + 4 + 4 + 1 + 4 + 4;

template <std::integral T>
char* store_le(char* out, T v) {
  v = core::le_order(v);
  std::memcpy(out, &v, sizeof(T));
  return out + sizeof(T);
}

// Appends the blocks of one term's sorted postings to `area`. Each block is
// laid out in stack buffers and joins the area in one append.
core::Status append_blocks(std::span<const Bm25Posting> list, float avg_doc_len, const BlockScratch& scratch,
                           std::string& area) {
  std::array<uint32_t, kQbm3BlockSize> deltas;
  // The header, the packed deltas (at most 4 bytes each) and the tf varints
  // (at most kMaxTfVarintBytes each).
  std::array<char, kBlockHeaderBytes + kQbm3BlockSize * (4 + kMaxTfVarintBytes)> block;
  std::array<char, kQbm3BlockSize * kMaxTfVarintBytes> tfs;
  uint64_t previous = 0;  // the full id the next delta is taken against
  for (size_t start = 0; start < list.size(); start += kQbm3BlockSize) {
    const size_t count = std::min<size_t>(kQbm3BlockSize, list.size() - start);
    uint32_t max_delta = 0;
    float max_score = 0.0f;
    size_t tf_bytes = 0;
    for (size_t i = 0; i < count; ++i) {
      const Bm25Posting& p = list[start + i];
      if (p.doc_id - previous >= kU32Limit) return gap_error();
      const uint32_t delta = static_cast<uint32_t>(p.doc_id) - static_cast<uint32_t>(previous);
      deltas[i] = delta;
      max_delta = std::max(max_delta, delta);
      previous = p.doc_id;
      const float score = scratch.score(p.tf, avg_doc_len);
      if (score > max_score) max_score = score;  // NaN never wins
      uint32_t tf = p.tf == 0 ? 0 : p.tf - 1;
      while (tf >= 0x80) {
        tfs[tf_bytes++] = static_cast<char>((tf & 0x7F) | 0x80);
        tf >>= 7;
      }
      tfs[tf_bytes++] = static_cast<char>(tf);
    }
    const unsigned bit_width = static_cast<unsigned>(std::bit_width(max_delta));
    const size_t delta_bytes = (count * bit_width + 7) / 8;
    char* out = block.data();
    out = store_le<uint64_t>(out, list[start + count - 1].doc_id);
    out = store_le<uint32_t>(out, static_cast<uint32_t>(count));
    out = store_le<uint32_t>(out, std::bit_cast<uint32_t>(max_score));
    *out++ = static_cast<char>(bit_width);
    out = store_le<uint32_t>(out, static_cast<uint32_t>(delta_bytes));
    out = store_le<uint32_t>(out, static_cast<uint32_t>(tf_bytes));
    if (bit_width > 0) {
      // Fields laid end to end from the lowest bit of the first byte: each
      // field joins the bits not yet written (fewer than 8, so a field of
      // up to 32 bits fits beside them), whole bytes leave from the bottom.
      uint64_t pending = 0;
      unsigned pending_bits = 0;
      char* packed = out;
      for (size_t i = 0; i < count; ++i) {
        pending |= uint64_t{deltas[i]} << pending_bits;
        pending_bits += bit_width;
        while (pending_bits >= 8) {
          *packed++ = static_cast<char>(pending & 0xFF);
          pending >>= 8;
          pending_bits -= 8;
        }
      }
      if (pending_bits > 0) *packed = static_cast<char>(pending & 0xFF);
      out += delta_bytes;
    }
    std::memcpy(out, tfs.data(), tf_bytes);
    out += tf_bytes;
    area.append(block.data(), static_cast<size_t>(out - block.data()));
    if (area.size() >= kU32Limit) return area_error();
  }
  return core::OkStatus();
}

}  // namespace

float qbm3_tf_score(uint32_t tf, float avg_doc_len) {
  const float t = static_cast<float>(tf);
  const float a = avg_doc_len > 1.0f ? avg_doc_len : 1.0f;  // NaN gives 1 too
  float x = t * 0.75f;
  x = x / a;
  x = x + 0.25f;
  x = x * 1.2f;
  x = x + t;
  const float y = t * 2.2f;
  return y / x;
}

namespace {

using detail::Qbm3TermInput;

// The postings of a run of consecutive terms (in file order), encoded apart
// from the others: their bytes as one piece of the postings area, and per
// term its offset in the piece, its length and its document frequency.
struct EncodedRun {
  std::string area;
  std::vector<uint64_t> offsets;
  std::vector<uint64_t> lengths;
  std::vector<uint32_t> doc_freqs;
  core::Status status;
};

// The terms of an encoding and where each one's postings are read: from the
// spans of the inputs, or written by a fill into a list of the run.
struct SpanTerms {
  std::span<const Qbm3TermInput> inputs;
  size_t size() const { return inputs.size(); }
  std::string_view term(size_t i) const { return inputs[i].term; }
  uint32_t doc_freq(size_t i) const { return inputs[i].doc_freq; }
  std::span<const Bm25Posting> postings(size_t i, Bm25PostingList&) const { return inputs[i].postings; }
  void all_filled() const {}
};

struct FilledTerms {
  std::span<const Qbm3FilledTermInput> inputs;
  Qbm3PostingsFill fill;
  core::FunctionRef<void()> filled;
  size_t size() const { return inputs.size(); }
  std::string_view term(size_t i) const { return inputs[i].term; }
  uint32_t doc_freq(size_t i) const { return inputs[i].doc_freq; }
  std::span<const Bm25Posting> postings(size_t i, Bm25PostingList& list) const {
    fill(i, list);
    return list;
  }
  void all_filled() const { filled(); }
};

// Encodes terms [begin, end) of `terms` into `run`.
template <typename Terms>
core::Status encode_run(const Terms& terms, size_t begin, size_t end, float avg_doc_len, EncodedRun& run) {
  run.offsets.reserve(end - begin);
  run.lengths.reserve(end - begin);
  run.doc_freqs.reserve(end - begin);
  BlockScratch scratch(avg_doc_len);
  Bm25PostingList filled;
  Bm25PostingList sorted;
  for (size_t t = begin; t < end; ++t) {
    std::span<const Bm25Posting> list = terms.postings(t, filled);
    if (!std::is_sorted(list.begin(), list.end(), by_doc_id)) {
      sorted.assign(list.begin(), list.end());
      std::stable_sort(sorted.begin(), sorted.end(), by_doc_id);
      list = sorted;
    }
    if (list.size() >= kU32Limit) return area_error();
    const uint64_t offset = run.area.size();
    core::put_u32(run.area, static_cast<uint32_t>(list.size()));
    core::put_u32(run.area, static_cast<uint32_t>((list.size() + kQbm3BlockSize - 1) / kQbm3BlockSize));
    RETURN_IF_ERROR(append_blocks(list, avg_doc_len, scratch, run.area));
    run.offsets.push_back(offset);
    run.lengths.push_back(run.area.size() - offset);
    run.doc_freqs.push_back(terms.doc_freq(t));
  }
  return core::OkStatus();
}

// The image of `terms` (in file order), cut into runs of `terms_per_run`
// encoded at once.
template <typename Terms>
core::Result<std::string> encode_terms_in_runs(const Terms& terms, uint32_t doc_count, float avg_doc_len,
                                               size_t terms_per_run, std::vector<std::string>* sorted_terms) {
  terms_per_run = std::max<size_t>(terms_per_run, 1);
  const size_t run_count = (terms.size() + terms_per_run - 1) / terms_per_run;
  if (sorted_terms != nullptr) sorted_terms->assign(terms.size(), std::string());

  std::vector<EncodedRun> runs(run_count);
  const auto encode = [&](size_t r) {
    const size_t begin = r * terms_per_run;
    const size_t end = std::min(terms.size(), begin + terms_per_run);
    runs[r].status = encode_run(terms, begin, end, avg_doc_len, runs[r]);
    if (sorted_terms != nullptr) {
      for (size_t i = begin; i < end; ++i) (*sorted_terms)[i] = std::string(terms.term(i));
    }
  };
  if (run_count > 1) {
    core::parallel_for(0, run_count, 1, [&](size_t begin, size_t end) {
      for (size_t r = begin; r < end; ++r) encode(r);
    });
  } else if (run_count == 1) {
    encode(0);
  }
  terms.all_filled();
  uint64_t area_size = 0;
  uint64_t dict_size = 0;
  for (const EncodedRun& run : runs) {
    RETURN_IF_ERROR(run.status);
    area_size += run.area.size();
  }
  if (area_size >= kU32Limit) return area_error();
  for (size_t i = 0; i < terms.size(); ++i) dict_size += 2 + std::min(terms.term(i).size(), kMaxTermLength) + 12;

  std::string image;
  image.reserve(kQbm3HeaderSize + dict_size + area_size);
  image.append(kMagic);
  core::put_u8(image, kQbm3Version);
  image.append(3, '\0');
  core::put_u32(image, doc_count);
  core::put_f32(image, avg_doc_len);
  core::put_u32(image, static_cast<uint32_t>(terms.size()));
  uint64_t base = 0;
  size_t t = 0;
  for (const EncodedRun& run : runs) {
    for (size_t i = 0; i < run.offsets.size(); ++i, ++t) {
      const std::string_view term = terms.term(t);
      const size_t term_len = std::min(term.size(), kMaxTermLength);
      core::put_u16(image, static_cast<uint16_t>(term_len));
      image.append(term.data(), term_len);
      core::put_u32(image, run.doc_freqs[i]);
      core::put_u32(image, static_cast<uint32_t>(base + run.offsets[i]));
      core::put_u32(image, static_cast<uint32_t>(run.lengths[i]));
    }
    base += run.area.size();
  }
  for (const EncodedRun& run : runs) image.append(run.area);
  return image;
}

}  // namespace

namespace {

// The image of the postings, document frequencies, document count and
// average length of a snapshot or a live index (the same fields), the terms
// cut into runs of `terms_per_run` encoded at once.
template <typename Maps>
core::Result<std::string> encode_maps_in_runs(const Maps& snapshot, size_t terms_per_run,
                                             std::vector<std::string>* sorted_terms) {
  std::vector<Qbm3TermInput> terms;
  terms.reserve(snapshot.postings.size());
  for (const auto& [term, list] : snapshot.postings) terms.push_back(Qbm3TermInput{term, list, 0});
  // Bytes compare as unsigned values; keys are distinct, so the order is the
  // same however the sort runs.
  const auto by_term = [](const Qbm3TermInput& a, const Qbm3TermInput& b) { return a.term < b.term; };
  const bool parallel = terms.size() > std::max<size_t>(terms_per_run, 1);
  if (parallel) {
    core::parallel_sort(terms.begin(), terms.end(), by_term);
  } else {
    std::sort(terms.begin(), terms.end(), by_term);
  }
  // A term missing from doc_freq counts its postings.
  const auto look_up = [&](size_t i) {
    const auto df = snapshot.doc_freq.find(terms[i].term);
    terms[i].doc_freq =
        df != snapshot.doc_freq.end() ? df->second : static_cast<uint32_t>(terms[i].postings.size());
  };
  if (parallel) {
    core::parallel_for(0, terms.size(), 1, [&](size_t begin, size_t end) {
      for (size_t i = begin; i < end; ++i) look_up(i);
    });
  } else {
    for (size_t i = 0; i < terms.size(); ++i) look_up(i);
  }
  return detail::encode_qbm3_terms(terms, snapshot.doc_count, snapshot.avg_doc_len, terms_per_run, sorted_terms);
}

}  // namespace

namespace detail {

core::Result<std::string> encode_qbm3_in_runs(const Bm25Snapshot& snapshot, size_t terms_per_run,
                                              std::vector<std::string>* sorted_terms) {
  return encode_maps_in_runs(snapshot, terms_per_run, sorted_terms);
}

core::Result<std::string> encode_qbm3_terms(std::span<const Qbm3TermInput> terms, uint32_t doc_count,
                                            float avg_doc_len, size_t terms_per_run,
                                            std::vector<std::string>* sorted_terms) {
  return encode_terms_in_runs(SpanTerms{terms}, doc_count, avg_doc_len, terms_per_run, sorted_terms);
}

}  // namespace detail

core::Result<std::string> encode_qbm3(const Bm25Snapshot& snapshot, std::vector<std::string>* sorted_terms) {
  return detail::encode_qbm3_in_runs(snapshot, detail::kQbm3TermsPerRun, sorted_terms);
}

core::Result<std::string> encode_qbm3_sorted_terms(std::span<const Qbm3TermInput> terms, uint32_t doc_count,
                                                   float avg_doc_len, std::vector<std::string>* sorted_terms) {
  return detail::encode_qbm3_terms(terms, doc_count, avg_doc_len, detail::kQbm3TermsPerRun, sorted_terms);
}

core::Result<std::string> encode_qbm3_sorted_terms(std::span<const Qbm3FilledTermInput> terms,
                                                   Qbm3PostingsFill fill, core::FunctionRef<void()> filled,
                                                   uint32_t doc_count, float avg_doc_len,
                                                   std::vector<std::string>* sorted_terms) {
  return encode_terms_in_runs(FilledTerms{terms, fill, filled}, doc_count, avg_doc_len, detail::kQbm3TermsPerRun,
                              sorted_terms);
}

core::Result<std::string> encode_qbm3(const Bm25Index& index, std::vector<std::string>* sorted_terms) {
  return encode_maps_in_runs(index, detail::kQbm3TermsPerRun, sorted_terms);
}

namespace {

template <typename Source>
core::Status write_qbm3_file_of(core::FileSystem& fs, const std::string& path, const Source& source) {
  if (path.find('/') != std::string::npos) RETURN_IF_ERROR(fs.create_dir_all(core::parent_dir(path)));
  ASSIGN_OR_RETURN(const std::string image, encode_qbm3(source));
  return core::replace_file(fs, path, image, core::with_extension(path, "qbm3.tmp"));
}

}  // namespace

core::Status write_qbm3_file(core::FileSystem& fs, const std::string& path, const Bm25Snapshot& snapshot) {
  return write_qbm3_file_of(fs, path, snapshot);
}

core::Status write_qbm3_file(core::FileSystem& fs, const std::string& path, const Bm25Index& index) {
  return write_qbm3_file_of(fs, path, index);
}

namespace {

// The magic and version every QBM3 reader checks first, with the texts of
// the full parse.
core::Status check_qbm3_magic_and_version(std::string_view bytes) {
  if (bytes.size() < kQbm3HeaderSize || bytes.substr(0, 4) != kMagic) return core::Status::corruption("invalid QBM3 magic");
  const auto version = static_cast<uint8_t>(bytes[4]);
  if (version != kQbm3Version) {
    return core::Status::corruption("unsupported QBM3 version " + std::to_string(version) + " (expected " +
                                    std::to_string(kQbm3Version) + ")");
  }
  return core::OkStatus();
}

// Walks the dictionary of `bytes` (whose magic and version passed), from
// offset 20, in file order, handing `entry` each entry's place, the offset
// of its length field, the entry and its term; answers the postings base
// (the offset after the last entry). With `as_written`, checks in the same
// walk what check_qbm3_dictionary checks. `ascending` (given to `entry`)
// tells whether the term follows the one before strictly by bytes (true
// for the first); it is worked out only when `kOrder` or `as_written`, and
// is true otherwise. Errors: "truncated QBM3 dict", "truncated QBM3 dict
// entry"; with `as_written`, "unordered QBM3 dict" and "QBM3 postings not
// back to back".
template <bool kOrder, typename Entry>
core::Result<uint64_t> walk_qbm3_dictionary(std::string_view bytes, bool as_written, Entry&& entry) {
  const uint64_t size = bytes.size();
  const uint32_t term_count = core::get_u32(bytes, 16);
  uint64_t pos = kQbm3HeaderSize;
  std::string_view previous;
  uint64_t next_offset = 0;  // where the entry's list must start, from the postings base
  for (uint32_t i = 0; i < term_count; ++i) {
    if (size - pos < 2) return core::Status::corruption("truncated QBM3 dict");
    const uint64_t start = pos;
    Qbm3DictEntry e;
    e.term_len = core::get_u16(bytes, pos);
    e.term_offset = pos + 2;
    if (size - e.term_offset < uint64_t{e.term_len} + 12) return core::Status::corruption("truncated QBM3 dict entry");
    const std::string_view term = bytes.substr(e.term_offset, e.term_len);
    pos = e.term_offset + e.term_len;
    e.doc_freq = core::get_u32(bytes, pos);
    e.postings_offset = core::get_u32(bytes, pos + 4);
    e.postings_len = core::get_u32(bytes, pos + 8);
    pos += 12;
    bool ascending = true;
    if ((kOrder || as_written) && i > 0) ascending = previous < term;
    if (as_written) {
      if (!ascending && !detail::term_follows_as_written(previous, term)) {
        return core::Status::corruption("unordered QBM3 dict");
      }
      if (e.postings_offset != next_offset) return core::Status::corruption("QBM3 postings not back to back");
      next_offset += e.postings_len;
    }
    entry(i, start, e, term, ascending);
    previous = term;
  }
  // Past the dictionary, exactly the lists it places.
  if (as_written && size - pos != next_offset) return core::Status::corruption("QBM3 postings not back to back");
  return pos;
}

}  // namespace

core::Result<Qbm3View> parse_qbm3_header(std::string_view bytes, Qbm3ListChecks checks) {
  RETURN_IF_ERROR(check_qbm3_magic_and_version(bytes));
  Qbm3View view;
  view.bytes = bytes;
  view.doc_count = core::get_u32(bytes, 8);
  view.avg_doc_len = core::get_f32(bytes, 12);
  view.term_count = core::get_u32(bytes, 16);
  view.dict.reserve(std::min<uint64_t>(view.term_count, (bytes.size() - kQbm3HeaderSize) / kMinDictEntry));
  ASSIGN_OR_RETURN(view.postings_base,
                   walk_qbm3_dictionary<false>(bytes, checks == Qbm3ListChecks::AsWritten,
                                               [&](uint32_t, uint64_t, const Qbm3DictEntry& entry, std::string_view,
                                                   bool) { view.dict.push_back(entry); }));
  view.lists = std::make_shared<Qbm3ListMemo>(view.term_count);
  return view;
}

namespace {

// The first (up to) 8 bytes of a term as a number that orders like the
// bytes: big-endian, zero-padded.
uint64_t dict_term_prefix(std::string_view term) {
  if (term.size() >= 8) return __builtin_bswap64(core::load_le64(term.data()));
  uint64_t key = 0;
  for (size_t i = 0; i < term.size(); ++i) key |= uint64_t{static_cast<uint8_t>(term[i])} << (56 - 8 * i);
  return key;
}

}  // namespace

core::Result<std::shared_ptr<const Qbm3DictIndex>> Qbm3DictIndex::build(std::string_view bytes,
                                                                        Qbm3ListChecks checks) {
  RETURN_IF_ERROR(check_qbm3_magic_and_version(bytes));
  const uint64_t size = bytes.size();
  auto index = std::make_shared<Qbm3DictIndex>();
  index->file_size_ = size;
  index->doc_count_ = core::get_u32(bytes, 8);
  index->avg_doc_len_ = core::get_f32(bytes, 12);
  index->term_count_ = core::get_u32(bytes, 16);
  for (uint32_t tf = 0; tf < kFactors; ++tf) index->tf_factors_[tf] = qbm3_tf_score(tf, index->avg_doc_len_);
  const uint64_t most = std::min<uint64_t>(index->term_count_, (size - kQbm3HeaderSize) / kMinDictEntry);
  index->sample_offsets_.reserve(static_cast<size_t>(most / kStride + 1));
  index->sample_prefixes_.reserve(static_cast<size_t>(most / kStride + 1));
  ASSIGN_OR_RETURN(index->postings_base_,
                   walk_qbm3_dictionary<true>(bytes, checks == Qbm3ListChecks::AsWritten,
                                              [&](uint32_t i, uint64_t start, const Qbm3DictEntry&,
                                                  std::string_view term, bool ascending) {
                                                if (!ascending) index->sorted_ = false;
                                                if (i % kStride == 0) {
                                                  index->sample_offsets_.push_back(start);
                                                  index->sample_prefixes_.push_back(dict_term_prefix(term));
                                                }
                                              }));
  index->lists_ = std::make_shared<Qbm3ListMemo>(index->term_count_);
  if (!index->sorted_) {
    // Rare (the writer sorts): the whole dictionary, searched as a parsed
    // view is.
    ASSIGN_OR_RETURN(Qbm3View view, parse_qbm3_header(bytes));
    index->unsorted_ = std::move(view.dict);
    index->sample_offsets_ = {};
    index->sample_prefixes_ = {};
  }
  return std::shared_ptr<const Qbm3DictIndex>(std::move(index));
}

std::optional<Qbm3DictEntry> Qbm3DictIndex::find(std::string_view bytes, std::string_view token,
                                                 uint32_t* position) const {
  const uint64_t size = bytes.size();
  // The entry whose length field starts at `at`, when it lies in the bytes.
  const auto entry_at = [&](uint64_t at) -> std::optional<Qbm3DictEntry> {
    if (at > size || size - at < 2) return std::nullopt;
    Qbm3DictEntry entry;
    entry.term_len = core::get_u16(bytes, at);
    entry.term_offset = at + 2;
    if (size - entry.term_offset < uint64_t{entry.term_len} + 12) return std::nullopt;
    const uint64_t fields = entry.term_offset + entry.term_len;
    entry.doc_freq = core::get_u32(bytes, fields);
    entry.postings_offset = core::get_u32(bytes, fields + 4);
    entry.postings_len = core::get_u32(bytes, fields + 8);
    return entry;
  };
  const auto term_of = [&](const Qbm3DictEntry& entry) { return bytes.substr(entry.term_offset, entry.term_len); };
  if (!sorted_) {
    // The binary search of a parsed view, over the kept dictionary.
    size_t n = unsorted_.size();
    if (n == 0) return std::nullopt;
    size_t base = 0;
    while (n > 1) {
      const size_t half = n / 2;
      if (!(term_of(unsorted_[base + half]) > token)) base += half;
      n -= half;
    }
    if (term_of(unsorted_[base]) != token) return std::nullopt;
    if (position != nullptr) *position = static_cast<uint32_t>(base);
    return unsorted_[base];
  }
  if (sample_offsets_.empty()) return std::nullopt;
  // The last sample whose term is at or before the token.
  const uint64_t prefix = dict_term_prefix(token);
  size_t lo = 0;
  size_t hi = sample_offsets_.size();  // samples [lo, hi) undecided; sample lo - 1 is at or before
  while (lo < hi) {
    const size_t mid = lo + (hi - lo) / 2;
    bool at_or_before;
    if (sample_prefixes_[mid] != prefix) {
      at_or_before = sample_prefixes_[mid] < prefix;
    } else {
      const std::optional<Qbm3DictEntry> entry = entry_at(sample_offsets_[mid]);
      if (!entry) return std::nullopt;
      at_or_before = !(term_of(*entry) > token);
    }
    if (at_or_before) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  if (lo == 0) return std::nullopt;  // before the first term
  const size_t sample = lo - 1;
  const uint64_t first = uint64_t{sample} * kStride;
  const uint64_t last = std::min<uint64_t>(first + kStride, term_count_);
  uint64_t at = sample_offsets_[sample];
  for (uint64_t i = first; i < last; ++i) {
    const std::optional<Qbm3DictEntry> entry = entry_at(at);
    if (!entry) return std::nullopt;
    const int order = term_of(*entry).compare(token);
    if (order == 0) {
      if (position != nullptr) *position = static_cast<uint32_t>(i);
      return entry;
    }
    if (order > 0) return std::nullopt;
    at = entry->term_offset + entry->term_len + 12;
  }
  return std::nullopt;
}

std::optional<std::shared_ptr<const void>> Qbm3DictIndex::found(std::string_view token) const {
  std::shared_lock lock(found_mu_);
  const auto it = found_.find(token);
  if (it == found_.end()) return std::nullopt;
  return it->second;
}

void Qbm3DictIndex::keep_found(std::string_view token, std::shared_ptr<const void> record, uint64_t bytes) const {
  std::unique_lock lock(found_mu_);
  if (found_.find(token) != found_.end()) return;  // kept meanwhile by another search
  if (found_bytes_ + bytes > kMaxFoundBytes) {
    found_.clear();
    found_bytes_ = 0;
  }
  if (bytes > kMaxFoundBytes) return;
  found_.emplace(std::string(token), std::move(record));
  found_bytes_ += bytes;
}

Qbm3ListMemo::Qbm3ListMemo(uint32_t term_count)
    : words_((uint64_t{term_count} + 63) / 64),
      bits_(std::make_unique<std::atomic<uint64_t>[]>(static_cast<size_t>(words_))) {}

void Qbm3ListMemo::note(uint32_t position, bool sound) {
  checks_.fetch_add(1, std::memory_order_relaxed);
  const uint64_t word = position / 64;
  if (sound && word < words_) bits_[word].fetch_or(uint64_t{1} << (position % 64), std::memory_order_release);
}

uint64_t Qbm3DictIndex::memory_bytes() const {
  return sizeof(Qbm3DictIndex) + 8 * (sample_offsets_.capacity() + sample_prefixes_.capacity()) +
         unsorted_.capacity() * sizeof(Qbm3DictEntry) + lists_->memory_bytes();
}

Qbm3View qbm3_view_with_index(std::string_view bytes, std::shared_ptr<const Qbm3DictIndex> index) {
  Qbm3View view;
  view.bytes = bytes;
  view.postings_base = index->postings_base();
  view.doc_count = index->doc_count();
  view.avg_doc_len = index->avg_doc_len();
  view.term_count = index->term_count();
  view.lists = index->lists();
  view.index = std::move(index);
  return view;
}

namespace {

uint32_t saturating_add(uint32_t a, uint32_t b) {
  return b > std::numeric_limits<uint32_t>::max() - a ? std::numeric_limits<uint32_t>::max() : a + b;
}

// Merges `more` into `list`, both in ascending id order: a document in both
// keeps one posting with the sum of its term frequencies. Lists out of
// order (ids that wrapped) are joined as they are.
void merge_cut_term_postings(Bm25PostingList& list, Bm25PostingList&& more) {
  const auto ascending = [](const Bm25PostingList& l) {
    return std::is_sorted(l.begin(), l.end(),
                          [](const Bm25Posting& a, const Bm25Posting& b) { return a.doc_id < b.doc_id; });
  };
  if (!ascending(list) || !ascending(more)) {
    list.insert(list.end(), more.begin(), more.end());
    return;
  }
  Bm25PostingList merged;
  merged.reserve(list.size() + more.size());
  size_t i = 0;
  size_t j = 0;
  while (i < list.size() || j < more.size()) {
    if (j == more.size() || (i < list.size() && list[i].doc_id < more[j].doc_id)) {
      merged.push_back(list[i++]);
    } else if (i == list.size() || more[j].doc_id < list[i].doc_id) {
      merged.push_back(more[j++]);
    } else {
      merged.push_back(Bm25Posting{list[i].doc_id, saturating_add(list[i].tf, more[j].tf)});
      ++i;
      ++j;
    }
  }
  list = std::move(merged);
}

}  // namespace

core::Result<Bm25Snapshot> decode_qbm3(std::string_view bytes) {
  ASSIGN_OR_RETURN(const Qbm3View view, parse_qbm3_header(bytes));
  ASSIGN_OR_RETURN(const Qbm3ListReader lists, Qbm3ListReader::make(view, Qbm3ListChecks::Decoder));
  Bm25Snapshot snapshot;
  snapshot.doc_count = view.doc_count;
  snapshot.avg_doc_len = view.avg_doc_len;
  bool sorted = true;
  for (uint32_t i = 0; i < view.term_count; ++i) {
    if (i >= view.dict.size()) return core::Status::corruption("term index out of range");
    const Qbm3DictEntry& entry = view.dict[i];
    std::string term(view.term(i));
    ASSIGN_OR_RETURN(const Qbm3ListSpan span, lists.span(i));
    Bm25PostingList list;
    // Every posting takes at least one byte (its tf varint).
    list.reserve(std::min<uint64_t>(span.count, span.limit - span.start - 8));
    uint64_t previous = 0;
    RETURN_IF_ERROR(lists.read(span, [&](const Qbm3Block& block) {
      for (uint32_t j = 0; j < block.count; ++j) {
        if (block.ids[j] < previous) sorted = false;  // the u64 sum wrapped
        previous = block.ids[j];
        list.push_back(Bm25Posting{block.ids[j], block.tfs[j]});
      }
      return core::OkStatus();
    }));
    for (const Bm25Posting& p : list) {
      uint32_t& length = snapshot.doc_lengths[p.doc_id];
      length = saturating_add(length, p.tf);
    }
    auto [at, inserted] = snapshot.postings.try_emplace(std::move(term), std::move(list));
    if (inserted) {
      snapshot.doc_freq.insert_or_assign(at->first, entry.doc_freq);
    } else {
      // Tokens longer than the stored maximum that share their first 65535
      // bytes are stored as neighbouring entries of one cut term: one term
      // in memory, holding the postings of all of them.
      merge_cut_term_postings(at->second, std::move(list));
      snapshot.doc_freq.insert_or_assign(at->first, static_cast<uint32_t>(at->second.size()));
    }
  }
  snapshot.postings_sorted = sorted;
  return snapshot;
}

namespace {

core::Status irregular_list_error() { return core::Status::corruption("irregular QBM3 list"); }

core::Status irregular_block_error() { return core::Status::corruption("irregular QBM3 block"); }

// Whether a decoded block is laid out as the writer lays it out (see
// Qbm3ListChecks::AsWritten): it holds `expected` postings whose ids follow
// `previous` strictly ascending (the first posting of a list, `first`, may
// be id 0), its sizes and bit width those of its deltas and varints (the
// varints ending at `tf_end`), its last id its header's, its max_score the
// writer's: from 0, the largest qbm3_tf_score of its tfs under
// `avg_doc_len` (`factors` holding those of the small tfs).
core::Status check_block_as_written(const Qbm3BlockHeader& header, const Qbm3Block& block, uint64_t previous,
                                    bool first, uint64_t tf_end, uint32_t expected,
                                    std::span<const float> factors, float avg_doc_len) {
  if (block.count != expected) return irregular_list_error();
  if (header.delta_bytes != (uint64_t{block.count} * header.bit_width + 7) / 8 || tf_end != header.payload_end) {
    return irregular_block_error();
  }
  uint64_t max_delta = 0;
  for (uint32_t j = 0; j < block.count; ++j) {
    const uint64_t id = block.ids[j];
    // Each id is the previous one plus a delta below 2^32: a smaller one
    // wrapped, an equal one repeats a document.
    if (id < previous || (id == previous && !(first && j == 0))) {
      return core::Status::corruption("unordered QBM3 postings");
    }
    max_delta = std::max(max_delta, id - previous);
    previous = id;
  }
  if (header.bit_width != std::bit_width(max_delta) || header.last_doc_id != block.ids[block.count - 1]) {
    return irregular_block_error();
  }
  // As the writer computes it (NaN never wins).
  float max_score = 0.0f;
  for (uint32_t j = 0; j < block.count; ++j) {
    const uint32_t tf = block.tfs[j];
    const float score = tf < factors.size() ? factors[tf] : qbm3_tf_score(tf, avg_doc_len);
    if (score > max_score) max_score = score;
  }
  if (std::bit_cast<uint32_t>(header.max_score) != std::bit_cast<uint32_t>(max_score)) return irregular_block_error();
  return core::OkStatus();
}

}  // namespace

core::Result<Qbm3ListReader> Qbm3ListReader::make(const Qbm3View& view, Qbm3ListChecks checks) {
  std::vector<uint64_t> starts;
  starts.reserve(view.dict.size());
  uint64_t first = std::numeric_limits<uint64_t>::max();
  for (const Qbm3DictEntry& entry : view.dict) {
    starts.push_back(view.postings_base + entry.postings_offset);
    first = std::min(first, starts.back());
  }
  if (checks == Qbm3ListChecks::AsWritten) {
    for (size_t i = 1; i < view.dict.size(); ++i) {
      if (!detail::term_follows_as_written(view.term(i - 1), view.term(i))) return core::Status::corruption("unordered QBM3 dict");
    }
    const uint64_t expected = view.dict.empty() ? view.bytes.size() : first;
    if (expected != view.postings_base) return core::Status::corruption("QBM3 postings not back to back");
  }
  return Qbm3ListReader(view, checks, std::make_shared<const detail::PostingsStarts>(std::move(starts)));
}

Qbm3ListReader::Qbm3ListReader(const Qbm3View& view, Qbm3ListChecks checks,
                               std::shared_ptr<const detail::PostingsStarts> starts)
    : view_(&view), checks_(checks), starts_(std::move(starts)) {
  if (checks_ == Qbm3ListChecks::AsWritten) {
    for (uint32_t tf = 0; tf < kFactors; ++tf) tf_factors_[tf] = qbm3_tf_score(tf, view.avg_doc_len);
  }
}

core::Result<Qbm3ListSpan> Qbm3ListReader::span(size_t i) const {
  const std::string_view bytes = view_->bytes;
  const uint64_t size = bytes.size();
  const uint64_t at = view_->postings_base + view_->dict[i].postings_offset;
  if (at > size || size - at < 8) return core::Status::corruption("truncated QBM3 postings");
  // The list must end before the next list starts.
  const std::optional<uint64_t> limit = starts_->limit(at, size);
  if (!limit || *limit - at < 8) return overlap_error();
  Qbm3ListSpan list{at, *limit, core::get_u32(bytes, at), core::get_u32(bytes, at + 4)};
  if (checks_ == Qbm3ListChecks::AsWritten &&
      list.block_count != (uint64_t{list.count} + kQbm3BlockSize - 1) / kQbm3BlockSize) {
    return irregular_list_error();
  }
  return list;
}

namespace {

// The blocks of `list` in order, each handed to `block`, with the checks of
// `as_written` (see Qbm3ListChecks; `factors` and `avg_doc_len` give the
// writer's max_score).
core::Status read_list_blocks(std::string_view bytes, const Qbm3ListSpan& list, bool as_written,
                              std::span<const float> factors, float avg_doc_len,
                              core::FunctionRef<core::Status(const Qbm3Block&)> block) {
  const uint64_t size = bytes.size();
  Qbm3Block decoded;
  uint64_t pos = list.start + 8;
  uint64_t previous = 0;
  uint32_t left = list.count;
  for (uint32_t b = 0; b < list.block_count; ++b) {
    if (size - pos < kQbm3BlockHeaderSize) return core::Status::corruption("truncated QBM3 block header");
    const std::optional<Qbm3BlockHeader> header = read_qbm3_block_header(bytes, pos);
    if (!header) return core::Status::corruption("truncated QBM3 block payload");
    if (header->payload_end > list.limit) return overlap_error();
    uint64_t tf_end = 0;
    RETURN_IF_ERROR(detail::decode_qbm3_block_to(bytes, *header, previous, decoded, &tf_end));
    if (as_written) {
      RETURN_IF_ERROR(check_block_as_written(*header, decoded, previous, b == 0, tf_end,
                                             std::min(left, kQbm3BlockSize), factors, avg_doc_len));
      left -= decoded.count;
    }
    previous = decoded.ids[decoded.count - 1];
    RETURN_IF_ERROR(block(decoded));
    pos = header->payload_end;
  }
  if (as_written && (left != 0 || pos != list.limit)) return irregular_list_error();
  return core::OkStatus();
}

}  // namespace

core::Status Qbm3ListReader::read(const Qbm3ListSpan& list,
                                  core::FunctionRef<core::Status(const Qbm3Block&)> block) const {
  return read_list_blocks(view_->bytes, list, checks_ == Qbm3ListChecks::AsWritten, tf_factors_,
                          view_->avg_doc_len, block);
}

core::Status check_qbm3_dictionary(std::string_view bytes) {
  RETURN_IF_ERROR(check_qbm3_magic_and_version(bytes));
  return walk_qbm3_dictionary<false>(bytes, true, [](uint32_t, uint64_t, const Qbm3DictEntry&, std::string_view,
                                                     bool) {}).status();
}

namespace {

// qbm3_tf_score(tf, avg_doc_len) of the tfs 1 up to the largest asked for,
// each computed once when first asked for, and whether they never decrease
// up to there (so that the largest score of a set of tfs is that of the
// largest tf, as the writer finds it by comparing scores).
class TfScoreRun {
 public:
  explicit TfScoreRun(float avg_doc_len) : avg_(avg_doc_len) {}

  // The score of `tf` (1..128); false when the scores of the tfs up to it
  // decrease somewhere.
  bool rising_to(uint32_t tf, float& score) {
    for (; filled_ < tf; ++filled_) {
      const float next = qbm3_tf_score(filled_ + 1, avg_);
      if (filled_ > 0 && !(next >= scores_[filled_ - 1])) rising_ = false;
      scores_[filled_] = next;
    }
    score = scores_[tf - 1];
    return rising_;
  }

 private:
  float avg_;
  uint32_t filled_ = 0;
  bool rising_ = true;
  std::array<float, kQbm3BlockSize> scores_{};
};

// The deltas of a block, seen whole: the first one, whether all the others
// are above 0, whether one of them takes the whole bit width (the largest
// has the block's bit width as its bit length), and their sum.
struct DeltaSpread {
  uint64_t first = 0;
  bool rest_positive = true;
  bool widest = false;
  uint64_t sum = 0;
};

// One delta after another. REQUIRES: count >= 1; `field(i)` the i-th delta.
template <typename Field>
DeltaSpread spread_each(uint32_t count, unsigned width, Field&& field) {
  DeltaSpread out;
  out.first = field(0);
  uint64_t low = ~uint64_t{0};
  uint64_t high = out.first;
  uint64_t sum = out.first;
  for (uint32_t i = 1; i < count; ++i) {
    const uint64_t delta = field(i);
    low = std::min(low, delta);
    high = std::max(high, delta);
    sum += delta;
  }
  out.rest_positive = low > 0;
  out.widest = std::bit_width(high) == width;
  out.sum = sum;
  return out;
}

// Fields of a width known at compile time: one at a time, with constant
// shifts and masks. REQUIRES: count >= 1; every field's 8-byte load in
// bounds.
template <unsigned kWidth>
DeltaSpread spread_fixed(const char* deltas, uint32_t count) {
  if constexpr (kWidth == 0) {
    DeltaSpread out;
    out.rest_positive = count == 1;
    out.widest = true;
    return out;
  } else {
    constexpr uint64_t kMask = (uint64_t{1} << kWidth) - 1;
    return spread_each(count, kWidth, [deltas](uint32_t i) {
      const uint64_t bit = uint64_t{i} * kWidth;
      return (core::load_le64(deltas + (bit >> 3)) >> (bit & 7)) & kMask;
    });
  }
}

// Widths that divide 64 bits (up to 8): a 64-bit word of deltas at a time,
// its fields never straddling words. The bits of each field are folded into
// its lowest bit to see which fields are zero, the fields' top bits show
// whether one takes the whole width, and the fields are added up in lanes.
// REQUIRES: count >= 1; the 8-byte load of the word holding the last field
// in bounds.
template <unsigned kWidth>
DeltaSpread spread_words(const char* deltas, uint32_t count) {
  static_assert(kWidth == 1 || kWidth == 2 || kWidth == 4 || kWidth == 8);
  constexpr uint32_t kPerWord = 64 / kWidth;
  constexpr uint64_t kLow = ~uint64_t{0} / ((uint64_t{1} << kWidth) - 1);  // bit 0 of each field
  constexpr uint64_t kTop = kLow << (kWidth - 1);
  const auto nonzero = [](uint64_t x) {
    if constexpr (kWidth >= 2) x |= x >> 1;
    if constexpr (kWidth >= 4) x |= x >> 2;
    if constexpr (kWidth >= 8) x |= x >> 4;
    return x & kLow;
  };
  const auto lanes_sum = [](uint64_t x) -> uint64_t {
    if constexpr (kWidth == 1) {
      return static_cast<uint64_t>(std::popcount(x));
    } else if constexpr (kWidth == 2) {
      const uint64_t nibbles = (x & 0x3333333333333333ull) + ((x >> 2) & 0x3333333333333333ull);  // <= 6 each
      const uint64_t bytes = (nibbles + (nibbles >> 4)) & 0x0F0F0F0F0F0F0F0Full;                  // <= 12 each
      return (bytes * 0x0101010101010101ull) >> 56;
    } else if constexpr (kWidth == 4) {
      const uint64_t bytes = (x & 0x0F0F0F0F0F0F0F0Full) + ((x >> 4) & 0x0F0F0F0F0F0F0F0Full);  // <= 30 each
      return (bytes * 0x0101010101010101ull) >> 56;
    } else {
      const uint64_t halves = (x & 0x00FF00FF00FF00FFull) + ((x >> 8) & 0x00FF00FF00FF00FFull);  // <= 510 each
      return (halves * 0x0001000100010001ull) >> 48;
    }
  };
  DeltaSpread out;
  out.first = core::load_le64(deltas) & ((uint64_t{1} << kWidth) - 1);
  uint64_t missing = 0;  // fields after the first that are zero
  uint64_t top = 0;
  uint64_t sum = 0;
  const uint32_t words = (count + kPerWord - 1) / kPerWord;
  for (uint32_t w = 0; w < words; ++w) {
    uint64_t x = core::load_le64(deltas + uint64_t{w} * 8);
    uint64_t fields = kLow;
    const uint32_t in_word = std::min(kPerWord, count - w * kPerWord);
    if (in_word < kPerWord) {
      const uint64_t kept = (uint64_t{1} << (in_word * kWidth)) - 1;
      x &= kept;
      fields &= kept;
    }
    if (w == 0) fields &= ~uint64_t{1};
    missing |= fields & ~nonzero(x);
    top |= x & kTop;
    sum += lanes_sum(x);
  }
  out.rest_positive = missing == 0;
  out.widest = top != 0;
  out.sum = sum;
  return out;
}

using SpreadFixed = DeltaSpread (*)(const char*, uint32_t);

template <size_t... kWidths>
constexpr std::array<SpreadFixed, sizeof...(kWidths)> spread_table(std::index_sequence<kWidths...>) {
  constexpr auto pick = []<size_t kWidth>() -> SpreadFixed {
    if constexpr (kWidth == 1 || kWidth == 2 || kWidth == 4 || kWidth == 8) {
      return &spread_words<static_cast<unsigned>(kWidth)>;
    } else {
      return &spread_fixed<static_cast<unsigned>(kWidth)>;
    }
  };
  return {pick.template operator()<kWidths>()...};
}

// Entry w reads fields of w bits.
constexpr auto kSpreadFixed = spread_table(std::make_index_sequence<33>());

// True when the n bytes at `tf` are all below 0x80 (each a one-byte
// varint); `largest` is then the largest of them. Eight bytes at a time:
// for bytes below 0x80, (a | 0x80) - b keeps the high bit of each byte
// exactly where a >= b.
bool one_byte_varints(const uint8_t* tf, uint32_t n, uint8_t& largest) {
  constexpr uint64_t kHigh = 0x8080808080808080ull;
  uint64_t seen = 0;
  uint64_t most = 0;
  uint32_t j = 0;
  for (; j + 8 <= n; j += 8) {
    const uint64_t word = core::load_le64(reinterpret_cast<const char*>(tf + j));
    seen |= word;
    const uint64_t keep = (((most | kHigh) - (word & ~kHigh)) & kHigh) >> 7;  // 1 where most >= word
    const uint64_t mask = keep * 0xFF;
    most = (most & mask) | (word & ~mask);
  }
  uint8_t rest = 0;
  uint8_t rest_seen = 0;
  for (; j < n; ++j) {
    rest_seen |= tf[j];
    rest = std::max(rest, tf[j]);
  }
  if (((seen & kHigh) | (rest_seen & 0x80)) != 0) return false;
  for (unsigned k = 0; k < 8; ++k) rest = std::max(rest, static_cast<uint8_t>(most >> (8 * k)));
  largest = rest;
  return true;
}

}  // namespace

// An id is the previous one plus its delta, so the ids of a block ascend
// strictly without wrapping, end at its last_doc_id and take its bit width
// exactly when its deltas are positive (the first of the list may be 0),
// add up to last_doc_id minus the previous block's, and one of them needs
// the whole width. Deltas that 8-byte loads cannot reach inside the file
// are unpacked as the reader unpacks them.
bool detail::qbm3_list_reads_as_written(std::string_view bytes, uint64_t start, uint64_t end, float avg_doc_len) {
  const uint64_t size = bytes.size();
  if (end > size || start > end || end - start < 8) return false;
  const uint32_t count = core::get_u32(bytes, start);
  const uint32_t block_count = core::get_u32(bytes, start + 4);
  if (block_count != (uint64_t{count} + kQbm3BlockSize - 1) / kQbm3BlockSize) return false;
  const uint8_t* raw = reinterpret_cast<const uint8_t*>(bytes.data());
  TfScoreRun scores(avg_doc_len);
  std::array<uint64_t, kQbm3BlockSize> ids;
  std::array<uint32_t, kQbm3BlockSize> tfs;
  uint64_t pos = start + 8;
  uint64_t previous = 0;
  uint32_t left = count;
  for (uint32_t b = 0; b < block_count; ++b) {
    const std::optional<Qbm3BlockHeader> read = read_qbm3_block_header(bytes, pos);
    if (!read || read->payload_end > end) return false;
    const Qbm3BlockHeader& header = *read;
    const uint32_t n = header.count;
    const unsigned width = header.bit_width;
    if (n != std::min(left, kQbm3BlockSize) || width > 32 || header.delta_bytes != (uint64_t{n} * width + 7) / 8) {
      return false;
    }
    // The ids: each the previous plus a delta, the first of the list alone
    // allowed a zero delta (document 0), never wrapping past 2^64 - 1.
    DeltaSpread spread;
    const uint64_t last_byte = (uint64_t{n - 1} * width) >> 3;
    if (width == 0 || header.payload_start + last_byte + 8 <= size) {
      spread = kSpreadFixed[width](bytes.data() + header.payload_start, n);
    } else {
      // Ids from 0: each delta is the difference of two neighbours.
      detail::unpack_qbm3_ids(bytes, header, 0, ids.data());
      spread = spread_each(n, width, [&ids](uint32_t j) { return j == 0 ? ids[0] : ids[j] - ids[j - 1]; });
    }
    if ((spread.first == 0 && b > 0) || !spread.rest_positive || !spread.widest || spread.sum > ~previous ||
        previous + spread.sum != header.last_doc_id) {
      return false;
    }
    // The tfs: varints filling the tf area exactly, their largest score the
    // block's max_score, bit for bit.
    float max_score = 0.0f;
    uint8_t largest = 0;
    const bool one_byte_tfs =
        header.tf_bytes == n && one_byte_varints(raw + header.payload_start + header.delta_bytes, n, largest);
    if (one_byte_tfs && scores.rising_to(uint32_t{largest} + 1, max_score)) {
      // One byte each: tf = byte + 1.
    } else {
      uint64_t tf_end = 0;
      if (detail::decode_qbm3_tfs(bytes, header, tfs.data(), &tf_end).is_error() || tf_end != header.payload_end) {
        return false;
      }
      max_score = 0.0f;
      for (uint32_t j = 0; j < n; ++j) {
        const float score = qbm3_tf_score(tfs[j], avg_doc_len);
        if (score > max_score) max_score = score;
      }
    }
    if (std::bit_cast<uint32_t>(header.max_score) != std::bit_cast<uint32_t>(max_score)) return false;
    left -= n;
    previous = header.last_doc_id;
    pos = header.payload_end;
  }
  return left == 0 && pos == end;
}

core::Status check_qbm3_list(std::string_view bytes, uint64_t start, uint64_t end, float avg_doc_len) {
  if (detail::qbm3_list_reads_as_written(bytes, start, end, avg_doc_len)) return core::OkStatus();
  return detail::check_qbm3_list_decoded(bytes, start, end, avg_doc_len);
}

core::Status detail::check_qbm3_list_decoded(std::string_view bytes, uint64_t start, uint64_t end, float avg_doc_len) {
  if (end > bytes.size() || start > end || end - start < 8) return core::Status::corruption("truncated QBM3 postings");
  const Qbm3ListSpan list{start, end, core::get_u32(bytes, start), core::get_u32(bytes, start + 4)};
  if (list.block_count != (uint64_t{list.count} + kQbm3BlockSize - 1) / kQbm3BlockSize) return irregular_list_error();
  std::array<float, 64> factors;
  for (uint32_t tf = 0; tf < factors.size(); ++tf) factors[tf] = qbm3_tf_score(tf, avg_doc_len);
  return read_list_blocks(bytes, list, true, factors, avg_doc_len, [](const Qbm3Block&) { return core::OkStatus(); });
}

core::Status check_qbm3_file(std::string_view bytes) {
  RETURN_IF_ERROR(check_qbm3_dictionary(bytes));
  ASSIGN_OR_RETURN(const Qbm3View view, parse_qbm3_header(bytes));
  for (const Qbm3DictEntry& entry : view.dict) {
    const uint64_t start = view.postings_base + entry.postings_offset;
    RETURN_IF_ERROR(check_qbm3_list(bytes, start, start + entry.postings_len, view.avg_doc_len));
  }
  return core::OkStatus();
}

std::optional<uint8_t> probe_qbm3_version(const std::string& path, core::FileSystem& fs) {
  auto file = fs.open_read(path);
  if (file.is_error()) return std::nullopt;
  char head[5];
  const core::Result<size_t> got = (*file)->read_at(0, sizeof(head), head);
  if (got.is_error() || *got != sizeof(head) || std::string_view(head, 4) != kMagic) return std::nullopt;
  return static_cast<uint8_t>(head[4]);
}

std::optional<Qbm3BlockHeader> read_qbm3_block_header(std::string_view bytes, uint64_t offset) {
  const uint64_t size = bytes.size();
  if (offset > size || size - offset < kQbm3BlockHeaderSize) return std::nullopt;
  const char* p = bytes.data() + offset;
  Qbm3BlockHeader h;
  h.last_doc_id = core::load_le64(p);
  h.count = core::load_le32(p + 8);
  h.max_score = std::bit_cast<float>(core::load_le32(p + 12));
  h.bit_width = static_cast<uint8_t>(p[16]);
  h.delta_bytes = core::load_le32(p + 17);
  h.tf_bytes = core::load_le32(p + 21);
  h.payload_start = offset + kQbm3BlockHeaderSize;
  h.payload_end = h.payload_start + h.delta_bytes + h.tf_bytes;
  if (h.payload_end > size) return std::nullopt;
  return h;
}

core::Status decode_qbm3_block(std::string_view bytes, const Qbm3BlockHeader& header, uint64_t previous_doc_id,
                               Qbm3Block& out) {
  return detail::decode_qbm3_block_to(bytes, header, previous_doc_id, out, nullptr);
}

namespace detail {

core::Status decode_qbm3_block_to(std::string_view bytes, const Qbm3BlockHeader& header, uint64_t previous_doc_id,
                                  Qbm3Block& out, uint64_t* tf_end) {
  if (header.count == 0 || header.count > kQbm3BlockSize) return core::Status::corruption("invalid QBM3 block count");
  if (header.bit_width > 32) return core::Status::corruption("invalid QBM3 bit width");
  unpack_qbm3_ids(bytes, header, previous_doc_id, out.ids.data());
  RETURN_IF_ERROR(decode_qbm3_tfs(bytes, header, out.tfs.data(), tf_end));
  out.count = header.count;
  return core::OkStatus();
}

namespace {

// Fields of a width known at compile time, so the shifts and masks are
// constants and the loop unrolls. REQUIRES: every load 8 bytes in bounds.
template <unsigned kWidth>
void unpack_fixed(const char* deltas, uint32_t count, uint64_t id, uint64_t* ids) {
  constexpr uint64_t kMask = (uint64_t{1} << kWidth) - 1;
  for (uint32_t i = 0; i < count; ++i) {
    const uint64_t bit = uint64_t{i} * kWidth;
    id += (core::load_le64(deltas + (bit >> 3)) >> (bit & 7)) & kMask;
    ids[i] = id;
  }
}

using UnpackFixed = void (*)(const char*, uint32_t, uint64_t, uint64_t*);

template <size_t... kWidths>
constexpr std::array<UnpackFixed, sizeof...(kWidths)> unpack_table(std::index_sequence<kWidths...>) {
  return {&unpack_fixed<static_cast<unsigned>(kWidths)>...};
}

// Entry w unpacks fields of w bits; entry 0 is never used.
constexpr auto kUnpackFixed = unpack_table(std::make_index_sequence<33>());

}  // namespace

void unpack_qbm3_ids(std::string_view bytes, const Qbm3BlockHeader& header, uint64_t previous_doc_id,
                     uint64_t* ids) {
  const uint32_t count = header.count;
  const unsigned width = header.bit_width;
  uint64_t id = previous_doc_id;
  if (width == 0) {
    std::fill(ids, ids + count, id);
    return;
  }
  const char* deltas = bytes.data() + header.payload_start;
  const uint64_t delta_bytes = header.delta_bytes;
  const uint64_t mask = (uint64_t{1} << width) - 1;
  const uint64_t last_byte = (uint64_t{count - 1} * width) >> 3;
  // Fast path: every field lies inside the delta area, so the bytes an 8-byte
  // load takes beyond it are masked off, and every load stays in the file.
  if (uint64_t{count} * width <= delta_bytes * 8 && header.payload_start + last_byte + 8 <= bytes.size()) {
    kUnpackFixed[width](deltas, count, id, ids);
    return;
  }
  uint64_t bit = 0;
  for (uint32_t i = 0; i < count; ++i, bit += width) {
    const uint64_t byte = bit >> 3;
    uint64_t word = 0;
    // Bytes past the delta area read as zero.
    for (uint64_t k = 0; k < 8 && byte + k < delta_bytes; ++k) {
      word |= uint64_t{static_cast<uint8_t>(deltas[byte + k])} << (8 * k);
    }
    id += (word >> (bit & 7)) & mask;
    ids[i] = id;
  }
}

core::Status decode_qbm3_tfs(std::string_view bytes, const Qbm3BlockHeader& header, uint32_t* tfs,
                             uint64_t* tf_end) {
  // Callers decode into a block's worth of room; a damaged count must not
  // write past it, wherever the block is only checked.
  if (header.count > kQbm3BlockSize) return core::Status::corruption("invalid QBM3 block count");
  size_t pos = header.payload_start + header.delta_bytes;
  const size_t end = header.payload_end;
  const uint8_t* raw = reinterpret_cast<const uint8_t*>(bytes.data());
  for (uint32_t i = 0; i < header.count; ++i) {
    if (pos < end && raw[pos] < 0x80) {  // one-byte varint
      tfs[i] = uint32_t{raw[pos]} + 1;
      ++pos;
      continue;
    }
    const size_t start = pos;
    uint64_t value = 0;
    const core::Status st = core::get_varint(bytes, pos, end, value);
    // A fifth byte with its continuation bit set makes the varint too long,
    // whether or not more bytes follow.
    if (pos - start > kMaxTfVarintBytes || (st.is_error() && pos - start == kMaxTfVarintBytes)) {
      return core::Status::corruption("over-long QBM3 tf varint");
    }
    if (st.is_error()) return core::Status::corruption("truncated QBM3 tf varints");
    tfs[i] = value >= std::numeric_limits<uint32_t>::max() ? std::numeric_limits<uint32_t>::max()
                                                          : static_cast<uint32_t>(value + 1);
  }
  if (tf_end != nullptr) *tf_end = pos;
  return core::OkStatus();
}

}  // namespace detail

}  // namespace quivra::sparse
