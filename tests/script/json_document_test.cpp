/*
 * Checks JsonDocument in two ways: a table of rows, replayed one call at a time, and hand-written
 * cases for paths, limits, streaming and encoding. For a table row, run_case builds a document,
 * makes the one call the row names and flattens the outcome into a string, which the table test
 * compares with the expected text. Text goes into the document as GBK and table results come back
 * as UTF-8, so the comparison happens in the encoding of the sources. The later tests depend on
 * call order: they often write or parse first and then look at what an earlier copy, error or
 * document still holds.
 */
#include "script/json_document.h"

#include "base/encoding.h"
#include "tests/script/json_oracle_table.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

namespace xq {
namespace {

// Results have to be UTF-8 before they reach nlohmann::json, whose dump() throws on bytes that are
// not valid UTF-8.
std::string u8(const std::string& local)
{
    return gbk_to_utf8(local);
}

// Starts from a new document for the row, so no row sees the writes of another. Operations that
// change the document return success and the resulting JSON together, which exposes a refused
// write that still altered something.
std::string run_case(const OracleCase& c)
{
    JsonDocument d;
    if (c.document) {
        // The result is not checked here: if the row's document does not parse, the operation runs
        // on whatever state the failed parse left.
        d.parse(gbk(c.document));
    }
    const std::string op = c.op;
    const std::string path = gbk(c.path);
    const std::string value = gbk(c.value);
    // Element operations take a whole index, so the cast drops a fraction; set_number further down
    // is given c.n itself.
    const auto n = static_cast<long long>(c.n);
    // Dumping the items as a JSON array keeps their borders visible: the items a and b give
    // ["a","b"], one item "a,b" gives ["a,b"], and no items give [].
    auto list = [](const std::vector<std::string>& items) {
        nlohmann::json a = nlohmann::json::array();
        for (const auto& s : items) {
            a.push_back(u8(s));
        }
        return a.dump();
    };
    // The write is evaluated as the argument, before the body runs, so to_json() shows the
    // document after it. Setting x to the text 1 in a fresh document gives true|{"x":"1"}.
    auto written = [&](bool ok) { return std::string(ok ? "true" : "false") + "|" + u8(d.to_json()); };
    if (op == "parse") {
        // For this operation the path column carries the text to parse.
        return d.parse(path) ? "true" : "false";
    }
    if (op == "resolve_path") {
        // resolve_path rewrites the string it is given, so it gets a copy, and the rewritten path
        // is part of the result, as in da.data.data|true.
        std::string p = path;
        const bool found = d.resolve_path(p);
        return u8(p) + "|" + (found ? "true" : "false");
    }
    if (op == "type_of") {
        return std::to_string(d.type_of(path));
    }
    if (op == "get_text") {
        return u8(d.get_text(path, c.flag));
    }
    if (op == "element_text") {
        return u8(d.element_text(n, path, c.flag));
    }
    if (op == "count") {
        return std::to_string(d.count(path));
    }
    if (op == "get_number") {
        // Formats the number by the script's rules; std::to_string would turn 100 into 100.000000.
        return script_number_text(d.get_number(path));
    }
    if (op == "member_names") {
        std::vector<std::string> names;
        const int count = d.member_names(names, path);
        // The returned count and the filled vector must agree. A difference fails the test but
        // still lets the row be compared.
        EXPECT_EQ(count, static_cast<int>(names.size()));
        return list(names);
    }
    if (op == "leaf_values") {
        std::vector<std::string> values;
        const int count = d.leaf_values(values, path, c.flag);
        EXPECT_EQ(count, static_cast<int>(values.size()));
        return list(values);
    }
    if (op == "set_text") {
        return written(d.set_text(path, value, c.flag));
    }
    if (op == "set_json") {
        return written(d.set_json(path, value));
    }
    if (op == "append") {
        // append takes the value before the path, the reverse of set_text and set_json.
        return written(d.append(value, path, c.raw, c.front));
    }
    if (op == "set_element") {
        return written(d.set_element(n, path, value, c.raw));
    }
    if (op == "remove_element") {
        return written(d.remove_element(n, path));
    }
    if (op == "remove") {
        return written(d.remove(path));
    }
    if (op == "set_number") {
        return written(d.set_number(path, c.n));
    }
    if (op == "clear") {
        return written(d.clear());
    }
    if (op == "to_json") {
        return u8(d.to_json());
    }
    // A misspelled operation is reported here, so it cannot pass unnoticed on a row that expects
    // an empty result.
    ADD_FAILURE() << "unknown operation " << op;
    return {};
}

// Every row of the table made by running the same statements in a real ECMAScript engine.
TEST(JsonDocument, MatchesTheScriptEngineTable)
{
    int mismatches = 0;
    for (const OracleCase& c : kOracleCases) {
        std::string got = run_case(c);
        for (size_t at = got.find('\0'); at != std::string::npos; at = got.find('\0', at)) {
            got.replace(at, 1, "\\u0000");
        }
        if (got != c.expected) {
            ++mismatches;
            // A non-fatal failure lets the loop go on, so one run lists all the rows that differ.
            ADD_FAILURE() << "document " << (c.document ? c.document : "(fresh)") << "\n  " << c.op
                          << " path [" << c.path << "] value [" << c.value << "] n " << c.n << " flag "
                          << c.flag << " raw " << c.raw << " front " << c.front << "\n  expected ["
                          << c.expected << "]\n  got      [" << got << "]";
        }
    }
    EXPECT_EQ(mismatches, 0) << "of " << std::size(kOracleCases) << " rows";
}

// Paths are given relative to the document, and resolving writes the full form with "da." in front
// into the caller's string. The counts show that an array gives its length, while an object, a
// string and a missing member give 0.
TEST(JsonDocument, FeedPathsResolveBelowTheDocument)
{
    JsonDocument d;
    ASSERT_TRUE(d.parse(R"({"data":{"data":[{"title":"t"}]}})"));
    std::string path = "data.data";
    EXPECT_TRUE(d.resolve_path(path));
    EXPECT_EQ(path, "da.data.data");
    EXPECT_EQ(d.count("data.data"), 1);
    EXPECT_EQ(d.get_text("data.data[0].title"), "t");
    // With the flag set, the value comes back as JSON, so a string keeps its quotes.
    EXPECT_EQ(d.get_text("data.data[0].title", true), "\"t\"");
    EXPECT_EQ(d.count("missing"), 0);
    EXPECT_EQ(d.count("data"), 0);
    EXPECT_EQ(d.count("data.data[0].title"), 0);
    // The two results tell apart where a path breaks: 0 when the last step is absent from an
    // existing object, -1 when the parent of the last step is itself absent.
    EXPECT_EQ(d.type_of("missing"), 0);
    EXPECT_EQ(d.type_of("missing.below"), -1);
    EXPECT_EQ(d.get_number("missing"), 0);
}

// After a failed parse the document acts as empty: nothing to count, and "null" as its JSON.
TEST(JsonDocument, NotJsonLeavesNoDocument)
{
    JsonDocument d;
    ScriptError error;
    EXPECT_FALSE(d.parse("{\"a\":", &error));
    EXPECT_NE(error.number, 0);
    EXPECT_FALSE(error.description.empty());
    EXPECT_EQ(d.count(""), 0);
    EXPECT_EQ(d.to_json(), "null");
    // Valid JSON, yet parse returns false for it, so false does not by itself mean a syntax error.
    EXPECT_FALSE(d.parse("null"));
    // Reuses the error filled by the first call, which shows that a successful parse sets its
    // number back to 0.
    ASSERT_TRUE(d.parse("{}", &error));
    EXPECT_EQ(error.number, 0);
}

// A page nested hundreds of thousands of levels deep is refused, not a stack overflow.
TEST(JsonDocument, DeepNestingIsRefused)
{
    // Arrays and objects are tried separately, since nesting can grow through either.
    for (const char* open : { "[", "{\"a\":" }) {
        std::string text;
        const int levels = 300000;
        for (int i = 0; i < levels; ++i) {
            text += open;
        }
        text += "1";
        for (int i = 0; i < levels; ++i) {
            // Picks the closer that fits the opener, so the text is well formed and its depth is
            // the one reason to refuse it.
            text += open[0] == '[' ? "]" : "}";
        }
        JsonDocument d;
        EXPECT_FALSE(d.parse(text));
        EXPECT_EQ(d.type_of(""), 0);
    }
    // Nesting up to the limit still reads.
    std::string text(JsonDocument::kMaxDepth, '[');
    // Exactly kMaxDepth pairs of brackets are accepted; the extra pair around them below makes
    // kMaxDepth + 1 and is refused.
    text += std::string(JsonDocument::kMaxDepth, ']');
    JsonDocument d;
    EXPECT_TRUE(d.parse(text));
    EXPECT_FALSE(d.parse("[" + text + "]"));
}

// Every write keeps the document within the nesting that a parse accepts: a write that would
// nest deeper is refused and changes nothing, so whatever the document holds can be written
// out and read back.
TEST(JsonDocument, WritesKeepTheNestingLimit)
{
    // arrays(3) gives [[[]]], a value of three levels with nothing inside.
    const auto arrays = [](int levels) { return std::string(levels, '[') + std::string(levels, ']'); };
    // The innermost of `base` + 1 nested objects, named by `base` steps: x.x.x...
    constexpr int base = 500;
    std::string page, path;
    for (int i = 0; i < base; ++i) {
        page += "{\"x\":";
        // The first step has no dot before it; the path ends up with 500 steps and names the {} at
        // level 501.
        path += i == 0 ? "x" : ".x";
    }
    page += "{}" + std::string(base, '}');
    struct Case {
        const char* name;
        std::function<bool(JsonDocument&, const std::string& value)> write;
        int room; // levels the written value may have
    };
    // The rooms all lead to 512 levels. Replacing the innermost object leaves 500 levels around
    // the value: 500 + 12. An element goes inside a container at that place: 501 + 11. Appending
    // to a new member "a" adds an array below the innermost object: 502 + 10.
    const std::vector<Case> cases = {
        { "set_json", [&](JsonDocument& d, const std::string& v) { return d.set_json(path, v); }, 12 },
        { "merge", [&](JsonDocument& d, const std::string& v) { return d.set_text(path, v, true); }, 12 },
        { "raw append", [&](JsonDocument& d, const std::string& v) { return d.append(v, path, true); }, 11 },
        { "raw element",
            [&](JsonDocument& d, const std::string& v) { return d.set_element(0, path, v, true); }, 11 },
        { "raw append below",
            [&](JsonDocument& d, const std::string& v) { return d.append(v, path + ".a", true); }, 10 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        JsonDocument d;
        ASSERT_TRUE(d.parse(page));
        // The value that is one level too deep goes first, so the write that fits is then made on
        // a document a refusal has already passed through.
        EXPECT_FALSE(c.write(d, arrays(c.room + 1)));
        // Comparing inside EXPECT_TRUE keeps the page of about 3000 characters out of the failure
        // message.
        EXPECT_TRUE(d.to_json() == page); // unchanged
        EXPECT_TRUE(c.write(d, arrays(c.room)));
        JsonDocument back;
        EXPECT_TRUE(back.parse(d.to_json()));
    }

    // One level at a time at the deepest member: the writes stop at the limit.
    JsonDocument d;
    std::string deepest = "x";
    int written = 0;
    // The bound on the count ends the loop even if no write is ever refused.
    while (written < 2 * JsonDocument::kMaxDepth && d.set_json(deepest, "{}")) {
        deepest += ".x";
        ++written;
    }
    // The outer object is level 1 and each write adds one level, so n writes give n + 1 levels and
    // the limit is reached after kMaxDepth - 1.
    EXPECT_EQ(written, JsonDocument::kMaxDepth - 1);
    JsonDocument back;
    EXPECT_TRUE(back.parse(d.to_json()));
}

// Reading the elements of "data.data" as a stream gives what the parsed page gives for the
// same reads, whatever shape the page has: repeated names (the last counts), other kinds of
// values on the way, elements of every kind, names spelled with escapes, broken pages.
TEST(JsonDocument, StreamedElementsReadAsTheParsedPage)
{
    // The spaces around the title make any trimming by one of the two readers show up as a
    // difference.
    const std::string clip = R"({"title":" t ","video_info":{"hd":{"url":"u","intsize":8190000}}})";
    const std::vector<std::string> pages = {
        R"({"data":{"data":[)" + clip + "," + clip + R"(]}})",
        // NOLINTNEXTLINE(bugprone-suspicious-missing-comma): one page written in two lines
        R"({"code":0,"data":{"next":"c","data":[1,null,"s",[2,3],{"title":{"a":1}},{"title":[1,[2]]},)"
        R"({"title":12.5,"video_info":{"hd":{"url":7,"intsize":"8190001"}}},{"data":{"data":[9]}}]}})",
        R"({"data":{"data":[)" + clip + R"(]},"data":{"data":[{"title":"second"}]}})",
        R"({"data":{"data":[)" + clip + R"(]},"data":5})",
        R"({"data":{"data":[)" + clip + R"(],"data":{"0":{"title":"x"}}}})",
        R"({"d\u0061ta":{"data":[{"title":"escaped"}]}})", R"({"data":[{"data":[1]}]})",
        R"({"data":{"data":"text"}})", R"([{"data":{"data":[1]}}])", "null",
        R"({"data":{"data":[)" + clip + R"(]}} trailing)", R"({"data":{"data":[)" + clip + R"(,]}})",
        R"({"data":{"data":[)" + std::string(600, '[') + std::string(600, ']') + R"(]}})",
        R"({"data":{"data":[{"title":"中文\\路径😀"}]},"x":[)" + clip + "]}",
        R"({"data":{"data":[{"title":"乗嘰亅","video_info":{"hd":{"url":"乗\"}}}]}})", // trail bytes 5C, 7C
    };
    // Local text that is no valid GBK: a lead byte before a quote, a backslash or a control
    // character is a character of its own, and what follows it counts as itself.
    std::vector<std::string> local_pages;
    for (const std::string& p : pages) {
        local_pages.push_back(gbk(p));
    }
    // These are raw bytes and skip the gbk() conversion, which the other pages need because they
    // are written in UTF-8.
    for (const char* raw : { "{\"data\":{\"data\":[{\"title\":\"\x81\"}]}}",
             "{\"data\":{\"data\":[{\"title\":\"a\x81\\\"b\"}]}}",
             "{\"data\":{\"data\":[{\"title\":\"\xFF\x80\xA1\"}]}}",
             "{\"data\":{\"data\":[{\"title\":\"\x81\n\"}]}}",
             "{\"data\":{\"data\":[{\"title\":\"\xFE\"}]}}\x81" }) {
        local_pages.push_back(raw);
    }
    // The same reads serve both sides: the prefix is "data.data[k]." in the parsed page and empty
    // in a streamed element. The type of video_info tells a missing member from one of another
    // kind where the three texts would agree.
    const auto read = [](const JsonDocument& d, const std::string& at) {
        return d.get_text(at + "title") + "|" + d.get_text(at + "video_info.hd.url") + "|"
            + d.get_text(at + "video_info.hd.intsize") + "|" + std::to_string(d.type_of(at + "video_info"));
    };
    for (const std::string& page : local_pages) {
        // The trace is cut to 200 bytes because one page holds 1200 brackets.
        SCOPED_TRACE(gbk_to_utf8(page.substr(0, 200)));
        JsonDocument parsed;
        const bool parse_ok = parsed.parse(page);
        std::vector<std::string> expected;
        for (int k = 0; k < parsed.count("data.data"); ++k) {
            expected.push_back(read(parsed, "data.data[" + std::to_string(k) + "]."));
        }
        std::vector<std::string> streamed;
        // The first callback receives an element as a document of its own. The second discards the
        // rows taken so far, which is needed when a later "data" replaces one already streamed:
        // the page that names it twice must end with the row for "second" alone.
        const bool stream_ok = JsonDocument::read_elements(
            page, "data", "data", [&](const JsonDocument& e) { streamed.push_back(read(e, "")); },
            [&] { streamed.clear(); });
        EXPECT_EQ(stream_ok, parse_ok);
        // Elements may have been handed over before the fault in a page is reached, as with text
        // after the closing brace. The parsed side has no rows for such a page, so these are
        // dropped.
        if (!stream_ok) {
            streamed.clear();
        }
        EXPECT_EQ(streamed, expected);
    }
}

// A lone surrogate escape spoils one character, not the whole page.
TEST(JsonDocument, LoneSurrogateBecomesQuestionMark)
{
    JsonDocument d;
    ASSERT_TRUE(d.parse(R"({"data":{"data":[{"title":"a\ud800b"},{"title":"\udfff"}]}})"));
    EXPECT_EQ(d.count("data.data"), 2);
    EXPECT_EQ(d.get_text("data.data[0].title"), "a?b");
    EXPECT_EQ(d.get_text("data.data[1].title"), "?");
}

// GBK characters whose trail byte is "\" (乗, 嘰) or "|" (亅) come through untouched; an emoji,
// which GBK cannot hold, reads as "?".
TEST(JsonDocument, GbkTrailBytesAndEmoji)
{
    const std::string title = gbk("乗嘰亅");
    // Pins the bytes first, since the rest proves nothing unless the text really contains 5C and
    // 7C as trail bytes.
    ASSERT_EQ(title, std::string("\x81\x5C\x87\x5C\x81\x7C"));
    JsonDocument d;
    // A scan byte by byte would take the 5C inside the first character for the start of an escape.
    // The pair of backslashes further on is a real escape and reads as one.
    ASSERT_TRUE(d.parse(gbk(R"({"t":"乗嘰亅\\猫😀"})")));
    EXPECT_EQ(d.get_text("t"), title + "\\" + gbk("猫") + "?");
    ASSERT_TRUE(d.set_text("w", title));
    EXPECT_EQ(d.get_text("w"), title);
    // In the quoted form the trail bytes 5C are not doubled either.
    EXPECT_EQ(d.get_text("w", true), "\"" + title + "\"");
}

// The way a string came in decides how it is written out: from set_text its backslash stays
// single, from parse it is doubled. C:\\t in the source is the four characters C, colon, backslash
// and t.
TEST(JsonDocument, BackslashWrittenBySetTextReadsBackAndStaysSingle)
{
    JsonDocument d;
    ASSERT_TRUE(d.set_text("path", "C:\\t"));
    EXPECT_EQ(d.get_text("path"), "C:\\t");
    EXPECT_EQ(d.to_json(), "{\"path\":\"C:\\t\"}");
    // Parsed strings are escaped normally.
    ASSERT_TRUE(d.parse(R"({"path":"C:\\t"})"));
    EXPECT_EQ(d.to_json(), R"({"path":"C:\\t"})");
}

// A copy refers to the same content, so a write through b is seen through a. A parse gives b new
// content and leaves a with the old one, which is why y reads as empty there.
TEST(JsonDocument, CopiesShareUntilParse)
{
    JsonDocument a;
    JsonDocument b = a;
    ASSERT_TRUE(b.set_text("x", "1"));
    EXPECT_EQ(a.get_text("x"), "1");
    ASSERT_TRUE(b.parse("{\"y\":2}"));
    EXPECT_EQ(a.get_text("x"), "1");
    EXPECT_EQ(a.get_text("y"), "");
    EXPECT_EQ(b.get_text("y"), "2");
}

TEST(JsonDocument, ObjectsOfMembers)
{
    JsonDocument d;
    ASSERT_TRUE(d.parse(R"({"a":{"b":[1,{"c":"x"}]}})"));
    JsonDocument a = d.get_object("a");
    EXPECT_EQ(a.to_json(), R"({"b":[1,{"c":"x"}]})");
    // Elements count from 0, so 1 is the object after the number.
    JsonDocument e = d.element_object(1, "a.b");
    EXPECT_EQ(e.get_text("c"), "x");
    // A missing member yields a usable document without content, not an error.
    EXPECT_EQ(d.get_object("missing").type_of(""), 0);
    EXPECT_EQ(d.get_object("missing").to_json(), "null");
    // A change to the member's object leaves the document alone.
    ASSERT_TRUE(a.set_text("b", "changed"));
    EXPECT_EQ(d.get_text("a.b", true), R"([1,{"c":"x"}])");
}

// The pairs sit on both sides of the points where the notation changes: 1e20 is written in full
// and 1e21 with an exponent, 0.000001 in full and 1e-7 with an exponent. Negative zero loses its
// sign, and the largest and smallest doubles keep just the digits needed to read back the same
// value.
TEST(JsonDocument, NumberTextAsTheScriptWritesIt)
{
    const std::pair<double, const char*> cases[] = {
        { 100.0, "100" },
        { 1e21, "1e+21" },
        { 1e20, "100000000000000000000" },
        { 1e-7, "1e-7" },
        { 0.000001, "0.000001" },
        { -0.0, "0" },
        { 0.1, "0.1" },
        { -2.5e-8, "-2.5e-8" },
        { 123.456, "123.456" },
        { 1.7976931348623157e308, "1.7976931348623157e+308" },
        { 5e-324, "5e-324" },
        { INFINITY, "Infinity" },
        { -INFINITY, "-Infinity" },
        { 8190000, "8190000" },
    };
    for (const auto& [value, text] : cases) {
        EXPECT_EQ(script_number_text(value), text) << value;
    }
}

} // namespace
} // namespace xq
