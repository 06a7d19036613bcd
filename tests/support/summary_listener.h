// A one-line count of the run, printed after GoogleTest's own report.
#pragma once

namespace kvtest {

// Adds a listener that, when the test program ends, prints one line
// "N passed, N failed" (and ", N skipped" when tests were skipped), so that
// a run under Wine, where CTest is not at hand, ends with a count that a
// script or a reader can pick up.
void AddSummaryListener();

}  // namespace kvtest
