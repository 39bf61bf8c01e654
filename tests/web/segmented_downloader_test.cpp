/*
 * Downloads made-up resources from local range servers, some of them deliberately faulty, and
 * checks the requests, the callbacks, the error text and the file left behind. A test starts a
 * task through the downloader, which puts it on the task list, then waits on the list by index
 * before it looks at results. The callback arrives on the download's threads, so Recorder guards
 * its calls with a mutex and has to live until the task has ended. The idle limit and the strerror
 * switch are shared by the whole program and are reset after use. The full-disk test starts this
 * same program again with a tiny file system mounted.
 */
#include "web/segmented_downloader.h"

#include "base/job.h"
#include "tests/support/child_program.h"
#include "tests/support/servers.h"
#include "update/manifest.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>

// strerror of this test program: while `g_shared_text_overwritten` is set it answers with what
// another thread's call would have left in storage that strerror may share between threads,
// so an error text taken from it on a download's thread shows.
namespace {
// Set on the test's thread and read on whichever thread asks for an error text, hence atomic.
std::atomic<bool> g_shared_text_overwritten { false };
}
extern "C" char* strerror(int code) noexcept
{
    // Not const, because strerror's signature returns a plain char pointer.
    static char other_thread_text[] = "text of another thread's error";
    if (g_shared_text_overwritten) {
        return other_thread_text;
    }
    using Real = char* (*)(int);
    // RTLD_NEXT finds the next definition after this one, the C library's. Calling strerror by
    // name here would call this function again without end. The lookup is done once and kept.
    static const auto real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "strerror"));
    return real(code);
}

namespace xq {
namespace {

using namespace std::chrono_literals;
using test::RawRequest;
using test::RawServer;

// The fixed block with its closing line break, as it must appear in a request's head.
const std::string kHeaders = std::string(kDownloadHeaders) + "\r\n";

// Bytes 0..n-1 with a pattern that shows any misplaced byte.
std::string resource(size_t n)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) {
        // i * 7 alone repeats every 256 bytes, so blocks swapped as a whole would look right.
        // Adding i / 65536 shifts the pattern by one every 64 KiB: byte 0 is 0, while byte
        // 1048576, the first of block 2, is 16.
        s[i] = static_cast<char>((i * 7 + i / 65536) & 0xff);
    }
    return s;
}

// Both ends are inclusive, as in the header. A first of -1 means the request had no range.
struct Range {
    long long first = -1;
    long long last = -1;
};

// Reads "bytes=1048576-2097151" as 1048576 and 2097151. Without that prefix both ends stay at -1,
// which the handler takes as the length request.
Range parse_range(const RawRequest& req)
{
    Range r;
    const std::string v = req.header("Range");
    if (v.rfind("bytes=", 0) == 0) {
        std::sscanf(v.c_str() + 6, "%lld-%lld", &r.first, &r.last);
    }
    return r;
}

// How a test server goes wrong.
enum class Fault {
    none,
    ok_instead_of_partial, // 200 with the whole resource to every range request
    wrong_content_range,
    early_close, // half the block, then the connection closes
    length_one_more, // Content-Length one more than sent, then close
    length_one_less, // Content-Length and body one byte short
    short_without_length, // no Content-Length, one byte short, then close
    no_content_length, // the length request has no Content-Length
    stall, // block 2 sends its headers and then nothing
    gzip, // Content-Encoding: gzip on the block replies
    not_found_in_middle, // block 2 answers 404
    huge, // the length request announces 2 GiB
    slow, // every block in 8 KiB pieces, 40 ms apart
};

