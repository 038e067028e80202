// The check that the suites make around calls that fail as well as calls that succeed.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "support.h"

namespace testing_support {

// Makes calls between two snapshots of this process: no descriptor, child, temporary file,
// signal disposition or mask may differ. what names the calls in a failure.
inline void expect_nothing_left_behind(const std::function<void()> &calls, const std::string &what = "") {
    const process_state before = snapshot();
    calls();
    const process_state after = snapshot();
    EXPECT_TRUE(before == after) << what << (what.empty() ? "" : "\n") << describe_difference(before, after);
}

} // namespace testing_support
