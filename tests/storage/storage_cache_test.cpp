// The storage cache: settings from the environment and the debug line, the
// two LRU maps (order, budget, counting), path keys, freshness of entries
// whose file was replaced or removed, exact byte accounting, copies of
// segment documents, parsed side files, and concurrent readers of one query.
#include "storage/storage_cache.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "common/fault_injection_fs.h"
#include "common/forwarding_fs.h"
#include "common/log_capture.h"
#include "common/temp_dir_test.h"
#include "common/test_util.h"
#include "core/change_watch.h"
#include "sparse/qbm3.h"
#include "sparse/qbm3_search.h"
#include "storage/segment_bm25.h"
#include "storage/segment_file.h"
#include "storage/storage_test_util.h"

namespace quivra::storage {
namespace {

using test_util::ScopedEnv;

namespace fs = std::filesystem;

const std::vector<std::string> kCacheVars = {
    "QUIVRA_CACHE_SEGMENT_ENTRIES", "QUIVRA_CACHE_INDEX_BYTES", "QUIVRA_CACHE_AUTO",
    "QUIVRA_CACHE_INDEX_FRACTION",  "QUIVRA_CACHE_AUTO_CAP_BYTES", "QUIVRA_CACHE_DEBUG",
    "QUIVRA_NUMA_NODE",             "QUIVRA_PREFETCH"};

constexpr uint64_t kMiB = 1048576;

}  // namespace

void PrintTo(const HitMiss& h, std::ostream* os) { *os << "{hits " << h.hits << ", misses " << h.misses << "}"; }

namespace {

// ------------------------------------------------------------ settings

TEST(CacheConfig, FromEnvironment) {
  struct Case {
    std::map<std::string, std::string> env;
    uint64_t entries;
    uint64_t budget;
  };
  const Case cases[] = {
      {{}, 32, 256 * kMiB},
      {{{"QUIVRA_CACHE_SEGMENT_ENTRIES", "0"}}, 1, 256 * kMiB},
      {{{"QUIVRA_CACHE_SEGMENT_ENTRIES", "+7"}}, 7, 256 * kMiB},
      {{{"QUIVRA_CACHE_SEGMENT_ENTRIES", "-5"}}, 32, 256 * kMiB},
      {{{"QUIVRA_CACHE_SEGMENT_ENTRIES", " 7"}}, 32, 256 * kMiB},
      {{{"QUIVRA_CACHE_SEGMENT_ENTRIES", "abc"}}, 32, 256 * kMiB},
      {{{"QUIVRA_CACHE_INDEX_BYTES", "10"}, {"QUIVRA_CACHE_AUTO", "TRUE"}}, 32, 1024},
      {{{"QUIVRA_CACHE_INDEX_BYTES", "5000"}}, 32, 5000},
      {{{"QUIVRA_CACHE_AUTO", "TRUE"}}, 32, 858993459},
      {{{"QUIVRA_CACHE_AUTO", "1"}}, 32, 858993459},
      {{{"QUIVRA_CACHE_AUTO", "yes"}}, 32, 256 * kMiB},
      {{{"QUIVRA_CACHE_AUTO", "true"}, {"QUIVRA_CACHE_INDEX_FRACTION", "0.01"}}, 32, 268435456},
      {{{"QUIVRA_CACHE_AUTO", "true"}, {"QUIVRA_CACHE_INDEX_FRACTION", "4"}}, 32, 8589934592},
      {{{"QUIVRA_CACHE_AUTO", "true"}, {"QUIVRA_CACHE_INDEX_FRACTION", "abc"}}, 32, 858993459},
      {{{"QUIVRA_CACHE_AUTO", "true"}, {"QUIVRA_CACHE_INDEX_FRACTION", "NaN"}}, 32, 268435456},
      {{{"QUIVRA_CACHE_AUTO", "true"}, {"QUIVRA_CACHE_INDEX_FRACTION", "-1"}}, 32, 268435456},
      {{{"QUIVRA_CACHE_AUTO", "true"}, {"QUIVRA_CACHE_INDEX_FRACTION", "inf"}}, 32, 8589934592},
      {{{"QUIVRA_CACHE_AUTO", "true"}, {"QUIVRA_CACHE_INDEX_FRACTION", "0.5"},
        {"QUIVRA_CACHE_AUTO_CAP_BYTES", "1073741824"}},
       32,
       1073741824},
      // A cap below the floor cannot invert the clamp.
      {{{"QUIVRA_CACHE_AUTO", "true"}, {"QUIVRA_CACHE_AUTO_CAP_BYTES", "1000"}}, 32, 268435456},
  };
  for (const Case& c : cases) {
    ScopedEnv env(kCacheVars, c.env);
    const CacheConfig config = cache_config_from_env();
    std::string title;
    for (const auto& [k, v] : c.env) title += k + "='" + v + "' ";
    EXPECT_EQ(config.segment_entries, c.entries) << title;
    EXPECT_EQ(config.index_budget_bytes, c.budget) << title;
  }
}

TEST(CacheConfig, NumaNodeAndPrefetch) {
  struct Case {
    std::map<std::string, std::string> env;
    NumaPrefetch want;
  };
  const Case cases[] = {
      {{}, {0, true}},
      {{{"QUIVRA_PREFETCH", "YES"}}, {0, true}},
      {{{"QUIVRA_PREFETCH", "True"}}, {0, true}},
      {{{"QUIVRA_PREFETCH", "0"}}, {0, false}},
      {{{"QUIVRA_PREFETCH", "off"}}, {0, false}},
      {{{"QUIVRA_PREFETCH", ""}}, {0, false}},
      {{{"QUIVRA_PREFETCH", "\xff"}}, {0, true}},  // not UTF-8: as unset
      {{{"QUIVRA_NUMA_NODE", "+3"}}, {3, true}},
      {{{"QUIVRA_NUMA_NODE", "4294967295"}}, {4294967295u, true}},
      {{{"QUIVRA_NUMA_NODE", "4294967296"}}, {0, true}},
      {{{"QUIVRA_NUMA_NODE", "two"}}, {0, true}},
  };
  for (const Case& c : cases) {
    ScopedEnv env(kCacheVars, c.env);
    EXPECT_EQ(cache_numa_prefetch_from_env(), c.want);
    const auto cache = init_storage_cache();
    EXPECT_EQ(cache->numa_node(), c.want.numa_node);
    EXPECT_EQ(cache->prefetch(), c.want.prefetch);
  }
}

TEST(CacheConfig, DebugLineOncePerCacheWhenAsked) {
  const std::pair<std::map<std::string, std::string>, std::string> cases[] = {
      {{}, ""},
      {{{"QUIVRA_CACHE_DEBUG", "yes"}}, ""},
      {{{"QUIVRA_CACHE_DEBUG", "TRUE"}}, "quivra: index cache budget 268435456 bytes (segment entries 32)\n"},
      {{{"QUIVRA_CACHE_DEBUG", "1"}, {"QUIVRA_CACHE_INDEX_BYTES", "4096"}, {"QUIVRA_CACHE_SEGMENT_ENTRIES", "0"}},
       "quivra: index cache budget 4096 bytes (segment entries 1)\n"},
      {{{"QUIVRA_CACHE_AUTO", "true"}}, "quivra: index cache budget 858993459 bytes (segment entries 32)\n"},
  };
  for (const auto& [vars, line] : cases) {
    ScopedEnv env(kCacheVars, vars);
    test_util::LogCapture log;
    const auto cache = init_storage_cache();
    EXPECT_EQ(log.take(), line);
  }
}

TEST(CacheKeys, PathsCompareByComponents) {
  const std::pair<std::string, std::string> cases[] = {
      {"a/b", "a/b"},   {"a//b", "a/b"},        {"a/./b", "a/b"}, {"a/b/", "a/b"}, {"/x//y/.", "/x/y"},
      {"./a", "./a"},   {".", "."},             {"a/../b", "a/../b"}, {"//a", "/a"}, {"", ""},
  };
  for (const auto& [path, key] : cases) EXPECT_EQ(cache_path_key(path), key) << path;
}

// ------------------------------------------------------------ LRU maps

const FileStamp kStamp{1, 2, 3, 4};

std::shared_ptr<const int> value(int v) { return std::make_shared<const int>(v); }

TEST(LruCache, EvictsTheLeastRecentlyUsed) {
  LruCache<int> lru(2);
  lru.put("A", value(1), kStamp);
  lru.put("B", value(2), kStamp);
  ASSERT_NE(lru.get("A", kStamp), nullptr);
  lru.put("C", value(3), kStamp);
  EXPECT_EQ(lru.keys(), (std::vector<std::string>{"A", "C"}));
  lru.put("A", value(10), kStamp);  // present: replaced, nothing evicted
  EXPECT_EQ(lru.keys(), (std::vector<std::string>{"C", "A"}));
  EXPECT_EQ(*lru.get("A", kStamp), 10);
  EXPECT_EQ(lru.get("B", kStamp), nullptr);
  EXPECT_EQ(lru.hits(), 2u);
  EXPECT_EQ(lru.misses(), 1u);
  lru.remove("C");
  EXPECT_EQ(lru.keys(), std::vector<std::string>{"A"});
  EXPECT_EQ(lru.misses(), 1u);

  LruCache<int> zero(0);
  EXPECT_EQ(zero.capacity(), 1u);
  zero.put("A", value(1), kStamp);
  zero.put("B", value(2), kStamp);
  EXPECT_EQ(zero.keys(), std::vector<std::string>{"B"});
}

TEST(LruCache, AnotherFileVersionIsAMissAndDropsTheEntry) {
  LruCache<int> lru(4);
  lru.put("A", value(1), kStamp);
  FileStamp replaced = kStamp;
  replaced.inode += 1;
  EXPECT_EQ(lru.get("A", replaced), nullptr);
  EXPECT_EQ(lru.size(), 0u);
  lru.put("A", value(1), kStamp);
  EXPECT_EQ(lru.get("A", std::nullopt), nullptr);  // the file is gone
  EXPECT_EQ(lru.size(), 0u);
  EXPECT_EQ(lru.misses(), 2u);
}

TEST(ByteBudgetCache, BudgetOrderAndCharges) {
  ByteBudgetCache<int> cache(10);
  EXPECT_EQ(cache.budget(), 1024u);
  cache.put("A", value(1), kStamp, 400);
  cache.put("B", value(2), kStamp, 400);
  EXPECT_EQ(cache.used(), 800u);

  // A peek counts nothing and does not change which entry goes next.
  ASSERT_NE(cache.peek("A", kStamp), nullptr);
  EXPECT_EQ(cache.hits() + cache.misses(), 0u);
  cache.put("C", value(3), kStamp, 400);
  EXPECT_EQ(cache.keys(), (std::vector<std::string>{"B", "C"}));
  EXPECT_EQ(cache.used(), 800u);

  // A get counts a hit and refreshes.
  ASSERT_NE(cache.get("B", kStamp), nullptr);
  EXPECT_EQ(cache.hits(), 1u);
  cache.put("D", value(4), kStamp, 400);
  EXPECT_EQ(cache.keys(), (std::vector<std::string>{"B", "D"}));

  // Re-putting a key replaces its charge.
  cache.put("B", value(5), kStamp, 100);
  EXPECT_EQ(cache.used(), 500u);
  EXPECT_EQ(cache.keys(), (std::vector<std::string>{"D", "B"}));

  // Touch makes a key the most recent.
  cache.touch_lru_key("D");
  EXPECT_EQ(cache.keys(), (std::vector<std::string>{"B", "D"}));

  // An entry larger than the whole budget empties the cache and stays.
  cache.put("Huge", value(6), kStamp, 5000);
  EXPECT_EQ(cache.keys(), std::vector<std::string>{"Huge"});
  EXPECT_EQ(cache.used(), 5000u);
  cache.put("E", value(7), kStamp, 10);
  EXPECT_EQ(cache.keys(), std::vector<std::string>{"E"});
  EXPECT_EQ(cache.used(), 10u);

  // Removal and stale lookups give back exactly the stored charge.
  cache.put("F", value(8), kStamp, 300);
  cache.remove("E");
  EXPECT_EQ(cache.used(), 300u);
  FileStamp replaced = kStamp;
  replaced.size = 999;
  EXPECT_EQ(cache.peek("F", replaced), nullptr);
  EXPECT_EQ(cache.used(), 300u);  // a peek changes nothing
  EXPECT_EQ(cache.get("F", replaced), nullptr);
  EXPECT_EQ(cache.used(), 0u);
  EXPECT_EQ(cache.size(), 0u);
}

// The plain form of both maps: entries (values as numbers) in a vector in
// use order, searched from the front; -1 stands for no value.
struct PlainLru {
  struct Entry {
    std::string key;
    int value;
    FileStamp stamp;
    uint64_t charge;
  };
  std::vector<Entry> order;
  uint64_t used = 0, hits = 0, misses = 0;

