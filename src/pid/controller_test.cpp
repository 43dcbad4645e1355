/*
 * Checks the controller's arithmetic against outputs worked out by hand, then which output limits
 * it accepts. In the first test a case is a sequence of updates on one controller: integral,
 * previous value and limits carry over from step to step, so the order of the steps is part of the
 * input. The second test gives each pair of limits a new controller and compares the error text,
 * or success.
 */
#include "pid/controller.h"

#include <chrono>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace pid {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;
using Limits = std::pair<double, double>;

TEST(PidTest, StepsFollowTheFormula) {
  struct Step {
    double measured;
    nanoseconds dt;
    double want;
    // Set just before this step's update; nullopt leaves the limits of earlier steps in force.
    std::optional<Limits> limits_before = std::nullopt;
  };
  struct Case {
    std::string name;
    double p, i, d, setpoint;
    std::vector<Step> steps;
  };
  // In the first case, step two adds 20 * 0.5 s * 0.5 = 5 to the integral of 50, and 0.7 * 20 + 55
  // gives 69.
  const std::vector<Case> cases = {
      {"proportional and integral", 0.7, 0.5, 0, 100,
       {{0, seconds(1), 120},              // e 100, integral 50
        {80, milliseconds(500), 69}}},     // e 20, integral 55
      {"derivative of the measured value", 0, 0, 2, 0,
       {{10, seconds(1), -20},             // -(10 - 0) / 1
        {4, milliseconds(500), 24},        // -(4 - 10) / 0.5
        {7, seconds(0), 0},                // no time passed: no derivative
        {9, seconds(1), -4}}},             // measured from 7, kept at dt 0
      {"limits clamp the integral", 0, 1, 0, 10,
       {{0, seconds(1), 5, Limits{0, 5}},  // integral 10 held at 5
        {0, seconds(1), 5},
        {15, seconds(1), 0}}},             // 5 - 5, not 20 - 5
      {"limits clamp the output", 1, 0, 0, 100,
       {{0, seconds(1), 50, Limits{0, 50}},
        {200, seconds(1), 0}}},
      {"new limits clamp the integral held", 0, 1, 0, 10,
       {{0, seconds(1), 10},
        {10, seconds(1), 4, Limits{0, 4}}}},
  };
  for (const auto& c : cases) {
    Controller pid(c.p, c.i, c.d);
    pid.SetSetpoint(c.setpoint);
    for (size_t n = 0; n < c.steps.size(); ++n) {
      const Step& s = c.steps[n];
      if (s.limits_before) {
        ASSERT_TRUE(pid.SetOutputLimits(s.limits_before->first, s.limits_before->second).ok());
      }
      EXPECT_DOUBLE_EQ(pid.Update(s.measured, s.dt), s.want) << "input: " << c.name << ", step " << n + 1;
    }
  }
}

TEST(PidTest, LimitsNeedMinNotAboveMax) {
  struct Case {
    double min, max;
    std::string want_error;  // empty: success
  };
  const double inf = std::numeric_limits<double>::infinity();
  // Equal bounds pass because only min > max is refused.
  const std::vector<Case> cases = {
      {1, 0, "output limits min [1.000000] > max [0.000000]"},
      {0, -1, "output limits min [0.000000] > max [-1.000000]"},
      {0, 0, ""},
      {-inf, inf, ""},
  };
  for (const auto& c : cases) {
    const std::string input = std::to_string(c.min) + ", " + std::to_string(c.max);
    Controller pid(1, 0, 0);
    pid.SetSetpoint(10);
    const base::Status status = pid.SetOutputLimits(c.min, c.max);
    if (c.want_error.empty()) {
      EXPECT_TRUE(status.ok()) << "input: " << input << " error: " << status.message();
      continue;
    }
    EXPECT_EQ(status.message(), c.want_error) << "input: " << input;
    // Gain 1 on an error of 10 - 0 gives 10, which lies outside both refused ranges, so it comes
    // out only while the initial infinite limits stand.
    EXPECT_DOUBLE_EQ(pid.Update(0, seconds(1)), 10) << "input: " << input << ": refused limits must not apply";
  }
}

}  // namespace
}  // namespace pid
