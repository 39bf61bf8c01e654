// Finding the update server: the lookup output and base URL rules, the probe against servers on
// 127.0.0.1, nslookup against a dnsmasq and a silent resolver started by the test, and the splash
// status line through the whole search.
#include "update/discovery.h"

#include "app/ui/splash_window.h"
#include "base/control_names.h"
#include "base/encoding.h"
#include "base/job.h"
#include "tests/support/recording_controls.h"
#include "tests/support/servers.h"
#include "web/segmented_downloader.h"

#include <QLabel>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

extern char** environ;

namespace xq {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

bool udp_port_taken(int port)
{
    // UDP has no connect that a listener would accept, so the test tries to bind the port itself:
    // only "address in use" counts as taken. errno is read before close(), which could change it.
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in addr = test::loopback_address(port);
    const bool taken
        = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 && errno == EADDRINUSE;
    ::close(fd);
    return taken;
}

// dnsmasq in the foreground on its own UDP port of 127.0.0.1, serving only the given TXT
// records (name, text) and nothing else: no upstream server, no hosts file.
class Dnsmasq {
public:
    explicit Dnsmasq(const std::vector<std::pair<std::string, std::string>>& records)
    {
        // dnsmasq also listens on TCP at its port, which another test's server may hold although
        // the UDP port was free: it then ends at once, and a fresh port is tried.
        for (int attempt = 0; attempt < 5; ++attempt) {
            // Each attempt takes a new port. A dnsmasq that cannot be spawned at all throws from
            // start() and is not tried again.
            if (start(records)) {
                return;
            }
        }
        throw std::runtime_error("dnsmasq does not listen");
    }
    ~Dnsmasq()
    {
        // Only the process this fixture started is signalled.
        ::kill(m_pid, SIGTERM);
        int status = 0;
        ::waitpid(m_pid, &status, 0);
    }
    int port() const { return m_port; }

private:
    // Starts dnsmasq on a free port; false (and nothing left running) when it ends before it
    // listens.
    bool start(const std::vector<std::pair<std::string, std::string>>& records)
    {
        m_port = test::free_udp_port();
        std::vector<std::string> args = { "dnsmasq", "--keep-in-foreground",
            "--port=" + std::to_string(m_port), "--listen-address=127.0.0.1", "--bind-interfaces",
            "--no-resolv", "--no-hosts", "--conf-file=/dev/null", "--pid-file=" };
        // dnsmasq splits the text at commas into the strings of one record: "a,tail" becomes the
        // two strings "a" and "tail".
        for (const auto& [name, text] : records) {
            args.push_back("--txt-record=" + name + "," + text);
        }
        // The pointers lead into the strings of args, so args must stay unchanged until the spawn;
        // posix_spawnp needs the closing null.
        std::vector<char*> argv;
        for (auto& a : args) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        if (posix_spawnp(&m_pid, "dnsmasq", nullptr, nullptr, argv.data(), environ) != 0) {
            throw std::runtime_error("dnsmasq cannot be started");
        }
        bool ended = false;
        const bool listening = test::wait_until(
            [this, &ended] {
                int status = 0;
                // WNOHANG asks without waiting, and a child found ended is collected by this very
                // call. Its number may then belong to another process, so the ended flag keeps the
                // code below from signalling or waiting for it again.
                ended = ::waitpid(m_pid, &status, WNOHANG) == m_pid;
                return ended || udp_port_taken(m_port);
            },
            10s);
        if (listening && !ended) {
            return true;
        }
        if (!ended) {
            // Only the process this fixture started is signalled.
            ::kill(m_pid, SIGTERM);
            int status = 0;
            ::waitpid(m_pid, &status, 0);
        }
        // kill() with -1 would signal every process this user may signal. The destructor never
        // sees the value: when all attempts fail the constructor throws, and an object not fully
        // constructed is not destroyed.
        m_pid = -1;
        return false;
    }

