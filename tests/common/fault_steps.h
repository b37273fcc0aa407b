// The every-step fault loop of crash and error-path tests: a clean run of an
// operation through a FaultInjectionFileSystem counts its steps (calls of a
// kind of operation), then the test runs the operation again once per step k,
// with the k-th step failing, and checks what is left.
//
//   uint64_t steps = ...;  // counting.count(core::FaultKind::Any) of a clean run
//   ASSERT_GE(steps, 4u);
//   test_util::for_each_fault_step({.last = steps, .partial_write = {false, true}},
//                                  [&](const test_util::FaultStep& step) {
//     core::FaultInjectionFileSystem faulty(core::default_file_system());
//     faulty.inject(step.fault);
//     ...
//     if (step.power_loss) ASSERT_OK(faulty.simulate_crash());
//     ...
//   });
//
// Each run is traced (SCOPED_TRACE) with its step and variant, so a failed
// expectation names the run. A fatal failure (ASSERT_*) ends the loop, as it
// would end a loop written in the test body.
//
// Thread-safety: runs on the test's thread.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/fault_injection_fs.h"

namespace quivra::test_util {

// The runs of an every-step loop: one per step k = first..last of `kind` and
// per combination of the variants listed (each list holds the values to try,
// in order).
struct FaultSteps {
  uint64_t first = 1;  // the first step to fail
  uint64_t last = 0;   // the last step to fail, normally the count of a clean run
  core::FaultKind kind = core::FaultKind::Any;
  std::vector<bool> partial_write = {false};  // a failing write tears its data
  std::vector<bool> keep_failing = {false};   // every later step fails too
  std::vector<bool> power_loss = {false};     // the run ends with a power loss
  // Any failure ends the loop, not only a fatal one: for long loops whose
  // later runs would only repeat the first failure.
  bool stop_at_failure = false;
};

// One run of the loop: the fault to arm, and whether the run ends with a
// power loss (simulate_crash), which the test itself performs.
struct FaultStep {
  core::Fault fault;
  bool power_loss = false;
};

// "step 3 of 9, torn write, keep failing, power loss".
inline std::string describe_fault_step(const FaultStep& step, uint64_t last) {
  std::string text = "step " + std::to_string(step.fault.nth) + " of " + std::to_string(last);
  if (step.fault.partial_write) text += ", torn write";
  if (step.fault.keep_failing) text += ", keep failing";
  if (step.power_loss) text += ", power loss";
  return text;
}

// Calls `run` once for every run of `steps` (steps outermost, then
// partial_write, keep_failing and power_loss), each under a SCOPED_TRACE that
// describes it; stops after the first run that leaves a fatal failure (any
// failure with stop_at_failure).
// An empty range of steps is a test failure: such a loop would check nothing.
inline void for_each_fault_step(const FaultSteps& steps, const std::function<void(const FaultStep&)>& run) {
  if (steps.first < 1 || steps.last < steps.first) {
    ADD_FAILURE() << "no step to fail: steps " << steps.first << " to " << steps.last;
    return;
  }
  for (uint64_t k = steps.first; k <= steps.last; ++k) {
    for (const bool torn : steps.partial_write) {
      for (const bool keep_failing : steps.keep_failing) {
        for (const bool power_loss : steps.power_loss) {
          const FaultStep step{
              .fault = {.kind = steps.kind, .nth = k, .keep_failing = keep_failing, .partial_write = torn},
              .power_loss = power_loss,
          };
          SCOPED_TRACE(describe_fault_step(step, steps.last));
          run(step);
          if (::testing::Test::HasFatalFailure()) return;
          if (steps.stop_at_failure && ::testing::Test::HasFailure()) return;
        }
      }
    }
  }
}

}  // namespace quivra::test_util