// A range server for one resource, with an optional fault.
RawServer::Handler range_handler(
    std::shared_ptr<const std::string> body, Fault fault, std::string content_location = "")
{
    // Captures copies, so the handler goes on working after this function has returned, and the
    // shared pointer keeps the resource alive as long as the server needs it.
    return [=](RawServer::Connection& c, const RawRequest& req) {
        const long long total = static_cast<long long>(body->size());
        const Range r = parse_range(req);
        std::string extra = content_location.empty() ? "" : "Content-Location: " + content_location + "\r\n";
        // No range means the opening request that asks for the length. It is answered with 200 and
        // the body, as a plain GET would be.
        if (r.first < 0) {
            if (fault == Fault::no_content_length) {
                c.send("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + *body);
                c.close_after();
                return;
            }
            // 2147483648 is one more than the largest int, and the callback reports its sizes as
            // int. Only the announcement is that large; the body sent is the real one.
            const std::string length = fault == Fault::huge ? "2147483648" : std::to_string(total);
            c.send("HTTP/1.1 200 OK\r\nContent-Length: " + length + "\r\n" + extra + "\r\n");
            c.send(*body);
            return;
        }
        // The client asks for whole blocks, so the last range can run past the end. Of
        // 2097152-3145727 in a resource of 3000000 bytes, the reply covers 2097152-2999999.
        const long long last = std::min(r.last, total - 1);
        // Blocks are counted from 1: a range starting at 1048576 is block 2.
        const int block = static_cast<int>(r.first / kDownloadBlockSize) + 1;
        std::string part
            = body->substr(static_cast<size_t>(r.first), static_cast<size_t>(last - r.first + 1));
        std::string range
            = "bytes " + std::to_string(r.first) + "-" + std::to_string(last) + "/" + std::to_string(total);
        switch (fault) {
        case Fault::ok_instead_of_partial:
            c.send(test::http_response("200 OK", *body));
            return;
        case Fault::wrong_content_range:
            // Only the header's first byte is shifted by one; body and Content-Length stay right,
            // so nothing but a comparison with the requested range shows the fault.
            range = "bytes " + std::to_string(r.first + 1) + "-" + std::to_string(last) + "/"
                + std::to_string(total);
            break;
        case Fault::early_close:
            c.send("HTTP/1.1 206 Partial Content\r\nContent-Range: " + range + "\r\nContent-Length: "
                + std::to_string(part.size()) + "\r\n\r\n" + part.substr(0, part.size() / 2));
            c.close_after();
            return;
        case Fault::length_one_more:
            c.send("HTTP/1.1 206 Partial Content\r\nContent-Range: " + range
                + "\r\nContent-Length: " + std::to_string(part.size() + 1) + "\r\n\r\n" + part);
            // Closing makes the missing byte show at once. On an open connection the client would
            // wait for it until the idle limit.
            c.close_after();
            return;
        case Fault::length_one_less:
            // Goes on to the common reply below, where Content-Length is taken from the shortened
            // part and so agrees with the body. Only the range reveals that a byte is missing.
            part.pop_back();
            break;
        case Fault::short_without_length:
            // With no length announced, the close is the regular end of the body, so the client
            // has to count the bytes itself.
            part.pop_back();
            c.send("HTTP/1.1 206 Partial Content\r\nContent-Range: " + range + "\r\nConnection: close\r\n\r\n"
                + part);
            c.close_after();
            return;
        case Fault::stall:
            // The other blocks are served normally, so the download has real progress behind it
            // when this one hangs.
            if (block == 2) {
                c.send("HTTP/1.1 206 Partial Content\r\nContent-Range: " + range
                    + "\r\nContent-Length: " + std::to_string(part.size()) + "\r\n\r\n");
                c.stay_silent();
                return;
            }
            break;
        case Fault::gzip:
            // The bytes stay uncompressed; the header alone must be enough for a refusal.
            extra += "Content-Encoding: gzip\r\n";
            break;
        case Fault::not_found_in_middle:
            if (block == 2) {
                c.send(test::http_response("404 Not Found", "gone"));
                return;
            }
            break;
        case Fault::slow: {
            c.send("HTTP/1.1 206 Partial Content\r\nContent-Range: " + range
                + "\r\nContent-Length: " + std::to_string(part.size()) + "\r\n\r\n");
            // A full block is 128 pieces and takes over 5 seconds. Asking stopping() before each
            // piece lets the server shut down in the middle of a block.
            for (size_t at = 0; at < part.size() && !c.stopping(); at += 8192) {
                c.send(std::string_view(part).substr(at, 8192));
                std::this_thread::sleep_for(40ms);
            }
            return;
        }
        default:
            break;
        }
        // The common reply: a correct one when no fault applies, otherwise changed only by what
        // the switch did to range, part or extra.
        c.send("HTTP/1.1 206 Partial Content\r\nContent-Range: " + range + "\r\n" + extra
            + "Content-Length: " + std::to_string(part.size()) + "\r\n\r\n" + part);
    };
}

// Every call of the callback, recorded.
struct Call {
    // index is the task's number in the list. kind is 1 for progress, 0 for a finished download
    // and -1 for a failed one, and the last two come at most once.
    int index, kind, total, received;
};
struct Recorder {
    std::mutex mutex;
    std::vector<Call> calls; // guarded by mutex
    // The returned function holds a pointer to this recorder, so the recorder must not go away
    // while a download can still call it.
    SegmentedDownloader::Callback callback()
    {
        return [this](int index, int kind, int total, int received) {
            std::lock_guard lock(mutex);
            calls.push_back({ index, kind, total, received });
        };
    }
    std::vector<Call> all()
    {
        // Hands out a copy made under the lock, so the caller can go through it while further
        // calls come in.
        std::lock_guard lock(mutex);
        return calls;
    }
    // Keeps the calls that end a download, whether finished or failed. A stopped task leaves this
    // empty.
    std::vector<Call> finals()
    {
        std::vector<Call> f;
        for (const Call& c : all()) {
            if (c.kind != 1) {
                f.push_back(c);
            }
        }
        return f;
    }
};

// Cuts the line out of the raw head, so the spelling "Range:" with no blank after it is checked
// too. The result is sorted because several threads ask for blocks in no fixed order. Requests
// without a range, such as the length request, are left out.
std::vector<std::string> range_lines(const RawServer& server)
{
    std::vector<std::string> lines;
    for (const RawRequest& r : server.requests()) {
        const size_t at = r.head.find("Range:");
        if (at != std::string::npos) {
            lines.push_back(r.head.substr(at, r.head.find("\r\n", at) - at));
        }
    }
    std::sort(lines.begin(), lines.end());
    return lines;
}

// Gives each test its own folder, task list and downloader. The downloader works on the list, so
// the list is declared first and destroyed after it.
class Downloader : public ::testing::Test {
protected:
    void SetUp() override { set_download_idle_timeout(5s); }
    void TearDown() override
    {
        // Ends tasks that a failed assertion left running before the list and the folder go away.
        list.stop_and_join_all();
        set_download_idle_timeout(0ms);
    }
    test::TempDir dir;
    DownloadTaskList list;
    SegmentedDownloader downloader { list };
};

TEST_F(Downloader, BlockPlan)
{
    struct Case {
        size_t size;
        int threads;
        std::vector<std::string> ranges;
        int progress_calls;
    };
    // Progress comes in steps of 20480 bytes. A full block of 1048576 gives 51 whole steps and a
    // rest, so 52 calls; the last 902848 bytes of 3000000 give 45, and 500 bytes give one. The
    // ranges name whole blocks even where the resource ends sooner, and an exact multiple of the
    // block size adds no empty block.
    const std::vector<Case> cases = {
        { 3000000, 3,
            { "Range:bytes=0-1048575", "Range:bytes=1048576-2097151", "Range:bytes=2097152-3145727" },
            52 + 52 + 45 },
        { 500, 3, { "Range:bytes=0-1048575" }, 1 },
        { 2097152, 3, { "Range:bytes=0-1048575", "Range:bytes=1048576-2097151" }, 104 },
        { 3145728, 3,
            { "Range:bytes=0-1048575", "Range:bytes=1048576-2097151", "Range:bytes=2097152-3145727" }, 156 },
        { 2097152, 0, { "Range:bytes=0-1048575", "Range:bytes=1048576-2097151" }, 104 }, // 0 counts as 1
        { 2097152, -5, { "Range:bytes=0-1048575", "Range:bytes=1048576-2097151" }, 104 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.size) + " bytes, " + std::to_string(c.threads) + " threads");
        auto body = std::make_shared<const std::string>(resource(c.size));
        RawServer server(range_handler(body, Fault::none));
        Recorder rec;
        const std::string target = dir.utf8() + "/file.bin";
        const int index = downloader.start(server.url("/r.bin"), target, c.threads, rec.callback());
        ASSERT_TRUE(list.wait(index, 30s));
        EXPECT_EQ(range_lines(server), c.ranges);
        const auto calls = rec.all();
        ASSERT_FALSE(calls.empty());
        // One more than the progress calls, for the final one.
        EXPECT_EQ(static_cast<int>(calls.size()), c.progress_calls + 1);
        // The final call is last and carries the whole length; received never goes back.
        const Call last = calls.back();
        EXPECT_EQ(last.kind, 0);
        EXPECT_EQ(last.total, static_cast<int>(c.size));
        EXPECT_EQ(last.received, static_cast<int>(c.size));
        // received counts over all blocks together. It has to grow strictly from call to call even
        // with three threads reporting, so counting and calling cannot be interleaved between
        // them. The loop stops before the last entry, which is the final call.
        int previous = 0;
        for (size_t i = 0; i + 1 < calls.size(); ++i) {
            EXPECT_EQ(calls[i].kind, 1);
            EXPECT_EQ(calls[i].index, index);
            EXPECT_GT(calls[i].received, previous);
            previous = calls[i].received;
        }
        EXPECT_EQ(test::read_bytes(target), *body);
        if (c.threads <= 1) {
            // The length request's connection, then one connection reused for every block.
            EXPECT_EQ(server.connections(), 2);
        }
        if (c.size == 3145728) {
            // The first call reports 20480 of 3145728 bytes, and the percentage printed with 13
            // significant digits is the text below.
            char line[64];
            std::snprintf(
                line, sizeof line, "%.13g", double(calls.front().received) / calls.front().total * 100);
            EXPECT_STREQ(line, "0.6510416666667");
        }
        // Every request carries the fixed header block; the range line follows it.
        for (const RawRequest& r : server.requests()) {
            // The line break in front ties the match to the start of a line, so the block cannot
            // begin in the middle of another header.
            EXPECT_NE(r.head.find("\r\n" + kHeaders), std::string::npos) << r.head;
        }
    }
    // Finished tasks stay in the list, so it holds one entry for each case.
    EXPECT_EQ(list.size(), static_cast<int>(cases.size()));
    EXPECT_EQ(downloader.start_count(), cases.size());
}

