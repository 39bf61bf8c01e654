#pragma once
// Finding the update server at start-up.

#include "app/controls.h"

#include <string>

namespace xq {

// The update server's base URL found at start-up (ends in "/"); the first fallback until then.
std::string update_base_url();
void set_update_base_url(const std::string& url);

// Runs on the start-up check thread and reports on the splash status line. Probing the
// candidates and the DNS record comes with the update service; for now the first fallback
// base URL is taken as it is.
void discover_update_server(Controls& splash);

} // namespace xq
