/*
 * Maps a codebook bit count to its fixed level table. Each table has 2^bits entries in ascending
 * order and is symmetric about zero, so a packed code is just an index into the table for its bit
 * count.
 */
#include "vector/tq_codebook.h"

namespace quivra::vector {
namespace {

constexpr float kLevels1[] = {-0.7979f, 0.7979f};
constexpr float kLevels2[] = {-1.5104f, -0.4528f, 0.4528f, 1.5104f};
constexpr float kLevels3[] = {-2.1519f, -1.3439f, -0.756f, -0.2451f,
                              0.2451f,  0.756f,   1.3439f, 2.1519f};
constexpr float kLevels4[] = {-2.7326f, -2.069f,  -1.618f,  -1.2562f, -0.9423f, -0.6568f,
                              -0.388f,  -0.1284f, 0.1284f,  0.388f,   0.6568f,  0.9423f,
                              1.2562f,  1.618f,   2.069f,   2.7326f};

}  // namespace

std::span<const float> tq_codebook(uint8_t bits) {
  switch (bits) {
    case 1: return kLevels1;
    case 2: return kLevels2;
    case 3: return kLevels3;
    case 4: return kLevels4;
    // Any bit count outside 1 to 4 gets an empty span, which the TurboQuant scorers treat as "no
    // score".
    default: return {};
  }
}

}  // namespace quivra::vector