  std::vector<Entry>::iterator find(const std::string& key) {
    return std::find_if(order.begin(), order.end(), [&](const Entry& e) { return e.key == key; });
  }
  bool holds(int value) const {
    return std::any_of(order.begin(), order.end(), [&](const Entry& e) { return e.value == value; });
  }
  void erase(const std::string& key) {
    if (const auto it = find(key); it != order.end()) {
      used -= it->charge;
      order.erase(it);
    }
  }
  int get(const std::string& key, const std::optional<FileStamp>& current) {
    const auto it = find(key);
    if (it != order.end() && current && it->stamp == *current) {
      ++hits;
      Entry e = *it;
      order.erase(it);
      order.push_back(e);
      return e.value;
    }
    erase(key);
    ++misses;
    return -1;
  }
  int peek(const std::string& key, const FileStamp& current) {
    const auto it = find(key);
    return it != order.end() && it->stamp == current ? it->value : -1;
  }
  void touch(const std::string& key) {
    if (const auto it = find(key); it != order.end()) {
      Entry e = *it;
      order.erase(it);
      order.push_back(e);
    }
  }
  void put_counted(const std::string& key, int v, const FileStamp& stamp, uint64_t capacity) {
    if (const auto it = find(key); it != order.end()) {
      it->value = v;
      it->stamp = stamp;
      touch(key);
      return;
    }
    while (order.size() >= capacity && !order.empty()) order.erase(order.begin());
    order.push_back({key, v, stamp, 0});
  }
  void put_charged(const std::string& key, int v, const FileStamp& stamp, uint64_t charge, uint64_t budget) {
    erase(key);
    while (budget - std::min(budget, used) < charge && !order.empty()) {
      used -= order.front().charge;
      order.erase(order.begin());
    }
    order.push_back({key, v, stamp, charge});
    used += charge;
  }
  std::vector<std::string> keys() const {
    std::vector<std::string> out;
    for (const Entry& e : order) out.push_back(e.key);
    return out;
  }
};

int number(const std::shared_ptr<const int>& v) { return v == nullptr ? -1 : *v; }

// Both maps, whose nodes are reused from entry to entry, hold, order, count
// and charge what the plain form does through seeded runs of every
// operation, with keys of many lengths; a value is let go as soon as no
// entry holds it.
TEST(LruMaps, SeededRunsMatchThePlainForm) {
  for (uint64_t seed = 0; seed < 8; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937_64 rng(seed);
    const uint64_t capacity = 1 + seed % 4;
    const uint64_t budget = 1024 + 300 * seed;
    LruCache<int> counted(capacity);
    ByteBudgetCache<int> charged(budget);
    PlainLru plain_counted, plain_charged;
    std::vector<std::weak_ptr<const int>> made;
    FileStamp other = kStamp;
    other.mtime_ns += 1;
    for (int step = 0; step < 400; ++step) {
      const std::string key = "/dir/" + std::string(1 + rng() % 40, static_cast<char>('a' + rng() % 6));
      const FileStamp& stamp = rng() % 5 == 0 ? other : kStamp;
      switch (rng() % 6) {
        case 0:
        case 1: {
          const uint64_t charge = rng() % 3 == 0 ? rng() % 2000 : rng() % 400;
          const int v = static_cast<int>(made.size());
          auto shared = value(v);
          made.push_back(shared);
          charged.put(key, shared, stamp, charge);
          plain_charged.put_charged(key, v, stamp, charge, budget);
          counted.put(key, std::move(shared), stamp);
          plain_counted.put_counted(key, v, stamp, capacity);
          break;
        }
        case 2: {
          const std::optional<FileStamp> current = rng() % 7 == 0 ? std::nullopt : std::optional<FileStamp>(stamp);
          EXPECT_EQ(number(charged.get(key, current)), plain_charged.get(key, current)) << "step " << step;
          EXPECT_EQ(number(counted.get(key, current)), plain_counted.get(key, current)) << "step " << step;
          break;
        }
        case 3:
          EXPECT_EQ(number(charged.peek(key, stamp)), plain_charged.peek(key, stamp)) << "step " << step;
          break;
        case 4:
          charged.touch_lru_key(key);
          plain_charged.touch(key);
          break;
        default:
          charged.remove(key);
          plain_charged.erase(key);
          counted.remove(key);
          plain_counted.erase(key);
          break;
      }
      ASSERT_EQ(charged.keys(), plain_charged.keys()) << "step " << step;
      ASSERT_EQ(counted.keys(), plain_counted.keys()) << "step " << step;
      ASSERT_EQ(charged.used(), plain_charged.used) << "step " << step;
      ASSERT_EQ(charged.hits(), plain_charged.hits);
      ASSERT_EQ(charged.misses(), plain_charged.misses);
      ASSERT_EQ(counted.hits(), plain_counted.hits);
      ASSERT_EQ(counted.misses(), plain_counted.misses);
      for (const PlainLru::Entry& e : plain_charged.order) {
        ASSERT_EQ(number(charged.peek(e.key, e.stamp)), e.value) << e.key;
      }
      for (size_t v = 0; v < made.size(); ++v) {
        const bool held = plain_charged.holds(static_cast<int>(v)) || plain_counted.holds(static_cast<int>(v));
        ASSERT_EQ(!made[v].expired(), held) << "value " << v << " step " << step;
      }
    }
  }
}

// ------------------------------------------------------------ the cache

void write_bytes(const std::string& path, const std::string& bytes) {
  fs::create_directories(fs::path(path).parent_path());
  // Replaced through a rename, as every writer of the engine does.
  const std::string temp = path + ".tmp";
  std::ofstream(temp, std::ios::binary | std::ios::trunc) << bytes;
  fs::rename(temp, path);
}

class StorageCacheTest : public test_util::TempDirTest {
 protected:
  // A segment file of `texts` (ids first_id...) and its QBM3 side file.
  std::string side_file(const std::string& name, const std::vector<std::string>& texts, uint64_t first_id) {
    std::vector<SegmentDocument> docs;
    for (size_t i = 0; i < texts.size(); ++i) docs.push_back(SegmentDocument{first_id + i, texts[i], {}, {}});
    const std::string segment = path(name + ".parquet");
    EXPECT_OK(write_segment_file(segment, docs, std::nullopt, {}));
    auto snapshot = build_bm25_from_segment(segment);
    EXPECT_TRUE(snapshot.is_ok()) << snapshot.message();
    const std::string side = path(name + ".bm25.bin");
    EXPECT_OK(sparse::write_qbm3_file(core::default_file_system(), side, *snapshot));
    return side;
  }

