// Shared parts of the benchmark programs: prose-like generated text, the
// synthetic Zipf corpus written by bench/gen_zipf_corpus.py, the peak
// resident memory counters, thread CPU time and percentiles.
#pragma once

#include <benchmark/benchmark.h>

#include <time.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <map>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/json_reader.h"
#include "sparse/bm25.h"

namespace quivra::bench {

// Where the storage benchmarks put their files: QUIVRA_BENCH_DIR, or
// quivra_bench_storage in the temporary directory; created on first use.
inline std::filesystem::path bench_dir() {
  const char* env = std::getenv("QUIVRA_BENCH_DIR");
  std::filesystem::path dir =
      env != nullptr ? std::filesystem::path(env) : std::filesystem::temp_directory_path() / "quivra_bench_storage";
  std::filesystem::create_directories(dir);
  return dir;
}

// A /proc/self/status value in bytes ("VmRSS", "VmHWM").
inline double proc_status_bytes(const std::string& key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key + ":", 0) == 0) return std::strtod(line.c_str() + key.size() + 1, nullptr) * 1024.0;
  }
  return 0;
}

// Sets the peak resident size (VmHWM) back to the current one.
inline void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

// Counters of the peak resident size since reset_peak_rss: absolute, and
// above `rss_at_start` (the resident size when the timed runs began).
inline void report_memory(benchmark::State& state, double rss_at_start) {
  const double peak = proc_status_bytes("VmHWM");
  state.counters["peak_rss_MB"] = peak / 1e6;
  state.counters["peak_over_start_MB"] = (peak - rss_at_start) / 1e6;
}

// CPU time of the calling thread in seconds: on a shared machine it measures
// the thread's own work without the waits for a core (the work of other
// threads, such as the workers of a fan-out, is not counted).
inline double thread_cpu_seconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// The value at fraction `p` (0 to 1) of `v` in ascending order, to the nearest
// rank; 0 when `v` is empty.
inline double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0.0;
  std::sort(v.begin(), v.end());
  const size_t i = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5));
  return v[i];
}

// Text from a fixed vocabulary with a skewed word choice, so that it
// compresses like prose rather than like noise or repetition.
class TextMaker {
 public:
  explicit TextMaker(uint64_t seed) : rng_(seed) {
    std::uniform_int_distribution<int> len(2, 10);
    std::uniform_int_distribution<int> letter('a', 'z');
    for (int i = 0; i < 5000; ++i) {
      std::string w(static_cast<size_t>(len(rng_)), 'a');
      for (char& c : w) c = static_cast<char>(letter(rng_));
      words_.push_back(std::move(w));
    }
  }
  // About `bytes` bytes of words separated by spaces.
  std::string text(size_t bytes) {
    std::string out;
    out.reserve(bytes + 16);
    while (out.size() < bytes) {
      // Square of a uniform variate: low word numbers are more frequent.
      const double u = std::uniform_real_distribution<double>(0, 1)(rng_);
      out += words_[static_cast<size_t>(u * u * static_cast<double>(words_.size() - 1))];
      out += ' ';
    }
    return out;
  }
  std::mt19937_64& rng() { return rng_; }

  // Metadata of a generated listing: city (200 values), year (1990-2024),
  // price with two decimals, author (1000), source (20) and lang (en/fr).
  std::map<std::string, std::string> listing_metadata() {
    return {{"city", "city" + std::to_string(rng_() % 200)},
            {"year", std::to_string(1990 + rng_() % 35)},
            {"price", std::to_string(rng_() % 10000) + "." + std::to_string(rng_() % 100)},
            {"author", "author" + std::to_string(rng_() % 1000)},
            {"source", "feed-" + std::to_string(rng_() % 20)},
            {"lang", rng_() % 2 == 0 ? "en" : "fr"}};
  }

 private:
  std::mt19937_64 rng_;
  std::vector<std::string> words_;
};

// A benchmark corpus as texts, with its queries by term count (1 to 4);
// `error` is set when the files are missing or truncated.
struct BenchTexts {
  std::string prefix;
  std::vector<std::string> docs;
  std::vector<std::string> queries[5];
  std::string error;
};

inline uint32_t read_le_u32(std::istream& in) {
  unsigned char b[4] = {0, 0, 0, 0};
  in.read(reinterpret_cast<char*>(b), 4);
  return b[0] | (b[1] << 8) | (b[2] << 16) | (static_cast<uint32_t>(b[3]) << 24);
}

// Reads "<term count>\t<query text>" lines into `queries`.
inline void read_bench_queries(const std::string& path, std::vector<std::string> (&queries)[5]) {
  std::ifstream qin(path);
  std::string line;
  while (std::getline(qin, line)) {
    const size_t tab = line.find('\t');
    if (tab == std::string::npos) continue;
    const int terms = std::atoi(line.substr(0, tab).c_str());
    if (terms >= 1 && terms <= 4) queries[terms].push_back(line.substr(tab + 1));
  }
}

