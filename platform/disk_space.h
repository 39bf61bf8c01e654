#pragma once
// Free disk space. Paths here are UTF-8 (file system edge).

#include <cstdint>
#include <string>

namespace xq::platform {

// Bytes available to the program on the file system that holds `path`, or of its nearest
// existing ancestor when `path` does not exist yet (an empty or relative path counts from the
// current folder). -1 when the query fails.
std::int64_t free_bytes_for(const std::string& path);

} // namespace xq::platform
