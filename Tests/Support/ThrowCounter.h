#pragma once

// Counts the exceptions the process raises: every throw and every rethrow passes the unwinder's
// entry points, which this file's partner replaces with counting wrappers around the real ones.
// Linking it in is enough; a test or benchmark reads the count before and after the work it checks.

#include <cstdint>

namespace velmora::test {

/// Exceptions raised (thrown or rethrown) by any thread so far.
std::uint64_t exceptionsRaised();

} // namespace velmora::test