  ScopedEnv env_{kCacheVars, {}};
};

TEST_F(StorageCacheTest, IndexFilesWithinTheBudgetInLruOrder) {
  StorageCache cache(4, 2048);
  for (const char* name : {"a", "b", "c"}) write_bytes(path(name), std::string(1000, name[0]));
  ASSERT_OK_AND_ASSIGN(auto a, cache.get_or_map_index_file(path("a")));
  ASSERT_OK_AND_ASSIGN(auto b, cache.get_or_map_index_file(path("b")));
  ASSERT_OK_AND_ASSIGN(auto a_again, cache.get_or_map_index_file(path("a")));
  EXPECT_EQ(a_again.get(), a.get());  // the same map
  ASSERT_OK_AND_ASSIGN(auto c, cache.get_or_map_index_file(path("c")));
  EXPECT_EQ(cache.index_blobs().keys(), (std::vector<std::string>{path("a"), path("c")}));
  EXPECT_EQ(cache.index_blobs().used(), 2000u);
  EXPECT_EQ(cache.cache_hit_miss_totals(), (HitMiss{1, 3}));

  // The evicted map stays readable for its holder.
  EXPECT_EQ(b->view(), std::string(1000, 'b'));

  // The same file through another spelling of its path is the same entry.
  ASSERT_OK_AND_ASSIGN(auto spelled, cache.get_or_map_index_file(dir_ + "//./c"));
  EXPECT_EQ(spelled.get(), c.get());

  EXPECT_EQ(cache.get_or_map_index_file(path("absent")).message(), "No such file or directory (os error 2)");
  EXPECT_EQ(get_or_map_index_file(path("a"), nullptr).value()->view(), std::string(1000, 'a'));
}

TEST_F(StorageCacheTest, ReplacedOrRemovedFileIsNeverServedStale) {
  StorageCache cache(4, 1 << 20);
  write_bytes(path("idx"), "old contents");
  ASSERT_OK_AND_ASSIGN(auto old_map, cache.get_or_map_index_file(path("idx")));
  write_bytes(path("idx"), "new contents, longer");
  ASSERT_OK_AND_ASSIGN(auto new_map, cache.get_or_map_index_file(path("idx")));
  EXPECT_EQ(new_map->view(), "new contents, longer");
  EXPECT_EQ(old_map->view(), "old contents");  // the holder's map is untouched
  EXPECT_EQ(cache.index_blobs().used(), new_map->size());

  // Removed: an error, and its charge leaves the budget exactly.
  fs::remove(path("idx"));
  EXPECT_TRUE(cache.get_or_map_index_file(path("idx")).is_error());
  EXPECT_EQ(cache.index_blobs().used(), 0u);
  EXPECT_EQ(cache.index_blobs().size(), 0u);

  // Evicting a path whose file is already gone also gives back its charge.
  write_bytes(path("gone"), std::string(3000, 'g'));
  ASSERT_OK(cache.get_or_map_index_file(path("gone")).status());
  fs::remove(path("gone"));
  cache.evict_index_file(path("gone"));
  EXPECT_EQ(cache.index_blobs().used(), 0u);

  // Routed mappings follow the file too.
  write_bytes(path("route"), "v1");
  ASSERT_OK_AND_ASSIGN(auto r1, cache.get_or_map_segment_bm25(path("route")));
  ASSERT_OK_AND_ASSIGN(auto r1_again, cache.get_or_map_segment_bm25(path("route")));
  EXPECT_EQ(r1_again.get(), r1.get());
  write_bytes(path("route"), "v2!");
  ASSERT_OK_AND_ASSIGN(auto r2, cache.get_or_map_segment_bm25(path("route")));
  EXPECT_EQ(r2->view(), "v2!");
  EXPECT_EQ(r1->view(), "v1");
}

TEST_F(StorageCacheTest, ChangesAStatCannotSeeAreSeenThroughTheChangeWatch) {
  if (core::ChangeWatch::open() == nullptr) GTEST_SKIP() << "no change events on this machine";
  StorageCache cache(4, 1 << 20);
  const auto copy = [](std::string_view bytes) -> core::Result<std::shared_ptr<const void>> {
    return std::shared_ptr<const void>(std::make_shared<const std::string>(bytes));
  };
  const auto text = [&](const std::string& p) {
    auto parsed = cache.get_or_parse_segment_side_file(p, "copy", copy);
    EXPECT_OK(parsed.status());
    return parsed.is_ok() ? *std::static_pointer_cast<const std::string>(parsed->value) : std::string();
  };
  write_bytes(path("f"), "aaaa");
  EXPECT_EQ(text(path("f")), "aaaa");
  EXPECT_EQ(text(path("f")), "aaaa");
  // Rewritten in place, same length, its time set back: device, inode, size
  // and time all match the cached version; only the change events tell.
  struct stat before {};
  ASSERT_EQ(::stat(path("f").c_str(), &before), 0);
  write_bytes(path("f"), "bbbb");
  const struct timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, path("f").c_str(), times, 0), 0);
  EXPECT_EQ(text(path("f")), "bbbb");