    int m_port = 0;
    pid_t m_pid = -1;
};

// Records the control operations of the splash status line; each must go to its label.
class RecordingControls final : public test::RecordingControls {
public:
    RecordingControls()
        : test::RecordingControls([](std::string_view name) { EXPECT_EQ(name, ctl::kSplashStatus); })
    {
    }
};

// Settings that ask only servers of the test: the fallback, the name and the resolver given.
DiscoverySettings loopback_settings(
    const std::string& fallback, int dns_port, const std::string& name = "update.xq-mv.test")
{
    // Fields not set here keep their defaults, among them the connect, transfer and lookup limits
    // that the timing tests depend on.
    DiscoverySettings s;
    s.fallback_base_url = fallback;
    s.discovery_name = name;
    s.dns_server = "127.0.0.1";
    s.dns_port = dns_port;
    return s;
}

// A server answering every request for 1.txt with the given body, counting the requests.
struct ProbeServer {
    explicit ProbeServer(std::string body)
        : server(test::answer("200 OK", std::move(body)))
    {
    }
    // The closing slash is part of a usable base URL; the probe adds 1.txt to it, giving "GET
    // /1.txt".
    std::string base() const { return server.url("/"); }
    int probes() const
    {
        // The server answers every path alike, so only the exact request line shows that the probe
        // asked for the right file.
        int n = 0;
        for (const auto& r : server.requests()) {
            n += r.request_line() == "GET /1.txt HTTP/1.1" ? 1 : 0;
        }
        return n;
    }
    test::RawServer server;
};

// An address where nothing listens: the connection is refused at once.
std::string dead_base_url()
{
    return "http://127.0.0.1:" + std::to_string(test::free_port()) + "/";
}

// Must equal the default name in loopback_settings(): the tests publish records under this
// constant and look up that default.
const std::string kDnsName = "update.xq-mv.test";

} // namespace

TEST(DiscoveryLookupOutput, TakesTheTextBetweenTheFirstTwoQuotesWhenItIsAUsableBaseUrl)
{
    // What nslookup prints before the answer holds no quotes, so the first quote in the output
    // belongs to the record.
    const std::string head = "Server:\t\t127.0.0.1\nAddress:\t127.0.0.1#5353\n\n";
    // quoted is the raw text between the quotes and candidate what is left after the URL rules, so
    // a failure shows which of the two steps went wrong.
    struct Case {
        const char* what;
        std::string output;
        std::string quoted;
        std::string candidate;
    };
    // An escaped quote still counts as the closing one: the text then ends in a backslash instead
    // of a slash and is refused as a base URL. With a single quote there is no closing one, and
    // both results are empty.
    const std::vector<Case> cases = {
        { "one record", head + "x.test\ttext = \"http://127.0.0.1:8080/\"\n\n", "http://127.0.0.1:8080/",
            "http://127.0.0.1:8080/" },
        { "two records: the first",
            head + "x.test\ttext = \"https://b.test/u/\"\nx.test\ttext = \"http://a.test/\"\n",
            "https://b.test/u/", "https://b.test/u/" },
        { "multi-string record: its first string", head + "x.test\ttext = \"http://a.test/\" \"tail\"\n",
            "http://a.test/", "http://a.test/" },
        { "no quotes", head + "x.test\ttext = http://a.test/\n", "", "" },
        { "no answer", head + "** server can't find x.test: NXDOMAIN\n", "", "" },
        { "escaped quote cuts the text", head + "x.test\ttext = \"http://a.test/\\\"x/\"\n",
            "http://a.test/\\", "" },
        { "not a URL", head + "x.test\ttext = \"v=spf1 -all\"\n", "v=spf1 -all", "" },
        { "no trailing slash", head + "x.test\ttext = \"http://a.test/u\"\n", "http://a.test/u", "" },
        { "other scheme", head + "x.test\ttext = \"ftp://a.test/\"\n", "ftp://a.test/", "" },
        { "blank inside", head + "x.test\ttext = \"http://a.test/ x/\"\n", "http://a.test/ x/", "" },
        { "control character inside", head + "x.test\ttext = \"http://a.test/\tx/\"\n", "http://a.test/\tx/",
            "" },
        { "no host", head + "x.test\ttext = \"http:///\"\n", "http:///", "" },
        { "one quote only", head + "x.test\ttext = \"http://a.test/\n", "", "" },
        { "empty output", "", "", "" },
    };
    for (const auto& c : cases) {
        EXPECT_EQ(text_between_first_quotes(c.output), c.quoted) << c.what;
        EXPECT_EQ(dns_candidate_from_output(c.output), c.candidate) << c.what;
    }
}

