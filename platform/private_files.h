#pragma once
// Files that hold a secret (the notification settings with the robot's key): readable by the
// user alone. Native (UTF-8) paths.

#include <string>

namespace xq::platform {

// Creates every missing folder of an absolute path, each readable by the user alone (0700);
// folders that exist keep their permissions. True when the path is a folder afterwards.
bool make_private_folders(const std::string& path);
// Makes the file readable and writable by the user alone (0600): a missing file is created
// empty with that mode, an existing one gets it. False when that is not possible.
bool make_private_file(const std::string& path);

} // namespace xq::platform