  // A run of side files looked up at once follows replacements too.
  const std::string s1 = side_file("s1", {"red apple"}, 1);
  const std::string s2 = side_file("s2", {"green apple"}, 2);
  const std::vector<std::optional<std::string>> paths = {s1, std::nullopt, s2};
  auto first = cache.load_segment_bm25_many(paths);
  ASSERT_EQ(first.size(), 3u);
  ASSERT_TRUE(first[0] && first[0]->is_ok() && first[2] && first[2]->is_ok());
  EXPECT_FALSE(first[1].has_value());
  side_file("s2", {"apple", "apple pie"}, 50);
  auto second = cache.load_segment_bm25_many(paths);
  ASSERT_TRUE(second[0] && second[0]->is_ok() && second[2] && second[2]->is_ok());
  EXPECT_EQ(second[0]->value().get(), first[0]->value().get());  // unchanged: the same entry
  EXPECT_EQ(search_segment_bm25(*second[2]->value(), "apple", 10).ids, (std::vector<uint64_t>{50, 51}));
  fs::remove(s1);
  auto third = cache.load_segment_bm25_many(paths);
  ASSERT_TRUE(third[0].has_value());
  EXPECT_TRUE(third[0]->is_error());
}

// Counts the whole-file reads; passes the operating system's change watch
// on when asked to, so both ways of checking a version are exercised.
class ReadCountingFileSystem : public test_util::ForwardingFileSystem {
 public:
  explicit ReadCountingFileSystem(bool watch) : watch_(watch) {}
  core::Result<std::string> read_file(const std::string& path) override {
    reads_.fetch_add(1);
    return inner().read_file(path);
  }
  std::shared_ptr<core::ChangeWatch> open_change_watch() override {
    return watch_ ? inner().open_change_watch() : nullptr;
  }
  core::Result<core::FileInfo> stat(const std::string& path) override {
    stats_.fetch_add(1);
    return inner().stat(path);
  }
  int reads() const { return reads_.load(); }
  int stats() const { return stats_.load(); }

 private:
  const bool watch_;
  std::atomic<int> reads_{0};
  std::atomic<int> stats_{0};
};

// A file's version follows the file through creation, replacement and
// removal; an absent or unchanged file is not looked at again while the
// change watch shows nothing happened in its directory.
TEST_F(StorageCacheTest, FileStampsFollowTheFileAndAbsenceIsKept) {
  for (const bool watch : {false, true}) {
    SCOPED_TRACE(watch ? "change watch" : "stats");
    ReadCountingFileSystem files(watch);
    StorageCache cache(4, 1 << 20, {}, files);
    const std::string p = path(watch ? "tomb_w.bin" : "tomb_s.bin");
    const bool kept = watch && core::ChangeWatch::open() != nullptr;
    const auto stamp_now = [&]() -> std::optional<FileStamp> {
      auto info = core::default_file_system().stat(p);
      if (info.is_error()) return std::nullopt;
      return file_stamp_of(*info);
    };

    EXPECT_EQ(cache.file_stamp(p), std::nullopt);
    const int after_first = files.stats();
    EXPECT_EQ(cache.file_stamp(p), std::nullopt);
    EXPECT_EQ(files.stats() - after_first, kept ? 0 : 1);

    write_bytes(p, "one");
    EXPECT_EQ(cache.file_stamp(p), stamp_now());
    ASSERT_TRUE(cache.file_stamp(p).has_value());
    write_bytes(p, "second");  // replaced
    EXPECT_EQ(cache.file_stamp(p), stamp_now());
    EXPECT_EQ(cache.file_stamp(p)->size, 6u);
    fs::remove(p);
    EXPECT_EQ(cache.file_stamp(p), std::nullopt);
    std::ofstream(p, std::ios::binary) << "again!!";
    EXPECT_EQ(cache.file_stamp(p), stamp_now());
    EXPECT_EQ(cache.file_stamp(p)->size, 7u);
  }
}

// A small file's text is read once per version and always that of the file
// as it is: replaced, rewritten in place, removed and written again, with
// the change watch and with stats alone.
TEST_F(StorageCacheTest, SmallFilesAreReadOncePerVersionAndFollowTheFile) {
  for (const bool watch : {false, true}) {
    SCOPED_TRACE(watch ? "change watch" : "stats");
    ReadCountingFileSystem files(watch);
    StorageCache cache(4, 1 << 20, {}, files);
    const std::string p = path(watch ? "status_w.json" : "status_s.json");
    const auto text = [&] {
      auto read = cache.read_small_file(p);
      return read.is_ok() ? **read : "error: " + read.message();
    };

    EXPECT_EQ(text(), "error: No such file or directory (os error 2)");
    EXPECT_EQ(text(), "error: No such file or directory (os error 2)");
    // An absent file: one failed read, then none while the watch can tell
    // that no entry of its directory changed; without a watch, one each time.
    EXPECT_EQ(files.reads(), watch && core::ChangeWatch::open() != nullptr ? 1 : 2);

    write_bytes(p, "{\"state\": \"ready\"}");
    EXPECT_EQ(text(), "{\"state\": \"ready\"}");
    const int after_first = files.reads();
    for (int i = 0; i < 5; ++i) EXPECT_EQ(text(), "{\"state\": \"ready\"}");
    EXPECT_EQ(files.reads(), after_first);  // unchanged: not read again

    write_bytes(p, "{\"state\": \"building\"}");
    EXPECT_EQ(text(), "{\"state\": \"building\"}");

    // Rewritten in place with a new length, no rename.
    std::ofstream(p, std::ios::binary | std::ios::trunc) << "{}";
    EXPECT_EQ(text(), "{}");

    if (watch && core::ChangeWatch::open() != nullptr) {
      // Same length, same inode, its time set back: only the events tell.
      struct stat before {};
      ASSERT_EQ(::stat(p.c_str(), &before), 0);
      std::ofstream(p, std::ios::binary | std::ios::in | std::ios::out) << "[]";
      const struct timespec times[2] = {before.st_atim, before.st_mtim};
      ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
      EXPECT_EQ(text(), "[]");
    }

    fs::remove(p);
    EXPECT_EQ(text(), "error: No such file or directory (os error 2)");
    write_bytes(p, "again");
    EXPECT_EQ(text(), "again");
    EXPECT_EQ(cache.cache_hit_miss_totals(), (HitMiss{0, 0}));  // outside the counts
  }
}

