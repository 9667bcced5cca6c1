#pragma once
// Shared between the log and the fault hook; not for other modules.
#include <string_view>

namespace diag::internal {

// Writes one record (time stamp, redaction, stderr copy, file). In fault mode the log lock
// is only tried for a bounded time, since the faulting thread may hold it.
void write_record(std::string_view message, bool fault_mode);

}  // namespace diag::internal