TEST_F(Downloader, FaultsFailTheTaskAndLeaveNoFile)
{
    struct Case {
        const char* name;
        Fault fault;
        const char* error_part;
    };
    // error_part is looked for anywhere in the task's error, so the short entries accept any text
    // that contains the word.
    const std::vector<Case> cases = {
        { "200 instead of 206", Fault::ok_instead_of_partial, "200 where a part was asked for" },
        { "wrong Content-Range", Fault::wrong_content_range, "does not match" },
        { "early close", Fault::early_close, "block" },
        { "Content-Length one more", Fault::length_one_more, "block" },
        { "Content-Length one less", Fault::length_one_less, "block" },
        { "no Content-Length, closed one byte short", Fault::short_without_length, "bytes" },
        { "no Content-Length", Fault::no_content_length, "no Content-Length" },
        { "stall", Fault::stall, "idle" },
        { "gzip", Fault::gzip, "Content-Encoding" },
        { "404 in the middle", Fault::not_found_in_middle, "HTTP status 404" },
        { "2 GiB", Fault::huge, "2 GiB" },
    };
    // This size needs three blocks, so block 2, where the stall and the 404 happen, always exists
    // and has a neighbour on each side.
    auto body = std::make_shared<const std::string>(resource(3000000));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Only the stall waits for the idle limit; every other fault ends the download by
        // itself, which a short limit would race on a loaded machine.
        set_download_idle_timeout(c.fault == Fault::stall ? 400ms : 5s);
        RawServer server(range_handler(body, c.fault));
        Recorder rec;
        const std::string target = dir.utf8() + "/file.bin";
        const int index = downloader.start(server.url("/r.bin"), target, 3, rec.callback());
        ASSERT_TRUE(list.wait(index, 30s));
        const auto finals = rec.finals();
        // Several threads can run into the same fault, yet the task must report its failure once.
        // That report carries 0 for both sizes, whatever had been received before.
        ASSERT_EQ(finals.size(), 1u);
        EXPECT_EQ(finals[0].kind, -1);
        EXPECT_EQ(finals[0].total, 0);
        EXPECT_EQ(finals[0].received, 0);
        EXPECT_EQ(rec.all().back().kind, -1); // the final call is the last one
        EXPECT_NE(list.error(index).find(c.error_part), std::string::npos) << list.error(index);
        // For most of these faults some blocks may already have been written, so a failed task has
        // to take its file away again.
        EXPECT_FALSE(std::filesystem::exists(target));
    }
}