TEST_F(StorageCacheTest, ParsedSideFilesAreParsedOncePerVersionAndKind) {
  StorageCache cache(4, 1 << 20);
  int parses = 0;
  // The value is the file's bytes in upper case; "bad" bytes fail to parse.
  const StorageCache::SideFileParser upper = [&](std::string_view bytes) -> core::Result<std::shared_ptr<const void>> {
    ++parses;
    if (bytes == "bad") return core::Error("unparsable");
    std::string out(bytes);
    for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return std::shared_ptr<const void>(std::make_shared<const std::string>(std::move(out)));
  };
  auto value = [](const StorageCache::ParsedSideFile& p) { return *static_cast<const std::string*>(p.value.get()); };

  write_bytes(path("lex"), "abc");
  ASSERT_OK_AND_ASSIGN(auto first, cache.get_or_parse_segment_side_file(path("lex"), "upper", upper));
  ASSERT_OK_AND_ASSIGN(auto again, cache.get_or_parse_segment_side_file(path("lex"), "upper", upper));
  EXPECT_EQ(value(again), "ABC");
  EXPECT_EQ(again.value.get(), first.value.get());
  EXPECT_EQ(parses, 1);
  // The plain mapping of the path is the one the value was parsed from.
  ASSERT_OK_AND_ASSIGN(auto mapping, cache.get_or_map_segment_bm25(path("lex")));
  EXPECT_EQ(mapping.get(), first.mapping.get());
  // Another kind of value of the same file is parsed on its own.
  ASSERT_OK(cache.get_or_parse_segment_side_file(path("lex"), "other", upper).status());
  EXPECT_EQ(parses, 2);

  // A new version is parsed again; holders of the old one keep theirs.
  write_bytes(path("lex"), "defg");
  ASSERT_OK_AND_ASSIGN(auto fresh, cache.get_or_parse_segment_side_file(path("lex"), "upper", upper));
  EXPECT_EQ(value(fresh), "DEFG");
  EXPECT_EQ(value(first), "ABC");
  EXPECT_EQ(first.mapping->view(), "abc");

  // Parse errors come back and are not kept; eviction drops the values.
  write_bytes(path("lex"), "bad");
  EXPECT_ERROR_TEXT(cache.get_or_parse_segment_side_file(path("lex"), "upper", upper).status(), "unparsable");
  EXPECT_ERROR_TEXT(cache.get_or_parse_segment_side_file(path("lex"), "upper", upper).status(), "unparsable");
  write_bytes(path("lex"), "xyz");
  ASSERT_OK(cache.get_or_parse_segment_side_file(path("lex"), "upper", upper).status());
  const int before = parses;
  cache.evict_index_file(path("lex"));
  ASSERT_OK(cache.get_or_parse_segment_side_file(path("lex"), "upper", upper).status());
  EXPECT_EQ(parses, before + 1);
  EXPECT_EQ(cache.get_or_parse_segment_side_file(path("absent"), "upper", upper).message(),
            "No such file or directory (os error 2)");
  EXPECT_EQ(cache.cache_hit_miss_totals(), (HitMiss{0, 0}));  // not counted
}

TEST_F(StorageCacheTest, SegmentDocumentsAreCopiesAndFollowTheFile) {
  StorageCache cache(1, 1024);
  const std::string seg = path("seg_00001.parquet");
  ASSERT_OK(write_segment_file(seg, {SegmentDocument{1, "one", {{"k", "v"}}, {}}}, std::nullopt, {}));
  ASSERT_OK_AND_ASSIGN(auto first, cache.load_segment_docs_cached(seg));
  first[0].text = "changed by the caller";
  first[0].metadata["k"] = "x";
  ASSERT_OK_AND_ASSIGN(auto second, cache.load_segment_docs_cached(seg));
  EXPECT_EQ(second, (std::vector<SegmentDocument>{SegmentDocument{1, "one", {{"k", "v"}}, {}}}));
  EXPECT_EQ(cache.cache_hit_miss_totals(), (HitMiss{1, 1}));

  // A segment rewritten under the same name (a reused number).
  ASSERT_OK(write_segment_file(seg, {SegmentDocument{7, "seven", {}, {}}}, std::nullopt, {}));
  ASSERT_OK_AND_ASSIGN(auto rewritten, cache.load_segment_docs_cached(seg));
  EXPECT_EQ(rewritten, (std::vector<SegmentDocument>{SegmentDocument{7, "seven", {}, {}}}));

  cache.evict_segment_docs(seg);
  EXPECT_EQ(cache.segment_parquet().size(), 0u);

  // Errors are passed on and cache nothing.
  write_bytes(path("bad.parquet"), "not parquet");
  EXPECT_TRUE(cache.load_segment_docs_cached(path("bad.parquet")).is_error());
  EXPECT_EQ(cache.segment_parquet().size(), 0u);
  EXPECT_EQ(load_segment_docs_cached(seg, nullptr).value(), rewritten);
}

// Every file the cache touches goes through its file system: a failed map
// or read is an error text and caches nothing, and a file whose version
// cannot be looked up is never served from the cache (it may have been
// replaced), only read afresh.
TEST_F(StorageCacheTest, ReadFaultsAreErrorsAndNothingStaleIsServed) {
  core::FaultInjectionFileSystem faulty(core::default_file_system());
  StorageCache cache(4, 1 << 20, {}, faulty);
  write_bytes(path("index.bin"), std::string(1000, 'i'));
  const std::string side = side_file("s", {"alpha beta", "beta gamma"}, 1);
  const std::string segment = path("s.parquet");
  ASSERT_OK_AND_ASSIGN(const auto docs, read_segment_docs(segment));

  const struct {
    const char* name;
    core::FaultKind kind;
    std::function<core::Status()> load;
  } loads[] = {
      {"index file", core::FaultKind::Map, [&] { return cache.get_or_map_index_file(path("index.bin")).status(); }},
      {"index file without cache", core::FaultKind::Map,
       [&] { return get_or_map_index_file(path("index.bin"), nullptr, faulty).status(); }},
      {"side file", core::FaultKind::Map, [&] { return cache.load_segment_bm25(side).status(); }},
      {"routed mapping", core::FaultKind::Map, [&] { return cache.get_or_map_segment_bm25(side).status(); }},
      {"segment documents", core::FaultKind::Read, [&] { return cache.load_segment_docs_cached(segment).status(); }},
      {"segment documents without cache", core::FaultKind::Read,
       [&] { return load_segment_docs_cached(segment, nullptr, faulty).status(); }},
  };
  for (const auto& l : loads) {
    SCOPED_TRACE(l.name);
    faulty.inject({.kind = l.kind, .nth = 1, .keep_failing = true});
    const core::Status failed = l.load();
    EXPECT_TRUE(failed.is_error());
    EXPECT_NE(failed.message().find("injected fault"), std::string::npos) << failed.message();
    faulty.clear_fault();
  }
  EXPECT_EQ(cache.index_blobs().size(), 0u);
  EXPECT_EQ(cache.segment_parquet().size(), 0u);
  EXPECT_EQ(cache.segment_bm25_usage(), (std::pair<uint64_t, size_t>{0, 0}));
  for (const auto& l : loads) {
    SCOPED_TRACE(l.name);
    EXPECT_OK(l.load());
  }
  EXPECT_EQ(cache.index_blobs().size(), 1u);
  EXPECT_EQ(cache.segment_parquet().size(), 1u);

  // No stat, no hit: the entries are dropped and the files read afresh.
  ASSERT_OK_AND_ASSIGN(const auto cached_map, cache.get_or_map_index_file(path("index.bin")));
  faulty.inject({.kind = core::FaultKind::Stat, .nth = 1, .keep_failing = true});
  ASSERT_OK_AND_ASSIGN(const auto fresh_map, cache.get_or_map_index_file(path("index.bin")));
  EXPECT_NE(fresh_map.get(), cached_map.get());
  EXPECT_EQ(fresh_map->view(), std::string(1000, 'i'));
  ASSERT_OK_AND_ASSIGN(const auto fresh_docs, cache.load_segment_docs_cached(segment));
  EXPECT_EQ(fresh_docs, docs);
  ASSERT_OK_AND_ASSIGN(const auto sidecar, cache.load_segment_bm25(side));
  EXPECT_EQ(search_segment_bm25(*sidecar, "gamma", 5).size(), 1u);
  faulty.clear_fault();
  EXPECT_EQ(cache.index_blobs().size(), 0u);
  EXPECT_EQ(cache.segment_parquet().size(), 0u);
  EXPECT_EQ(cache.segment_bm25_usage(), (std::pair<uint64_t, size_t>{0, 0}));
}

