// The systemd user unit of the program without windows (packaging/xq_mv.service): what it
// orders and how it restarts. A status that no restart can cure stops the restarts, a start
// that keeps failing stops them too, and the stop leaves the program the time its orderly stop
// takes. systemd's own check reads the file where systemd-analyze is installed.
#include "app/headless.h"
#include "notify/notify.h"
#include "platform/process.h"
#include "tests/support/child_program.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <sstream>

namespace xq {
namespace {

using namespace std::chrono_literals;

const std::string kUnit = std::string(XQ_SOURCE_DIR) + "/packaging/xq_mv.service";

// The unit's keys, section by section; a key given twice keeps every value in order.
std::map<std::string, std::multimap<std::string, std::string>> unit_keys(const std::string& text)
{
    std::map<std::string, std::multimap<std::string, std::string>> keys;
    std::istringstream lines(text);
    std::string line;
    std::string section;
    while (std::getline(lines, line)) {
        if (line.empty() || line.front() == '#' || line.front() == ';') {
            continue;
        }
        if (line.front() == '[') {
            section = line.substr(1, line.find(']') - 1);
            keys[section];
            continue;
        }
        const std::size_t eq = line.find('=');
        if (eq != std::string::npos) {
            keys[section].emplace(line.substr(0, eq), line.substr(eq + 1));
        }
    }
    return keys;
}

std::string only(const std::multimap<std::string, std::string>& section, const std::string& key)
{
    return section.count(key) == 1 ? section.find(key)->second : std::string("(not once)");
}

TEST(ServiceUnit, RestartsOnlyWhatARestartCanCureAndStopsALoop)
{
    auto keys = unit_keys(test::read_bytes(kUnit));
    ASSERT_TRUE(keys.count("Unit") && keys.count("Service") && keys.count("Install"));
    const auto& unit = keys["Unit"];
    const auto& service = keys["Service"];
    // A user manager has no network target: an ordering after it would order nothing.
    for (const auto& [key, value] : unit) {
        EXPECT_EQ(value.find("network-online.target"), std::string::npos) << key << "=" << value;
    }
    // A start that keeps failing stops: at most this many starts in the interval.
    EXPECT_GT(std::stoi(only(unit, "StartLimitIntervalSec")), 0);
    EXPECT_GT(std::stoi(only(unit, "StartLimitBurst")), 0);
    EXPECT_EQ(service.count("StartLimitIntervalSec") + service.count("StartLimitBurst"), 0u);
    EXPECT_EQ(only(service, "Restart"), "on-failure");
    EXPECT_EQ(only(service, "RestartPreventExitStatus"), std::to_string(kExitHeadlessRefused));
    EXPECT_TRUE(only(service, "ExecStart").ends_with("/xq_mv --headless"));
    EXPECT_EQ(only(service, "KillSignal"), "SIGTERM");
    // The orderly stop waits for the run-end notice, then for the encoders' grace.
    EXPECT_GE(std::stoi(only(service, "TimeoutStopSec")), std::chrono::seconds(kNoticesAtEnd).count() + 30);
    EXPECT_EQ(only(keys["Install"], "WantedBy"), "default.target");
}

TEST(ServiceUnit, SystemdReadsItWithoutAComplaint)
{
    const std::string analyze = platform::find_in_path("systemd-analyze");
    if (analyze.empty()) {
        GTEST_SKIP() << "systemd-analyze is not installed: the keys are checked above";
    }
    // The unit as installed for a user whose home holds the program.
    test::TempDir home;
    std::filesystem::create_directories(home.utf8() + "/xq_mv");
    std::filesystem::copy_file(test::built_program(), home.utf8() + "/xq_mv/xq_mv");
    const std::string unit = home.utf8() + "/xq_mv.service";
    std::filesystem::copy_file(kUnit, unit);
    test::ChildProgram verify({ analyze, "verify", unit }, { "HOME=" + home.utf8(), "SYSTEMD_LOG_COLOR=0" },
        test::ChildProgram::Output::merged);
    EXPECT_EQ(verify.wait(60s), 0) << verify.output();
    EXPECT_EQ(verify.output(), "");
}

} // namespace
} // namespace xq