// Whatever is found at the save path is replaced, never written through: a link to a file
// elsewhere, a second name of that file, or a link to where a file would be made.
TEST_F(Downloader, TargetIsAlwaysANewFile)
{
    // What waits at the save path: a link to the victim, a second directory entry for the same
    // file, or a link whose target does not exist.
    enum class Planted { symlink, hard_link, dangling_symlink };
    struct Case {
        const char* name;
        Planted planted;
        Fault fault;
    };
    const std::vector<Case> cases = {
        { "link, complete", Planted::symlink, Fault::none },
        { "link, cut short", Planted::symlink, Fault::early_close },
        { "second name, complete", Planted::hard_link, Fault::none },
        { "second name, cut short", Planted::hard_link, Fault::early_close },
        { "dangling link, complete", Planted::dangling_symlink, Fault::none },
        { "dangling link, cut short", Planted::dangling_symlink, Fault::early_close },
    };
    auto body = std::make_shared<const std::string>(resource(3000000));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string victim = dir.utf8() + "/victim";
        const std::string target = dir.utf8() + "/ffmpeg.temp";
        // The cases share one folder. remove takes away a link itself and not what it points to,
        // so both names have to be cleared, and a name that is absent is no error.
        std::filesystem::remove(victim);
        std::filesystem::remove(target);
        if (c.planted == Planted::dangling_symlink) {
            // The victim does not exist here, so opening the path for writing through the link
            // would create it.
            std::filesystem::create_symlink(victim, target);
        } else {
            test::write_bytes(victim, "the user's own file");
            if (c.planted == Planted::symlink) {
                std::filesystem::create_symlink(victim, target);
            } else {
                // Both names lead to the same data, so emptying or overwriting the file under the
                // target's name would change the victim as well.
                std::filesystem::create_hard_link(victim, target);
            }
        }
        RawServer server(range_handler(body, c.fault));
        Recorder rec;
        const int index = downloader.start(server.url("/tool/ffmpeg"), target, 3, rec.callback());
        ASSERT_TRUE(list.wait(index, 30s));
        ASSERT_EQ(rec.finals().size(), 1u);
        if (c.planted == Planted::dangling_symlink) {
            // symlink_status looks at the entry itself without following links, so anything at all
            // under the victim's name would be noticed.
            EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(victim)));
        } else {
            EXPECT_EQ(test::read_bytes(victim), "the user's own file");
        }
        if (c.fault == Fault::none) {
            EXPECT_EQ(rec.finals()[0].kind, 0) << list.error(index);
            // A link left in place would count as a symlink here and fail, even if it led to a
            // complete file.
            EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(target)));
            EXPECT_EQ(test::read_bytes(target), *body);
        } else {
            EXPECT_EQ(rec.finals()[0].kind, -1);
            // A plain exists() follows links and would call a dangling one absent. Asking about
            // the entry itself also demands that the planted link is gone.
            EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(target)));
        }
    }
}

