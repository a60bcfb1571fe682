// Lowers the cost of key derivation for tests that make and reopen their own
// containers, through the core's one test seam (xqm_kdf_test_set_cost).
#pragma once

#include "xqm/kdf.h"

namespace testsupport {

// 1000 PBKDF2 iterations; Argon2id with one pass over 64 KiB (the floor for
// its 4 lanes is 32 KiB).
inline constexpr xqm_kdf_cost kLowKdfCost{1000, 1, 64};

// Every derivation of the process takes `cost` (NULL: the production cost)
// while the object lives, and the cost before it again after. Builds without
// the test seam derive at production cost: slower, with the same results.
class KdfCostScope {
  public:
    explicit KdfCostScope(const xqm_kdf_cost *cost) : previous_(xqm_kdf_cost_in_force()) {
        set(cost);
    }
    ~KdfCostScope() { set(&previous_); }
    KdfCostScope(const KdfCostScope &) = delete;
    KdfCostScope &operator=(const KdfCostScope &) = delete;

  private:
    static void set(const xqm_kdf_cost *cost) {
#ifdef BV_TEST_ONLY_OPTIONS
        xqm_kdf_test_set_cost(cost);
#else
        (void)cost;
#endif
    }
    xqm_kdf_cost previous_;
};

// At namespace scope, the low cost for a whole test binary; inside a test,
// for that test. Containers made under it open only under it.
class LowKdfCost : public KdfCostScope {
  public:
    LowKdfCost() : KdfCostScope(&kLowKdfCost) {}
};

// The production cost inside a binary that runs at the low one, for a test
// of containers made at production cost (the committed fixtures).
class ProductionKdfCost : public KdfCostScope {
  public:
    ProductionKdfCost() : KdfCostScope(nullptr) {}
};

}  // namespace testsupport