TEST(DiscoveryNames, ReservedInvalidNamesAndHosts)
{
    struct Case {
        const char* name;
        bool invalid;
    };
    // Case and one trailing dot do not matter. "notinvalid" shows that a whole label must match,
    // and "invalid.test" that only the last label counts.
    const std::vector<Case> names
        = { { "update.xq-mv.invalid", true }, { "UPDATE.XQ-MV.INVALID.", true }, { "invalid", true },
              { "update.xq-mv.test", false }, { "notinvalid", false }, { "invalid.test", false } };
    for (const auto& c : names) {
        EXPECT_EQ(is_reserved_invalid_name(c.name), c.invalid) << c.name;
    }
    EXPECT_TRUE(url_host_is_reserved_invalid("https://update.xq-mv.invalid/"));
    EXPECT_TRUE(url_host_is_reserved_invalid("http://user@a.invalid:8080/x/"));
    EXPECT_FALSE(url_host_is_reserved_invalid("http://127.0.0.1:8080/"));
    EXPECT_FALSE(url_host_is_reserved_invalid("http://a.test/invalid/"));

    struct Lookup {
        const char* name;
        bool looked_up;
    };
    // A name with a leading hyphen would reach nslookup as an option. "x.invalid" is well formed
    // and still refused, because the reserved ending is never looked up.
    const std::vector<Lookup> lookup = { { "update.xq-mv.test", true }, { "a_b-c.test.", true },
        { "-type=A", false }, { ".test", false }, { "a b.test", false }, { "a;b.test", false },
        { "a\"b.test", false }, { "", false }, { "x.invalid", false } };
    for (const auto& c : lookup) {
        EXPECT_EQ(is_lookup_name(c.name), c.looked_up) << c.name;
    }
}

TEST(DiscoverySettingsFromEnvironment, DiscoveryNameAndResolverOverrides)
{
    struct Case {
        const char* server;
        std::string host;
        int port;
    };
    // Without a port the result is 0, and the brackets of the IPv6 form are stripped: they keep
    // its own colons apart from the one before the port.
    const std::vector<Case> cases = { { "127.0.0.1:5353", "127.0.0.1", 5353 },
        { "127.0.0.1", "127.0.0.1", 0 }, { "[::1]:5300", "::1", 5300 }, { "", "", 0 } };
    setenv("XQ_MV_UPDATE_DISCOVERY_NAME", "txt.xq-mv.test", 1);
    for (const auto& c : cases) {
        setenv("XQ_MV_NSLOOKUP_SERVER", c.server, 1);
        const DiscoverySettings s = discovery_settings();
        EXPECT_EQ(s.discovery_name, "txt.xq-mv.test");
        EXPECT_EQ(s.dns_server, c.host) << c.server;
        EXPECT_EQ(s.dns_port, c.port) << c.server;
    }
    // The environment is shared by the whole process, so the overrides are removed both for later
    // tests and for the built-in values read next.
    unsetenv("XQ_MV_UPDATE_DISCOVERY_NAME");
    unsetenv("XQ_MV_NSLOOKUP_SERVER");
    const DiscoverySettings shipped = discovery_settings();
    EXPECT_TRUE(is_reserved_invalid_name(shipped.discovery_name)) << shipped.discovery_name;
    EXPECT_EQ(shipped.connect_limit, 2s);
    EXPECT_EQ(shipped.transfer_limit, 3s);
}

TEST(DiscoveryProbe, AnswersOnlyWithTheBodyOne)
{
    struct Case {
        std::string body;
        bool answers;
    };
    const std::vector<Case> cases = { { "1", true }, { "1\n", false }, { "1\r\n", false }, { "", false },
        { "11", false }, { " 1", false } };
    for (const auto& c : cases) {
        // A fresh server per body, so the count of one request below belongs to this probe alone.
        // A body of "1" and a line end is refused: nothing is trimmed.
        ProbeServer server(c.body);
        EXPECT_EQ(probe_update_server(server.base(), loopback_settings(server.base(), 0)), c.answers)
            << "body [" << c.body << "]";
        EXPECT_EQ(server.probes(), 1);
    }
    EXPECT_FALSE(probe_update_server(dead_base_url(), loopback_settings("", 0)));
}