// A download told the length to expect refuses a resource of any other length before it
// asks for a single block or makes a file.
TEST_F(Downloader, ExpectedLength)
{
    auto body = std::make_shared<const std::string>(resource(3000000));
    // The right length, one less, one more, and 0. The zero is compared like any other number and
    // does not switch the check off.
    for (const std::int64_t expected : { 3000000LL, 2999999LL, 3000001LL, 0LL }) {
        SCOPED_TRACE(expected);
        RawServer server(range_handler(body, Fault::none));
        Recorder rec;
        const std::string target = dir.utf8() + "/expected.bin";
        std::filesystem::remove(target);
        const int index = downloader.start(server.url("/r.bin"), target, 3, rec.callback(), expected);
        ASSERT_TRUE(list.wait(index, 30s));
        ASSERT_EQ(rec.finals().size(), 1u);
        if (expected == 3000000) {
            EXPECT_EQ(rec.finals()[0].kind, 0) << list.error(index);
            EXPECT_EQ(test::read_bytes(target), *body);
        } else {
            EXPECT_EQ(rec.finals()[0].kind, -1);
            EXPECT_EQ(
                list.error(index), "length 3000000 where " + std::to_string(expected) + " was expected");
            // Only the length request was made. Its answer settles the matter before a block is
            // asked for.
            EXPECT_TRUE(range_lines(server).empty());
            EXPECT_FALSE(std::filesystem::exists(target));
        }
    }
}

// Error texts made on a download's threads never come from storage shared between threads.
TEST_F(Downloader, ErrorTextsAreTheirOwn)
{
    // A plain file where the path needs a folder makes both creating and reading fail with "Not a
    // directory", a text known in advance.
    test::write_bytes(dir.utf8() + "/plain", "a file, no folder");
    const std::string inside_a_file = dir.utf8() + "/plain/ffmpeg.temp";
    auto body = std::make_shared<const std::string>(resource(1000));
    RawServer server(range_handler(body, Fault::none));
    // Set before the start, so it already holds when the download's thread makes its error text.
    g_shared_text_overwritten = true;
    Recorder rec;
    const int index = downloader.start(server.url("/tool/ffmpeg"), inside_a_file, 1, rec.callback());
    // The outcome is kept and asserted only after the switch is off again. An assertion here could
    // leave the test with strerror still giving the false text to later tests.
    const bool ended = list.wait(index, 30s);
    std::string check_error;
    // The manifest check runs while the switch is still on, so its error text is put to the same
    // test.
    EXPECT_FALSE(file_matches_entry(
        inside_a_file, ManifestEntry { "ffmpeg", 1000, std::string(64, '0') }, &check_error));
    g_shared_text_overwritten = false;
    ASSERT_TRUE(ended);
    EXPECT_EQ(list.error(index), "cannot create the file: Not a directory");
    EXPECT_EQ(check_error, "cannot read the file: Not a directory");
}

