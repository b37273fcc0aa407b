// TierBudget: how many candidates a search keeps after each tier. The search
// pipeline sizes it per search; the tier-1 and tier-2 candidate queries over
// a table's corpus read one count each (tier1, tier2).
//
// Thread-safety: plain value.
#pragma once

#include <cstdint>

namespace quivra::runtime {

struct TierBudget {
  uint32_t tier1 = 0;  // rows kept by tier 1 (sparse, dense and metadata sources)
  uint32_t tier2 = 0;  // rows kept by tier 2 (filter and graph expansion)
  uint32_t tier3 = 0;  // rows kept by the final cut

  friend bool operator==(const TierBudget&, const TierBudget&) = default;
};

}  // namespace quivra::runtime