TEST(DiscoveryProbe, ADripFeedingServerIsCutAtTheTotalDeadline)
{
    // Headers at once, then one body byte every two seconds: the transfer limit (3 s without
    // data) never fires; only the total deadline of connect + transfer limit ends the probe.
    test::RawServer server([](test::RawServer::Connection& c, const test::RawRequest&) {
        c.send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n");
        for (int i = 0; i < 100 && !c.stopping(); ++i) {
            if (!c.send("1")) {
                break;
            }
            // Two seconds in steps of 10 ms, so the handler notices a server stop quickly and the
            // destructor's join does not wait out the full pause.
            for (int t = 0; t < 200 && !c.stopping(); ++t) {
                std::this_thread::sleep_for(10ms);
            }
        }
        c.close_after();
    });
    const auto start = Clock::now();
    EXPECT_FALSE(probe_update_server(server.url("/"), loopback_settings("", 0)));
    const double took = seconds_since(start);
    // The deadline is 2 s + 3 s = 5 s. The lower bound leaves a second of slack but lies above the
    // 3 s transfer limit; the whole body would take about 200 s, so the upper bound still proves
    // the cut on a slow machine.
    EXPECT_GE(took, 4.0);
    EXPECT_LT(took, 15.0) << "a dripping server held the probe";
}

TEST(DiscoveryLookup, ReadsTheTxtRecordFromDnsmasq)
{
    // The second record carries two strings; nslookup prints both in quotes, and only the first
    // may become the candidate.
    Dnsmasq dns(
        { { kDnsName, "http://127.0.0.1:18080/" }, { "multi.xq-mv.test", "http://127.0.0.1:18081/,tail" } });
    const std::string output = run_discovery_lookup(loopback_settings("", dns.port()));
    EXPECT_NE(output.find("text = \"http://127.0.0.1:18080/\""), std::string::npos) << output;
    EXPECT_EQ(dns_candidate_from_output(output), "http://127.0.0.1:18080/");

    const std::string multi = run_discovery_lookup(loopback_settings("", dns.port(), "multi.xq-mv.test"));
    EXPECT_NE(multi.find("\"http://127.0.0.1:18081/\" \"tail\""), std::string::npos) << multi;
    EXPECT_EQ(dns_candidate_from_output(multi), "http://127.0.0.1:18081/");
}

TEST(DiscoveryLookup, ASilentResolverEndsWithinTheDeadline)
{
    test::SilentResolver resolver;
    const auto start = Clock::now();
    const std::string output = run_discovery_lookup(loopback_settings("", resolver.port()));
    const double took = seconds_since(start);
    // The output itself may hold nslookup's own time-out message, so only the candidate is
    // compared.
    EXPECT_EQ(dns_candidate_from_output(output), "");
    EXPECT_GE(resolver.datagrams(), 1);
    EXPECT_LT(took, 10.0);
}

TEST(DiscoveryLookup, ALookupCommandPastItsDeadlineIsEnded)
{
    test::SilentResolver resolver;
    DiscoverySettings s = loopback_settings("", resolver.port());
    s.lookup_deadline = 300ms; // shorter than nslookup's own 2 s wait
    const auto start = Clock::now();
    EXPECT_EQ(run_discovery_lookup(s), "");
    // Below nslookup's own 2 s wait, so the test passes only if the command was ended from
    // outside.
    EXPECT_LT(seconds_since(start), 1.8);
}

TEST(DiscoveryLookup, AJobStopEndsTheLookupAtOnce)
{
    test::SilentResolver resolver;
    const DiscoverySettings s = loopback_settings("", resolver.port());
    std::atomic<bool> returned { false };
    JobHandle job = start_job([&] {
        // The stop unwinds the job out of this call, so the next line is reached only when the
        // lookup returns normally.
        run_discovery_lookup(s);
        returned = true;
    });
    // A query at the resolver proves that nslookup is running; a stop before that would not test
    // the ending of a lookup in progress.
    ASSERT_TRUE(test::wait_until([&] { return resolver.datagrams() >= 1; }, 5s));
    const auto start = Clock::now();
    stop_job(job);
    EXPECT_TRUE(job->wait_finished(5s));
    EXPECT_LT(seconds_since(start), 1.5);
    EXPECT_FALSE(returned.load()); // it unwound by the stop, not by the command's own end
}

