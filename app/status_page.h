#pragma once
// The production status as a local web page, for a machine without a desktop (the headless
// mode serves it with "--status-port N"): "/" is one page with whether a run goes on, today's
// counts, the last run and failure and a chart of the videos of the last 24 hours, drawn as SVG
// in the page itself (no script, nothing from elsewhere); "/status.json" is what
// "--status --json" prints. Only GET and HEAD are answered (405 for anything else), and only
// to a Host naming this machine (421 otherwise: on loopback, 127.0.0.1, localhost or [::1]),
// so that a web page rebinding its own name to 127.0.0.1 cannot read it. The page reads only
// the record and the run folder's markers, so it holds no secret (no webhook address, no key);
// a download's address is shown without its signing parameters, a failure's reason cut to a
// few KiB. It is served by platform/http_server.h: a few dozen connections at most, each with
// its deadlines, so that no client can take the descriptors or the time production needs.

#include "app/command_line.h"

#include "base/job_host.h"

#include <memory>
#include <string>

namespace xq {

// The page for `status` (UTF-8 HTML).
std::string status_page_html(const ProductionStatus& status);

class StatusPage {
public:
    StatusPage();
    ~StatusPage(); // stops serving
    StatusPage(const StatusPage&) = delete;
    StatusPage& operator=(const StatusPage&) = delete;

    // Serves on `address` ("127.0.0.1" when empty; a name under ".invalid" is refused unlooked
    // up) and `port` (0: a free one) from a thread of its own. False, with the reason in
    // `problem` (UTF-8), when it cannot listen there, a port another program listens on included.
    bool start(const std::string& address, int port, std::string& problem);
    // How far the fission run has got, shown on the page and in its JSON from now on (any
    // thread).
    void set_run_progress(const RunProgress& progress);
    // The port it listens on (0 when it does not).
    int port() const;
    // Where it is read: "http://127.0.0.1:N/", "http://[::1]:N/" ("" when it does not listen).
    std::string url() const;
    // Stops serving; requests under way are answered first.
    void stop();

private:
    struct Server;
    std::unique_ptr<Server> m_server;
    struct Progress;
    std::shared_ptr<Progress> m_progress;
};

} // namespace xq