TEST_F(StorageCacheTest, FileSizeForBudget) {
  write_bytes(path("side.bin"), std::string(1234, 's'));
  core::FaultInjectionFileSystem faulty(core::default_file_system());
  EXPECT_EQ(file_size_for_budget(path("side.bin")), 1234u);
  EXPECT_EQ(file_size_for_budget(path("missing.bin")), 67108864u);
  faulty.inject({.kind = core::FaultKind::Stat, .nth = 1});
  EXPECT_EQ(file_size_for_budget(path("side.bin"), faulty), 67108864u);
  EXPECT_EQ(file_size_for_budget(path("side.bin"), faulty), 1234u);
}

TEST_F(StorageCacheTest, SideFilesParseSearchAndFollowTheFile) {
  StorageCache cache(4, 1 << 20);
  const std::string side = side_file("s1", {"red apple pie", "green apple", "blue sky"}, 10);
  ASSERT_OK_AND_ASSIGN(auto sidecar, cache.load_segment_bm25(side));
  const core::CandidateSet apples = search_segment_bm25(*sidecar, "apple", 10);
  EXPECT_EQ(apples.ids, (std::vector<uint64_t>{10, 11}));  // equal scores: by id
  ASSERT_OK_AND_ASSIGN(auto again, cache.load_segment_bm25(side));
  EXPECT_EQ(again.get(), sidecar.get());
  // A hit on the shared path is not counted; the first load was a miss.
  EXPECT_EQ(cache.cache_hit_miss_totals(), (HitMiss{0, 1}));
  EXPECT_EQ(cache.segment_bm25_usage(), (std::pair<uint64_t, size_t>{fs::file_size(side), 1}));

  // Rewritten with other documents: the next load sees them.
  side_file("s1", {"apple", "pear"}, 100);
  ASSERT_OK_AND_ASSIGN(auto fresh, cache.load_segment_bm25(side));
  EXPECT_EQ(search_segment_bm25(*fresh, "apple", 10).ids, std::vector<uint64_t>{100});
  EXPECT_EQ(search_segment_bm25(*sidecar, "apple", 10), apples);  // the old holder is untouched
  EXPECT_EQ(cache.segment_bm25_usage(), (std::pair<uint64_t, size_t>{fs::file_size(side), 1}));

  cache.evict_index_file(side);
  EXPECT_EQ(cache.segment_bm25_usage(), (std::pair<uint64_t, size_t>{0, 0}));
}

TEST_F(StorageCacheTest, DamagedSideFilesAreErrorsAndNotCached) {
  StorageCache cache(4, 1 << 20);
  write_bytes(path("short"), "QBM");
  EXPECT_ERROR_TEXT(cache.load_segment_bm25(path("short")), "invalid BM25 sidecar (expected QBM3)");
  write_bytes(path("other"), "PAR1 and more bytes than twenty");
  EXPECT_ERROR_TEXT(cache.load_segment_bm25(path("other")), "invalid BM25 sidecar (expected QBM3)");
  write_bytes(path("cut"), "QBM3\x02");
  EXPECT_ERROR_TEXT(cache.load_segment_bm25(path("cut")), "invalid QBM3 magic");
  EXPECT_EQ(cache.segment_bm25_usage(), (std::pair<uint64_t, size_t>{0, 0}));
  const HitMiss before = cache.cache_hit_miss_totals();
  EXPECT_EQ(cache.load_segment_bm25(path("absent")).message(), "No such file or directory (os error 2)");
  EXPECT_EQ(cache.cache_hit_miss_totals(), before);  // no file, no lookup

  // A file whose header and dictionary parse but whose postings are cut, or
  // placed other than the dictionary says, is refused too (its dictionary is
  // checked once per version of the file): a search would otherwise pass
  // over what it cannot read. Once sound again, it loads.
  const std::string side = side_file("whole", {"alpha beta", "alpha gamma", "beta"}, 1);
  const std::string sound = test_util::read_text(side);
  ASSERT_OK_AND_ASSIGN(const sparse::Qbm3View view, sparse::parse_qbm3_header(sound));
  for (const std::string& damaged : {sound.substr(0, sound.size() - 1), sound.substr(0, view.postings_base + 8),
                                     sound + "x"}) {
    write_bytes(side, damaged);
    const auto loaded = cache.load_segment_bm25(side);
    ASSERT_TRUE(loaded.is_error()) << damaged.size();
    EXPECT_EQ(loaded.status().kind(), core::StatusKind::Corruption);
    EXPECT_EQ(cache.segment_bm25_usage(), (std::pair<uint64_t, size_t>{0, 0}));
  }
  // A list changed inside (a block's max_score lowered, which would let a
  // search skip the block) is found when a query first reads it: the query
  // names the damage and the search answers nothing from the file.
  std::string lowered = sound;
  lowered[view.postings_base + 8 + 12] = static_cast<char>(lowered[view.postings_base + 8 + 12] - 1);
  write_bytes(side, lowered);
  ASSERT_OK_AND_ASSIGN(const auto changed, cache.load_segment_bm25(side));
  EXPECT_EQ(sparse::prepare_qbm3_query(changed->view, {std::string(view.term(0))}).damage(), "irregular QBM3 block");
  EXPECT_TRUE(search_segment_bm25(*changed, std::string(view.term(0)), 5).empty());
  write_bytes(side, sound);
  ASSERT_OK_AND_ASSIGN(const auto loaded, cache.load_segment_bm25(side));
  EXPECT_EQ(sparse::prepare_qbm3_query(loaded->view, {std::string(view.term(0))}).damage(), "");
  EXPECT_FALSE(search_segment_bm25(*loaded, std::string(view.term(0)), 5).empty());
}

TEST_F(StorageCacheTest, SideFilesWithinTheBudget) {
  std::vector<std::string> sides;
  for (int i = 0; i < 3; ++i) {
    std::string words;
    for (int w = 0; w < 100; ++w) words += "word" + std::to_string(w) + "x" + std::to_string(i) + " ";
    sides.push_back(side_file("s" + std::to_string(i), {words, "gamma"}, 1));
  }
  const uint64_t size0 = fs::file_size(sides[0]);
  const uint64_t size1 = fs::file_size(sides[1]);
  const uint64_t size2 = fs::file_size(sides[2]);
  ASSERT_GT(size0 + size1, 1024u);
  StorageCache cache(4, std::max<uint64_t>(1024, size0 + size1));
  for (const auto& s : sides) ASSERT_OK(cache.load_segment_bm25(s).status());
  // Budget for two: the oldest went.
  EXPECT_EQ(cache.segment_bm25_usage(), (std::pair<uint64_t, size_t>{size1 + size2, 2}));
  EXPECT_EQ(cache.cache_hit_miss_totals(), (HitMiss{0, 3}));
  ASSERT_OK(cache.load_segment_bm25(sides[0]).status());
  EXPECT_EQ(cache.cache_hit_miss_totals(), (HitMiss{0, 4}));
}