TEST(DiscoveryLookup, NamesUnderInvalidAndOddNamesAreNeverLookedUp)
{
    // (Names that look like options are checked in the table above only: should that check
    // ever break, nslookup would take the server argument for the name and ask the system's
    // resolver.)
    test::SilentResolver resolver;
    for (const char* name : { "update.xq-mv.invalid", "UPDATE.XQ-MV.INVALID.", "a b.test", "a;b.test", "" }) {
        const auto start = Clock::now();
        EXPECT_EQ(run_discovery_lookup(loopback_settings("", resolver.port(), name)), "") << name;
        EXPECT_LT(seconds_since(start), 0.5) << name;
    }
    // Gives a datagram that is still on its way time to arrive, as a count of 0 taken at once
    // would prove little.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(resolver.datagrams(), 0);
}

TEST(DiscoverUpdateServer, AnsweringFirstCandidateTurnsTheLabelBlueWithoutALookup)
{
    ProbeServer first("1");
    test::SilentResolver resolver;
    RecordingControls splash;
    discover_update_server(splash, loopback_settings(first.base(), resolver.port()));

    using Op = RecordingControls::Op;
    // The order matters: failure text and red come first, so the label already shows a failure
    // before the probing text, and only a probe that succeeds adds the found text and blue.
    const std::vector<Op> expected = { { "text", kDiscoveryFailedText, 0 }, { "color", "", kColorRed },
        { "text", kDiscoveryProbingText, 0 }, { "text", kDiscoveryFoundText, 0 },
        { "color", "", kColorBlue } };
    EXPECT_EQ(splash.ops, expected);
    EXPECT_EQ(update_base_url(), first.base());
    EXPECT_EQ(first.probes(), 1);
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(resolver.datagrams(), 0);
}

TEST(DiscoverUpdateServer, TheBaseUrlPublishedInDnsIsProbedSecond)
{
    ProbeServer published("1");
    // The web server has to exist first, because its port is part of the published record.
    Dnsmasq dns({ { kDnsName, published.base() } });
    RecordingControls splash;
    discover_update_server(splash, loopback_settings(dead_base_url(), dns.port()));
    EXPECT_EQ(splash.last_text(), kDiscoveryFoundText);
    EXPECT_EQ(splash.last_color(), kColorBlue);
    EXPECT_EQ(update_base_url(), published.base());
    EXPECT_EQ(published.probes(), 1);
}

TEST(DiscoverUpdateServer, AnUnusableRecordFallsBackToTheFirstCandidateAgain)
{
    struct Case {
        const char* what;
        std::string record;
    };
    const std::vector<Case> cases
        = { { "not a URL", "v=spf1 -all" }, { "no trailing slash", "http://127.0.0.1:9/x" } };
    for (const auto& c : cases) {
        // "0" is an answer but not the right one, so the fallback is reachable, is counted, and
        // still fails the probe.
        ProbeServer fallback("0");
        Dnsmasq dns({ { kDnsName, c.record } });
        RecordingControls splash;
        discover_update_server(splash, loopback_settings(fallback.base(), dns.port()));
        // Once as the first candidate and once more because the lookup gave no usable URL.
        EXPECT_EQ(fallback.probes(), 2) << c.what;
        EXPECT_EQ(update_base_url(), fallback.base()) << c.what;
        EXPECT_EQ(splash.last_text(), kDiscoveryProbingText) << c.what;
        EXPECT_EQ(splash.last_color(), kColorRed) << c.what;
    }
}

TEST(DiscoverUpdateServer, NoAnswerKeepsTheLastCandidateAndTheRedProbingText)
{
    ProbeServer fallback("0");
    ProbeServer published("1\n");
    Dnsmasq dns({ { kDnsName, published.base() } });
    RecordingControls splash;
    discover_update_server(splash, loopback_settings(fallback.base(), dns.port()));
    EXPECT_EQ(update_base_url(), published.base());
    // The record was usable, so the second probe went to the published server and the fallback was
    // not asked again.
    EXPECT_EQ(fallback.probes(), 1);
    EXPECT_EQ(published.probes(), 1);
    EXPECT_EQ(splash.last_text(), kDiscoveryProbingText);
    EXPECT_EQ(splash.last_color(), kColorRed);
}