TEST_F(Downloader, SlowButMovingServerSucceeds)
{
    // 300000 bytes go out as 37 pieces 40 ms apart, about 1.5 seconds in all. That is more than
    // twice this limit, but each gap is far below it, so the limit must measure silence and not
    // the whole transfer.
    set_download_idle_timeout(600ms);
    auto body = std::make_shared<const std::string>(resource(300000));
    RawServer server(range_handler(body, Fault::slow));
    Recorder rec;
    const std::string target = dir.utf8() + "/slow.bin";
    const int index = downloader.start(server.url("/r.bin"), target, 3, rec.callback());
    ASSERT_TRUE(list.wait(index, 60s));
    ASSERT_FALSE(rec.finals().empty());
    EXPECT_EQ(rec.finals()[0].kind, 0) << list.error(index);
    EXPECT_EQ(test::read_bytes(target), *body);
}

TEST_F(Downloader, StopDuringAStallReturnsAtOnce)
{
    set_download_idle_timeout(600s); // only the stop may end this download
    auto body = std::make_shared<const std::string>(resource(3000000));
    RawServer server(range_handler(body, Fault::stall));
    Recorder rec;
    // With a single thread the blocks are fetched one after the other, so the request for block 2
    // means that block 1 is done and nothing else is moving.
    const int index = downloader.start(server.url("/r.bin"), dir.utf8() + "/f.bin", 1, rec.callback());
    // Block 2 hangs after its headers.
    ASSERT_TRUE(test::wait_until([&] { return range_lines(server).size() == 2; }, 30s));
    const auto before = std::chrono::steady_clock::now();
    list.stop(index);
    EXPECT_TRUE(list.wait(index, 10s));
    EXPECT_LT(std::chrono::steady_clock::now() - before, 10s);
    EXPECT_EQ(list.state(index), kTaskStopped);
    // Counts taken right after the stop are compared again 200 ms later, so a request or call that
    // trails behind would show.
    const size_t requests = server.requests().size();
    const size_t calls = rec.all().size();
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(server.requests().size(), requests);
    EXPECT_EQ(rec.all().size(), calls);
    // A stop is neither success nor failure, so no final call is made and the state alone tells.
    EXPECT_TRUE(rec.finals().empty());
}

TEST_F(Downloader, PauseHoldsAndStoppingAPausedTaskMakesNoFinalCall)
{
    auto body = std::make_shared<const std::string>(resource(3000000));
    // The resumed pass comes first, while the list holds only this task. The second pass stops the
    // task without ever resuming it.
    for (bool stop_it : { false, true }) {
        SCOPED_TRACE(stop_it ? "stopped while paused" : "resumed");
        RawServer server(range_handler(body, Fault::slow));
        Recorder rec;
        const std::string target = dir.utf8() + "/p.bin";
        const int index = downloader.start(server.url("/r.bin"), target, 3, rec.callback());
        // The pause has to catch a transfer that is running, so the first progress call is
        // awaited.
        ASSERT_TRUE(test::wait_until([&] { return !rec.all().empty(); }, 30s));
        list.pause(index);
        EXPECT_EQ(list.state(index), kTaskPaused);
        // Once the pause has taken hold, nothing more is received.
        std::this_thread::sleep_for(300ms);
        const size_t calls = rec.all().size();
        // At the slow server's pace about seven pieces, some 57000 bytes, would arrive in this
        // time. That is more than one progress step, so a pause that did not hold would be seen.
        std::this_thread::sleep_for(300ms);
        EXPECT_EQ(rec.all().size(), calls);
        if (stop_it) {
            list.stop(index);
            ASSERT_TRUE(list.wait(index, 10s));
            EXPECT_TRUE(rec.finals().empty());
        } else {
            // resume_all returns how many tasks it resumed, here the only one in the list.
            EXPECT_EQ(list.resume_all(), list.size());
            ASSERT_TRUE(list.wait(index, 60s));
            ASSERT_EQ(rec.finals().size(), 1u);
            EXPECT_EQ(rec.finals()[0].kind, 0);
            EXPECT_EQ(test::read_bytes(target), *body);
        }
    }
}