// Side files that do not fit the budget are mapped again at every miss, but
// their dictionaries are indexed once per file version: a file mapped again
// finds its terms through the index it had, answers what a freshly parsed
// file answers, and counts its misses as before. A rewritten file is indexed
// again; an evicted one loses its index.
TEST_F(StorageCacheTest, SideFilesPastTheBudgetKeepTheirDictionaryIndex) {
  std::vector<std::string> sides;
  for (int i = 0; i < 3; ++i) {
    std::vector<std::string> texts;
    for (int d = 0; d < 60; ++d) {
      std::string words;
      for (int w = 0; w < 12; ++w) words += "w" + std::to_string((d * 7 + w * w + i) % 90) + " ";
      texts.push_back(words + (d % 5 == 0 ? "rare" : "common"));
    }
    sides.push_back(side_file("s" + std::to_string(i), texts, static_cast<uint64_t>(i) * 100));
  }
  const std::vector<std::string> queries = {"rare", "w3 w17", "common w40 w41 w89", "absent", "w1 rare w2"};
  std::vector<std::vector<core::CandidateSet>> expected(sides.size());
  for (size_t s = 0; s < sides.size(); ++s) {
    ASSERT_OK_AND_ASSIGN(auto mapped, core::MappedFile::open(sides[s]));
    ASSERT_OK_AND_ASSIGN(Bm25Sidecar alone, open_bm25_sidecar(mapped));
    ASSERT_GT(alone.view.dict.size(), 2 * sparse::Qbm3DictIndex::kStride);
    for (const auto& q : queries) expected[s].push_back(search_segment_bm25(alone, q, 7));
  }
  StorageCache cache(4, 1024);  // smaller than any of the files
  std::vector<const sparse::Qbm3DictIndex*> indexes(sides.size());
  for (int round = 0; round < 3; ++round) {
    for (size_t s = 0; s < sides.size(); ++s) {
      ASSERT_OK_AND_ASSIGN(auto sidecar, cache.load_segment_bm25(sides[s]));
      ASSERT_NE(sidecar->view.index, nullptr);
      EXPECT_TRUE(sidecar->view.dict.empty());
      if (round == 0) indexes[s] = sidecar->view.index.get();
      EXPECT_EQ(sidecar->view.index.get(), indexes[s]) << "indexed again at round " << round;
      for (size_t q = 0; q < queries.size(); ++q) {
        EXPECT_EQ(search_segment_bm25(*sidecar, queries[q], 7), expected[s][q]) << queries[q];
      }
    }
  }
  EXPECT_EQ(cache.cache_hit_miss_totals(), (HitMiss{0, 9}));
  EXPECT_EQ(cache.segment_bm25_index_usage().second, 3u);
  // Every load of a file version shares its index's memo of sound lists:
  // each list the queries name (rare, w3, w17, common, w40, w41, w89, w1,
  // w2) was read whole once over the three rounds.
  for (const sparse::Qbm3DictIndex* index : indexes) EXPECT_EQ(index->lists()->checks(), 9u);

  side_file("s1", {"rare rare", "w3"}, 500);
  ASSERT_OK_AND_ASSIGN(auto rewritten, cache.load_segment_bm25(sides[1]));
  EXPECT_EQ(search_segment_bm25(*rewritten, "rare w3", 7).ids, (std::vector<uint64_t>{500, 501}));
  EXPECT_EQ(cache.segment_bm25_index_usage().second, 3u);
  cache.evict_index_file(sides[1]);
  EXPECT_EQ(cache.segment_bm25_index_usage().second, 2u);
  ASSERT_OK_AND_ASSIGN(auto again, cache.load_segment_bm25(sides[0]));
  EXPECT_EQ(again->view.index.get(), indexes[0]);
}

// Counts the maps made of each path.
class MapCountingFileSystem : public test_util::ForwardingFileSystem {
 public:
  core::Result<std::shared_ptr<const core::MappedFile>> map_file(const std::string& path) override {
    {
      std::lock_guard lock(mu_);
      ++maps_[path];
    }
    return inner().map_file(path);
  }
  int maps(const std::string& path) {
    std::lock_guard lock(mu_);
    return maps_[path];
  }

 private:
  std::mutex mu_;
  std::map<std::string, int> maps_;
};

// Side files past the budget miss at every load, as before, but a version
// of a file is mapped once: the map is kept beside the budget and serves
// every later miss of that version. A replaced file is mapped again, an
// evicted or removed one loses its kept map, and the answers are always
// those of the file as it is.
TEST_F(StorageCacheTest, SideFilesPastTheBudgetAreMappedOncePerVersion) {
  std::vector<std::string> sides;
  for (int i = 0; i < 3; ++i) {
    std::vector<std::string> texts;
    for (int d = 0; d < 20; ++d) texts.push_back("w" + std::to_string((d + i) % 9) + (d % 4 == 0 ? " rare" : " common"));
    sides.push_back(side_file("s" + std::to_string(i), texts, static_cast<uint64_t>(i) * 100));
  }
  std::vector<core::CandidateSet> expected;
  for (const auto& side : sides) {
    ASSERT_OK_AND_ASSIGN(auto mapped, core::MappedFile::open(side));
    ASSERT_OK_AND_ASSIGN(Bm25Sidecar alone, open_bm25_sidecar(mapped));
    expected.push_back(search_segment_bm25(alone, "rare w3", 5));
  }
  MapCountingFileSystem counting;
  StorageCache cache(4, 1024, {}, counting);  // smaller than any of the files
  std::vector<const core::MappedFile*> maps(sides.size());
  for (int round = 0; round < 3; ++round) {
    for (size_t s = 0; s < sides.size(); ++s) {
      ASSERT_OK_AND_ASSIGN(auto sidecar, cache.load_segment_bm25(sides[s]));
      if (round == 0) maps[s] = sidecar->mapping.get();
      EXPECT_EQ(sidecar->mapping.get(), maps[s]) << "mapped again at round " << round;
      EXPECT_EQ(search_segment_bm25(*sidecar, "rare w3", 5), expected[s]);
    }
  }
  for (const auto& side : sides) EXPECT_EQ(counting.maps(side), 1) << side;
  // The budget still holds what it did, and every load past it is a miss.
  EXPECT_EQ(cache.cache_hit_miss_totals(), (HitMiss{0, 9}));
  EXPECT_LE(cache.segment_bm25_usage().second, 1u);
  EXPECT_EQ(cache.kept_side_file_maps(), 3u);

  side_file("s1", {"rare rare", "w3"}, 500);
  ASSERT_OK_AND_ASSIGN(auto rewritten, cache.load_segment_bm25(sides[1]));
  EXPECT_EQ(counting.maps(sides[1]), 2);
  EXPECT_EQ(search_segment_bm25(*rewritten, "rare w3", 5).ids, (std::vector<uint64_t>{500, 501}));
  ASSERT_OK(cache.load_segment_bm25(sides[1]).status());
  EXPECT_EQ(counting.maps(sides[1]), 2);

  cache.evict_index_file(sides[1]);
  EXPECT_EQ(cache.kept_side_file_maps(), 2u);
  ASSERT_OK(cache.load_segment_bm25(sides[1]).status());
  EXPECT_EQ(counting.maps(sides[1]), 3);

  fs::remove(sides[2]);
  EXPECT_TRUE(cache.load_segment_bm25(sides[2]).is_error());
  EXPECT_EQ(cache.kept_side_file_maps(), 2u);  // the removed file's map is not held on to
  ASSERT_OK_AND_ASSIGN(auto first, cache.load_segment_bm25(sides[0]));
  EXPECT_EQ(first->mapping.get(), maps[0]);
  EXPECT_EQ(counting.maps(sides[0]), 1);
}