// The Zipf corpus of gen_zipf_corpus.py as texts ("t<rank> t<rank> ..."):
// `prefix` is QUIVRA_BENCH_CORPUS or /tmp/quivra_zipf.
inline BenchTexts load_zipf_texts() {
  BenchTexts c;
  const char* env = std::getenv("QUIVRA_BENCH_CORPUS");
  c.prefix = env ? env : "/tmp/quivra_zipf";
  std::ifstream in(c.prefix + ".bin", std::ios::binary);
  char magic[4] = {};
  in.read(magic, 4);
  if (!in || std::string(magic, 4) != "QZC1") {
    c.error = "no corpus at " + c.prefix + ".bin: run bench/gen_zipf_corpus.py";
    return c;
  }
  const uint32_t docs = read_le_u32(in);
  read_le_u32(in);  // vocabulary size
  std::vector<uint32_t> lengths(docs);
  for (auto& l : lengths) l = read_le_u32(in);
  std::vector<uint32_t> ranks;
  c.docs.reserve(docs);
  for (uint32_t d = 0; d < docs; ++d) {
    ranks.resize(lengths[d]);
    in.read(reinterpret_cast<char*>(ranks.data()), static_cast<std::streamsize>(ranks.size() * 4));
    std::string& text = c.docs.emplace_back();
    for (uint32_t r : ranks) {
      text += 't';
      text += std::to_string(r);
      text += ' ';
    }
  }
  if (!in) {
    c.error = "corpus file truncated";
    return c;
  }
  read_bench_queries(c.prefix + ".queries", c.queries);
  return c;
}

// The WordNet glosses of gen_wordnet_corpus.py, one document per line:
// `prefix` is QUIVRA_BENCH_WORDNET or /tmp/quivra_wordnet.
inline BenchTexts load_wordnet_texts() {
  BenchTexts c;
  const char* env = std::getenv("QUIVRA_BENCH_WORDNET");
  c.prefix = env ? env : "/tmp/quivra_wordnet";
  std::ifstream in(c.prefix + ".txt");
  if (!in) {
    c.error = "no corpus at " + c.prefix + ".txt: run bench/gen_wordnet_corpus.py (needs the shared WordNet data)";
    return c;
  }
  std::string line;
  while (std::getline(in, line)) c.docs.push_back(std::move(line));
  read_bench_queries(c.prefix + ".queries", c.queries);
  return c;
}

// The Zipf corpus of gen_zipf_corpus.py indexed in memory (ids 0, 1, ...),
// with its queries by term count.
struct ZipfCorpus {
  std::string prefix;
  sparse::Bm25Index index;
  std::vector<std::string> queries[5];
  std::string error;
};

inline ZipfCorpus load_zipf_corpus() {
  ZipfCorpus c;
  BenchTexts texts = load_zipf_texts();
  c.prefix = texts.prefix;
  c.error = texts.error;
  if (!c.error.empty()) return c;
  for (size_t d = 0; d < texts.docs.size(); ++d) sparse::bm25_add_document(c.index, d, texts.docs[d]);
  for (int t = 0; t < 5; ++t) c.queries[t] = std::move(texts.queries[t]);
  return c;
}

// One WordNet synset: its gloss and its other text fields (key, pos,
// lexname, lemmas, hypernym).
struct WordnetSynset {
  std::string text;
  std::map<std::string, std::string> fields;
};

// The WordNet file: in QUIVRA_SHARED_DATA when set, else in ../shared/data
// beside the repository.
inline std::string wordnet_path() {
  const char* env = std::getenv("QUIVRA_SHARED_DATA");
  return (std::filesystem::path(env != nullptr ? env : QUIVRA_SHARED_DATA_DIR) / "wordnet-synsets.jsonl.gz")
      .string();
}

// The first `limit` synsets in file order, read through gzip; empty without
// the file (benchmarks then skip).
inline std::vector<WordnetSynset> load_wordnet(size_t limit = SIZE_MAX) {
  std::vector<WordnetSynset> out;
  const std::string path = wordnet_path();
  if (!std::filesystem::exists(path)) return out;
  FILE* in = ::popen(("gzip -dc '" + path + "'").c_str(), "r");
  if (in == nullptr) return out;
  std::string line;
  char buf[1 << 16];
  while (out.size() < limit && std::fgets(buf, sizeof buf, in) != nullptr) {
    line += buf;
    if (line.empty() || line.back() != '\n') continue;
    auto value = core::parse_json(line);
    line.clear();
    if (value.is_error() || !value->is_object()) continue;
    WordnetSynset s;
    for (const auto& member : value->members()) {
      if (!member.value.is_string()) continue;
      if (member.key == "text") {
        s.text = member.value.string_value();
      } else {
        s.fields[member.key] = member.value.string_value();
      }
    }
    out.push_back(std::move(s));
  }
  ::pclose(in);
  return out;
}

}  // namespace quivra::bench
