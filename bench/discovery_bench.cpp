// The splash's wait while the update server is searched for, in the worst cases, against the
// bound of two failed probes plus the lookup command:
//  1. a fallback that accepts and never answers, and a resolver that never answers;
//  2. a fallback that drips one byte every two seconds, and the same silent resolver;
//  3. a fallback where nothing listens (refused), and the same silent resolver.
// Every server is on 127.0.0.1 inside this process; the discovery name is not under .invalid so
// that the lookup command really runs (against the silent resolver only).

#include "bench/bench_smoke.h"
#include "tests/support/recording_controls.h"
#include "tests/support/servers.h"
#include "update/discovery.h"

#include <QCoreApplication>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// A fallback server that takes the probe and then answers nothing, or the head of a 50-byte
// answer and then one byte every two seconds.
xq::test::RawServer::Handler silent()
{
    return [](xq::test::RawServer::Connection& c, const xq::test::RawRequest&) { c.stay_silent(); };
}

xq::test::RawServer::Handler dripping()
{
    return [](xq::test::RawServer::Connection& c, const xq::test::RawRequest&) {
        c.send("HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\n");
        for (int i = 0; i < 50 && !c.stopping(); ++i) {
            for (int t = 0; t < 200 && !c.stopping(); ++t) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            if (!c.send("0")) {
                break;
            }
        }
        c.close_after();
    };
}

double run(const std::string& fallback, int resolver_port, const xq::DiscoverySettings& base)
{
    xq::DiscoverySettings s = base;
    s.fallback_base_url = fallback;
    s.discovery_name = "update.xq-mv.test";
    s.dns_server = "127.0.0.1";
    s.dns_port = resolver_port;
    xq::test::RecordingControls splash; // the splash status line, with nothing behind it
    const auto start = Clock::now();
    xq::discover_update_server(splash, s);
    return seconds_since(start);
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    xq::DiscoverySettings limits; // the shipped limits (a twentieth of them in a smoke run)
    if (xq::bench::smoke()) {
        limits.connect_limit /= 20;
        limits.transfer_limit /= 20;
        limits.lookup_deadline /= 20;
    }
    const double probe = std::chrono::duration<double>(limits.connect_limit + limits.transfer_limit).count();
    const double lookup = std::chrono::duration<double>(limits.lookup_deadline).count();
    std::printf("bound: two probes of at most %.1f s (connect %.1f s + transfer %.1f s) plus the lookup "
                "(deadline %.1f s) = %.1f s\n",
        probe, std::chrono::duration<double>(limits.connect_limit).count(),
        std::chrono::duration<double>(limits.transfer_limit).count(), lookup, 2 * probe + lookup);

    const xq::test::SilentResolver resolver;
    {
        xq::test::RawServer server(silent());
        std::printf(
            "silent fallback, silent resolver:   %.2f s\n", run(server.url(), resolver.port(), limits));
    }
    {
        xq::test::RawServer server(dripping());
        std::printf(
            "dripping fallback, silent resolver: %.2f s\n", run(server.url(), resolver.port(), limits));
    }
    {
        // Nothing listens there: refused at once.
        const std::string refused = "http://127.0.0.1:" + std::to_string(xq::test::free_port()) + "/";
        std::printf("refused fallback, silent resolver:  %.2f s\n", run(refused, resolver.port(), limits));
    }
    return 0;
}