TEST(DiscoverUpdateServer, TheShippedPlaceholdersSendNothing)
{
    test::SilentResolver resolver;
    DiscoverySettings s
        = loopback_settings("https://update.xq-mv.invalid/", resolver.port(), "update.xq-mv.invalid");
    RecordingControls splash;
    const auto start = Clock::now();
    discover_update_server(splash, s);
    EXPECT_LT(seconds_since(start), 1.0);
    EXPECT_EQ(update_base_url(), "https://update.xq-mv.invalid/");
    EXPECT_EQ(splash.last_text(), kDiscoveryProbingText);
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(resolver.datagrams(), 0);
}

TEST(DiscoverUpdateServer, WorstCaseWaitIsBounded)
{
    // A fallback that drips one byte every two seconds and a resolver that never answers: two
    // probes cut at 5 s each plus the lookup ended by its deadline.
    test::RawServer dripping([](test::RawServer::Connection& c, const test::RawRequest&) {
        c.send("HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\n");
        // 50 bytes at 2 s each would last about 100 s, far beyond the deadline of a probe. send()
        // failing after the client has cut the connection ends the loop too.
        for (int i = 0; i < 50 && !c.stopping() && c.send("0"); ++i) {
            for (int t = 0; t < 200 && !c.stopping(); ++t) {
                std::this_thread::sleep_for(10ms);
            }
        }
        c.close_after();
    });
    test::SilentResolver resolver;
    const DiscoverySettings s = loopback_settings(dripping.url("/"), resolver.port());
    RecordingControls splash;
    const auto start = Clock::now();
    discover_update_server(splash, s);
    const double took = seconds_since(start);
    // Both probes at their full limits, 2 x (2 s + 3 s) = 10 s, plus the lookup deadline; the
    // check adds 10 s more for a slow machine.
    const double bound = 2 * std::chrono::duration<double>(s.connect_limit + s.transfer_limit).count()
        + std::chrono::duration<double>(s.lookup_deadline).count();
    EXPECT_LT(took, bound + 10.0) << "took " << took << " s";
    // The lookup yields nothing, so the fallback is probed a second time.
    EXPECT_EQ(dripping.requests().size(), 2u);
    EXPECT_GE(resolver.datagrams(), 1);
    EXPECT_EQ(splash.last_text(), kDiscoveryProbingText);
    EXPECT_EQ(splash.last_color(), kColorRed);
}

TEST(DiscoverUpdateServer, TheRealSplashLabelTurnsBlue)
{
    ProbeServer first("1");
    SplashWindow splash;
    auto* label = qobject_cast<QLabel*>(splash.controls().find(ctl::kSplashStatus));
    ASSERT_NE(label, nullptr);
    // A reserved name is never looked up, so the DNS port 0 is not used.
    const DiscoverySettings s = loopback_settings(first.base(), 0, "update.xq-mv.invalid");
    JobHandle job = start_job([&] { discover_update_server(splash.controls(), s); });
    // The search runs on a job while this thread serves events, so that changes to the label made
    // from the job can take effect.
    ASSERT_TRUE(test::wait_until([&] { return job->finished(); }, 20s));
    EXPECT_EQ(label->text(), QString::fromUtf8(kDiscoveryFoundText));
    // The colour may come from a style that Qt applies only on polishing, so the palette is read
    // after it.
    label->ensurePolished();
    EXPECT_EQ(label->palette().color(QPalette::WindowText), QColor(0, 0, 255));

    // And red while no server answers.
    ProbeServer silent("0");
    const DiscoverySettings none = loopback_settings(silent.base(), 0, "update.xq-mv.invalid");
    job = start_job([&] { discover_update_server(splash.controls(), none); });
    ASSERT_TRUE(test::wait_until([&] { return job->finished(); }, 20s));
    EXPECT_EQ(label->text(), QString::fromUtf8(kDiscoveryProbingText));
    label->ensurePolished();
    EXPECT_EQ(label->palette().color(QPalette::WindowText), QColor(255, 0, 0));
}

} // namespace xq
