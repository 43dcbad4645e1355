/*
 * Checks the shape of generated ids and that 200 in a row differ.
 */
#include "dispatchcli/job_id.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <string>

namespace dispatchcli {
namespace {

TEST(NewJobID, IsARandomVersion4UUID) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const std::string id = NewJobID();
    EXPECT_THAT(id, ::testing::MatchesRegex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"))
        << "input: " << id;
    seen.insert(id);
  }
  // The set drops duplicates, so a repeated id would leave fewer than 200.
  EXPECT_EQ(seen.size(), 200u);
}

}  // namespace
}  // namespace dispatchcli