// A run of side files looked up at once, batched under one hold of the
// locks, answers, counts and orders the cache as looking up each file on
// its own does: two caches over the same files, one asked each way, through
// a seeded run of lookups (files held by the caller or not, in and past the
// budget, spelled two ways, missing, damaged, replaced, removed, evicted).
TEST_F(StorageCacheTest, RunsOfSideFilesLookedUpAtOnceAnswerAsOneByOne) {
  if (core::ChangeWatch::open() == nullptr) GTEST_SKIP() << "no change events on this machine";
  const auto texts_of = [](int file, int version) {
    std::vector<std::string> texts;
    for (int d = 0; d < 12 + 5 * file + version; ++d) {
      texts.push_back("w" + std::to_string((d * (file + 2) + version) % 7) + (d % 3 == 0 ? " rare" : " common"));
    }
    return texts;
  };
  constexpr int kFiles = 7;
  // In two directories: a change in one leaves the checks of the other's
  // files standing.
  const auto name_of = [](int file) { return std::string(file % 2 == 0 ? "a" : "b") + "/s" + std::to_string(file); };
  fs::create_directories(path("a"));
  fs::create_directories(path("b"));
  std::vector<std::string> sides;
  for (int f = 0; f < kFiles; ++f) sides.push_back(side_file(name_of(f), texts_of(f, 0), f * 100));
  uint64_t size = 0;
  for (const auto& side : sides) size = std::max<uint64_t>(size, fs::file_size(side));
  using Answers = std::vector<std::optional<core::Result<std::shared_ptr<const Bm25Sidecar>>>>;
  // What an answer shows: its error, or its search results and which
  // answers before it (the held ones of the last run, then this run's) are
  // the same load.
  const auto show = [](const Answers& answers, std::vector<std::shared_ptr<const Bm25Sidecar>> earlier) {
    std::vector<std::string> out;
    for (const auto& answer : answers) {
      earlier.push_back(answer && answer->is_ok() ? answer->value() : nullptr);
      if (!answer) {
        out.push_back("none");
      } else if (answer->is_error()) {
        out.push_back("error " + answer->message());
      } else {
        const auto& sidecar = answer->value();
        std::string text = "hits";
        for (const uint64_t id : search_segment_bm25(*sidecar, "rare w3", 4).ids) text += " " + std::to_string(id);
        for (size_t j = 0; j + 1 < earlier.size(); ++j) {
          if (earlier[j] == sidecar) text += " same as " + std::to_string(j);
        }
        out.push_back(text);
      }
    }
    return out;
  };
  for (const uint64_t budget : {uint64_t{1024}, 3 * size, 100 * size}) {
    for (uint64_t seed = 0; seed < 4; ++seed) {
      SCOPED_TRACE("budget " + std::to_string(budget) + " seed " + std::to_string(seed));
      std::mt19937_64 rng(seed);
      StorageCache batched(4, budget);
      StorageCache each(4, budget);
      std::vector<std::shared_ptr<const Bm25Sidecar>> held_batched, held_each;
      std::vector<int> version(kFiles, 0);
      for (int step = 0; step < 40; ++step) {
        const int file = static_cast<int>(rng() % kFiles);
        switch (rng() % 12) {
          case 0:
            side_file(name_of(file), texts_of(file, ++version[file]), file * 100 + version[file]);
            break;
          case 1:
            fs::remove(sides[file]);
            break;
          case 2:
            write_bytes(sides[file], "QBM3 not a side file");
            break;
          case 3:
            batched.evict_index_file(sides[file]);
            each.evict_index_file(sides[file]);
            break;
          default:
            break;
        }
        if (!fs::exists(sides[file]) && rng() % 2 == 0) {
          side_file(name_of(file), texts_of(file, ++version[file]), file * 100 + version[file]);
        }
        std::vector<std::optional<std::string>> paths;
        const size_t count = 1 + rng() % 12;
        for (size_t i = 0; i < count; ++i) {
          const uint64_t pick = rng() % (kFiles + 2);
          if (pick == kFiles) {
            paths.push_back(std::nullopt);
          } else if (pick == kFiles + 1) {
            paths.push_back(path("absent.bm25.bin"));
          } else if (rng() % 4 == 0) {
            paths.push_back(dir_ + "//./" + name_of(static_cast<int>(pick)) + ".bm25.bin");
          } else {
            paths.push_back(sides[pick]);
          }
        }
        const Answers got = batched.load_segment_bm25_many(paths);
        const Answers want = each.load_segment_bm25_each(paths);
        ASSERT_EQ(show(got, held_batched), show(want, held_each)) << "step " << step;
        ASSERT_EQ(batched.cache_hit_miss_totals(), each.cache_hit_miss_totals()) << "step " << step;
        ASSERT_EQ(batched.segment_bm25_usage(), each.segment_bm25_usage()) << "step " << step;
        ASSERT_EQ(batched.segment_bm25_keys(), each.segment_bm25_keys()) << "step " << step;
        ASSERT_EQ(batched.kept_side_file_maps(), each.kept_side_file_maps()) << "step " << step;
        // Sometimes the caller holds on to this run's answers until the next.
        held_batched.clear();
        held_each.clear();
        if (rng() % 2 == 0) {
          for (size_t i = 0; i < got.size(); ++i) {
            held_batched.push_back(got[i] && got[i]->is_ok() ? got[i]->value() : nullptr);
            held_each.push_back(want[i] && want[i]->is_ok() ? want[i]->value() : nullptr);
          }
        }
      }
    }
  }
}

// The segment BM25 fan-out of one query: worker threads share the cache,
// racing on the first loads of the same side files, and must all see what a
// single thread sees.
TEST_F(StorageCacheTest, ConcurrentReadersOfOneQuery) {
  std::vector<std::string> sides;
  for (int s = 0; s < 6; ++s) {
    std::vector<std::string> texts;
    for (int d = 0; d < 40; ++d) {
      texts.push_back("doc " + std::to_string(d % 7) + " shared words " + (d % 3 == 0 ? "rare" : "common") +
                      " seg" + std::to_string(s));
    }
    sides.push_back(side_file("s" + std::to_string(s), texts, static_cast<uint64_t>(s) * 1000));
  }
  const std::vector<std::string> queries = {"rare", "common words", "doc 3 rare", "seg2 shared"};
  std::vector<std::vector<core::CandidateSet>> expected(sides.size());
  for (size_t s = 0; s < sides.size(); ++s) {
    ASSERT_OK_AND_ASSIGN(auto mapped, core::MappedFile::open(sides[s]));
    ASSERT_OK_AND_ASSIGN(Bm25Sidecar alone, open_bm25_sidecar(mapped));
    for (const auto& q : queries) expected[s].push_back(search_segment_bm25(alone, q, 5));
  }

  for (int round = 0; round < 20; ++round) {
    StorageCache cache(4, 1 << 20);
    std::atomic<int> mismatches{0};
    std::atomic<int> errors{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < 8; ++t) {
      workers.emplace_back([&, t] {
        for (size_t i = 0; i < sides.size(); ++i) {
          const size_t s = (i + static_cast<size_t>(t)) % sides.size();
          auto sidecar = cache.load_segment_bm25(sides[s]);
          auto route = cache.get_or_map_segment_bm25(sides[s]);
          if (sidecar.is_error() || route.is_error()) {
            ++errors;
            continue;
          }
          for (size_t q = 0; q < queries.size(); ++q) {
            if (search_segment_bm25(**sidecar, queries[q], 5) != expected[s][q]) ++mismatches;
          }
          (void)cache.cache_hit_miss_totals();
        }
      });
    }
    for (auto& w : workers) w.join();
    ASSERT_EQ(errors.load(), 0);
    ASSERT_EQ(mismatches.load(), 0);
    uint64_t total = 0;
    for (const auto& s : sides) total += fs::file_size(s);
    // Every file once, charged exactly, whoever loaded it.
    EXPECT_EQ(cache.segment_bm25_usage(), (std::pair<uint64_t, size_t>{total, sides.size()}));
    const HitMiss counts = cache.cache_hit_miss_totals();
    EXPECT_GE(counts.misses, sides.size());
    EXPECT_LE(counts.hits + counts.misses, 8 * sides.size());
  }
}

}  // namespace
}  // namespace quivra::storage