TEST_F(Downloader, SavePathAndResourceName)
{
    struct Case {
        const char* name;
        std::string save; // under the temporary folder
        std::string url_path;
        std::string content_location; // of the length reply
        std::string written; // "" when the download must fail
    };
    std::filesystem::create_directories(dir.utf8() + "/folder");
    // A trailing slash or an existing folder makes the save path a folder, and the name then comes
    // from the url without its query, or from Content-Location if there is one. Only the last
    // component counts: "x\..\c.bin" gives c.bin, while "x\.." ends in a dot-dot and "/tool/" in
    // nothing, so both are refused.
    const std::vector<Case> cases = {
        { "no extension is a file", "/ffmpeg", "/tool/ffmpeg", "", "/ffmpeg" },
        { "trailing slash is a folder", "/out/", "/tool/ffmpeg?v=1", "", "/out/ffmpeg" },
        { "existing folder", "/folder", "/tool/ffmpeg.exe?x=1", "", "/folder/ffmpeg.exe" },
        { "Content-Location wins", "/folder", "/tool/a", "/dl/b.bin", "/folder/b.bin" },
        { "backslashes are separators", "/folder", "/tool/a", "x\\..\\c.bin", "/folder/c.bin" },
        { "dot-dot is refused", "/folder", "/tool/a", "x\\..", "" },
        { "empty name is refused", "/folder", "/tool/", "", "" },
    };
    std::filesystem::create_directories(dir.utf8() + "/out");
    auto body = std::make_shared<const std::string>(resource(1000));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RawServer server(range_handler(body, Fault::none, c.content_location));
        Recorder rec;
        const int index = downloader.start(server.url(c.url_path), dir.utf8() + c.save, 2, rec.callback());
        ASSERT_TRUE(list.wait(index, 30s));
        ASSERT_EQ(rec.finals().size(), 1u);
        if (c.written.empty()) {
            EXPECT_EQ(rec.finals()[0].kind, -1);
            // The name is only needed once the length reply is in, so the refusal arrives as the
            // task's error and a failed final call, not as a failed start.
            EXPECT_NE(list.error(index).find("no plain file name"), std::string::npos);
        } else {
            EXPECT_EQ(rec.finals()[0].kind, 0) << list.error(index);
            EXPECT_EQ(test::read_bytes(dir.utf8() + c.written), *body);
        }
    }
}

TEST_F(Downloader, ReservedHostsAreNeverLookedUp)
{
    struct Case {
        const char* url;
        bool reserved;
    };
    // The match ignores case, accepts a closing dot and the bare word, and looks at the last label
    // only: invalid.example ends in "example" and is therefore not reserved.
    const std::vector<Case> cases = {
        { "https://update.xq-mv.invalid/tool/ffmpeg", true },
        { "http://A.INVALID./x", true },
        { "http://invalid/", true },
        { "http://invalid.example/", false },
        { "http://127.0.0.1:9/", false },
    };
    for (const Case& c : cases) {
        EXPECT_EQ(url_host_is_reserved_invalid(c.url), c.reserved) << c.url;
    }
    // The download is refused before any name is looked up: a lookup would fail as
    // "Could not resolve host" instead.
    Recorder rec;
    const int index
        = downloader.start("http://update.xq-mv.invalid/tool/ffmpeg", dir.utf8() + "/f", 3, rec.callback());
    ASSERT_TRUE(list.wait(index, 10s));
    EXPECT_EQ(list.error(index), "host under .invalid is never looked up");
    ASSERT_EQ(rec.finals().size(), 1u);
    EXPECT_EQ(rec.finals()[0].kind, -1);
    EXPECT_FALSE(std::filesystem::exists(dir.utf8() + "/f"));

    // A redirect to such a host is refused the same way.
    RawServer redirect(test::answer("302 Found", "", "Location: http://elsewhere.invalid/f\r\n"));
    const int second = downloader.start(redirect.url("/f"), dir.utf8() + "/g", 3, rec.callback());
    ASSERT_TRUE(list.wait(second, 10s));
    EXPECT_EQ(list.error(second), "host under .invalid is never looked up");
}

