// Name resolution that never answers, for both web clients: a stop and the time-outs must end
// a lookup at once, and the UI thread keeps serving events meanwhile.
//
// The test executable defines getaddrinfo itself. libcurl's resolver thread calls it through
// the dynamic linker, so the executable's definition is the one it gets; every name but the
// one below goes on to the C library unchanged. That name is a label of 64 characters under
// ".invalid": should the definition ever not be reached, the C library refuses the name at
// once without sending a query (a DNS label holds at most 63 characters), and the tests skip.

#include "web/http_request.h"
#include "web/scripted_request.h"

#include "base/encoding.h"
#include "base/job.h"
#include "tests/support/servers.h"

#include <QTimer>

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <netdb.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>

namespace {

const std::string& silent_host()
{
    static const std::string host = std::string(64, 'r') + ".invalid";
    return host;
}

std::mutex g_gate_mutex;
std::condition_variable g_gate;
std::uint64_t g_generation = 0; // guarded by g_gate_mutex; raised to let waiting lookups end
std::atomic<int> g_silent_lookups { 0 };

// Lets every lookup of the silent name that waits now fail (so libcurl's abandoned resolver
// threads end), and counts the lookups from zero again.
void release_lookups()
{
    {
        std::lock_guard lock(g_gate_mutex);
        ++g_generation;
    }
    g_gate.notify_all();
    g_silent_lookups = 0;
}

} // namespace

extern "C" int getaddrinfo(const char* __restrict node, const char* __restrict service,
    const struct addrinfo* __restrict hints, struct addrinfo** __restrict result)
{
    if (node && silent_host() == node) {
        ++g_silent_lookups;
        std::unique_lock lock(g_gate_mutex);
        const std::uint64_t generation = g_generation;
        // A resolver that does not answer; never longer than 20 s, whatever happens.
        g_gate.wait_for(lock, std::chrono::seconds(20), [&] { return g_generation != generation; });
        return EAI_NONAME;
    }
    using Real = int (*)(const char*, const char*, const struct addrinfo*, struct addrinfo**);
    static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "getaddrinfo"));
    return real ? real(node, service, hints, result) : EAI_SYSTEM;
}

namespace xq {
namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

class SlowResolver : public ::testing::Test {
protected:
    void SetUp() override { release_lookups(); }
    void TearDown() override
    {
        release_lookups();
        set_time_scale(1);
    }
    // Skips the test when libcurl's lookups do not reach the definition above.
    bool lookup_waits()
    {
        return test::wait_until([] { return g_silent_lookups.load() > 0; }, std::chrono::seconds(5));
    }
};

// The kind of call, so every case runs for both clients.
enum class Client { Session, Scripted };

void call(Client client, int timeout)
{
    if (client == Client::Session) {
        HttpRequest r;
        r.url = "http://" + silent_host() + "/";
        r.timeout = timeout;
        HttpResult out;
        EXPECT_EQ(http_request(r, out), "");
        EXPECT_EQ(out.status, gbk("711 发送请求失败!"));
    } else {
        ScriptedRequest r;
        r.url = "http://" + silent_host() + "/";
        r.timeout = timeout;
        ScriptedResult out;
        EXPECT_EQ(scripted_request(r, out), "");
        EXPECT_EQ(out.status_code, 0);
    }
}

TEST_F(SlowResolver, StopEndsTheLookupAtOnce)
{
    for (Client client : { Client::Session, Client::Scripted }) {
        SCOPED_TRACE(client == Client::Session ? "session client" : "scripted client");
        std::atomic<bool> stopped { false };
        JobHandle job = start_job([&] {
            try {
                call(client, 0);
            } catch (const JobStopped&) {
                stopped = true;
                throw;
            }
        });
        if (!lookup_waits()) {
            stop_job(job);
            job->wait_finished(std::chrono::seconds(30));
            GTEST_SKIP() << "libcurl's lookups do not reach the test's resolver";
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        const auto start = Clock::now();
        stop_job(job);
        EXPECT_TRUE(job->wait_finished(std::chrono::seconds(3)));
        EXPECT_LT(seconds_since(start), 3.0);
        EXPECT_TRUE(stopped);
        release_lookups();
        job->wait_finished(std::chrono::seconds(30));
    }
}

// The time-out of a call bounds the lookup as it bounds every other phase: 0 or below gives
// the default (30 s for the session client, 15 s for the scripted one), 5 gives 5 s. The
// waits run under the test time scale.
TEST_F(SlowResolver, TimeoutEndsTheLookup)
{
    set_time_scale(0.05);
    struct Case {
        Client client;
        int timeout;
        double seconds; // unscaled
    };
    const Case cases[] = {
        { Client::Session, 0, 30 },
        { Client::Session, -2, 30 },
        { Client::Session, 5, 5 },
        { Client::Scripted, 0, 15 },
        { Client::Scripted, 5, 5 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE((c.client == Client::Session ? "session, timeout " : "scripted, timeout ")
            + std::to_string(c.timeout));
        const double expected = c.seconds * 0.05;
        const auto start = Clock::now();
        call(c.client, c.timeout);
        const double took = seconds_since(start);
        if (g_silent_lookups == 0) {
            GTEST_SKIP() << "libcurl's lookups do not reach the test's resolver";
        }
        EXPECT_GE(took, expected * 0.9);
        EXPECT_LT(took, expected + 3.0);
        release_lookups();
    }
}

TEST_F(SlowResolver, UiThreadServesEventsWhileLookingUp)
{
    ASSERT_TRUE(on_ui_thread());
    set_time_scale(0.05); // 30 s become 1.5 s
    for (Client client : { Client::Session, Client::Scripted }) {
        SCOPED_TRACE(client == Client::Session ? "session client" : "scripted client");
        auto last = Clock::now();
        double longest_gap = 0;
        QTimer timer;
        QObject::connect(&timer, &QTimer::timeout, [&] {
            longest_gap = std::max(longest_gap, seconds_since(last));
            last = Clock::now();
        });
        timer.start(20);
        const auto start = Clock::now();
        call(client, 0);
        const double took = seconds_since(start);
        timer.stop();
        longest_gap = std::max(longest_gap, seconds_since(last));
        if (g_silent_lookups == 0) {
            GTEST_SKIP() << "libcurl's lookups do not reach the test's resolver";
        }
        EXPECT_LT(took, 5.0);
        EXPECT_LT(longest_gap, 0.5);
        release_lookups();
    }
}

} // namespace
} // namespace xq