// A callback that writes through the UI thread while the UI thread stops the download: the
// stop serves the waiting call, returns, and no call follows it.
TEST_F(Downloader, StopFromTheUiThreadWhileTheCallbackWaitsForIt)
{
    auto body = std::make_shared<const std::string>(resource(3000000));
    RawServer server(range_handler(body, Fault::slow));
    // The flags are shared between the download's threads and this one, hence atomic.
    std::atomic<int> ui_calls { 0 };
    std::atomic<bool> stopped { false };
    std::atomic<bool> call_after_stop { false };
    const int index
        = downloader.start(server.url("/r.bin"), dir.utf8() + "/u.bin", 3, [&](int, int, int, int) {
              if (stopped) {
                  call_after_stop = true;
              }
              // Blocks the download's thread until this thread has run the function, so the count
              // grows only while this thread serves such calls.
              run_on_ui([&] { ++ui_calls; });
          });
    ASSERT_TRUE(test::wait_until([&] { return ui_calls > 3; }, 30s));
    // A stop that merely waited for the download's thread would hang, since that thread may itself
    // be waiting for this one in run_on_ui.
    list.stop(index);
    // Set only after stop has returned. A callback that was already under way during the stop is
    // allowed; one that begins later is recorded as an error.
    stopped = true;
    EXPECT_TRUE(list.wait(index, 10s));
    // Runs whatever is still queued for this thread, so a late call would show before the flag is
    // read.
    QCoreApplication::processEvents();
    EXPECT_FALSE(call_after_stop);
}

// Runs inside a mount namespace of its own with a 1 MiB tmpfs (see DiskFull below).
TEST(DownloaderInTmpfs, FullDiskFailsTheStart)
{
    // The outer test passes the mounted folder in this variable. In a normal run it is not set and
    // the test is skipped.
    const char* folder = std::getenv("XQ_TEST_TMPFS");
    if (!folder) {
        GTEST_SKIP() << "runs only inside the disk-full test's mount namespace";
    }
    auto body = std::make_shared<const std::string>(resource(3000000));
    RawServer server(range_handler(body, Fault::none));
    DownloadTaskList list;
    SegmentedDownloader downloader(list);
    Recorder rec;
    const std::string target = std::string(folder) + "/big.bin";
    // The resource has 3000000 bytes and the file system 1048576, so the file cannot fit.
    const int index = downloader.start(server.url("/r.bin"), target, 3, rec.callback());
    ASSERT_TRUE(list.wait(index, 30s));
    ASSERT_EQ(rec.finals().size(), 1u);
    EXPECT_EQ(rec.finals()[0].kind, -1);
    // The error comes from reserving the space for the whole file, not from a write that fails
    // halfway, and the file that was begun must be gone afterwards.
    EXPECT_NE(list.error(index).find("cannot allocate"), std::string::npos) << list.error(index);
    EXPECT_FALSE(std::filesystem::exists(target));
}

TEST(DownloaderDiskFull, FullDiskFailsTheStartInATmpfs)
{
    test::TempDir dir;
    const std::string self = QCoreApplication::applicationFilePath().toStdString();
    // A refused mount has an exit status of its own, which no test program gives.
    constexpr int kMountRefused = 90;
    // sh -c takes the argument after the script as $0, which is this program's own path. exec
    // replaces the shell with it, so the status seen outside is the inner test's own unless the
    // mount was refused.
    const std::string script = "mount -t tmpfs -o size=1m xq_test \"$XQ_TEST_TMPFS\" || exit "
        + std::to_string(kMountRefused)
        + "; exec \"$0\" --gtest_filter=DownloaderInTmpfs.FullDiskFailsTheStart";
    // The new mount namespace with private propagation keeps the tmpfs out of the rest of the
    // system, and it goes away when the child ends. The folder's path travels in the environment,
    // so it needs no quoting inside the script.
    test::ChildProgram p({ "unshare", "-m", "--propagation", "private", "sh", "-c", script, self },
        { "XQ_TEST_TMPFS=" + dir.utf8() }, test::ChildProgram::Output::merged);
    if (!p.started()) {
        GTEST_SKIP() << "unshare cannot be started";
    }
    const int code = p.wait(std::chrono::seconds(120));
    const std::string& out = p.output();
    // Creating a namespace or mounting needs rights that many machines and containers do not give.
    // That says nothing about the downloader, so the test is skipped and not failed.
    if (code == kMountRefused || out.find("unshare failed") != std::string::npos
        || out.find("Operation not permitted") != std::string::npos) {
        GTEST_SKIP() << "no mount namespace here: " << out;
    }
    EXPECT_EQ(code, 0) << out;
    // The exit status is also 0 when the inner test was skipped or the filter matched nothing, so
    // the output has to say that one test really passed.
    EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
}

} // namespace
} // namespace xq
