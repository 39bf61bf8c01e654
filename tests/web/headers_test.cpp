/*
 * Checks the header-text helpers against tables of literal input and expected output: normalizing
 * the names of a block, picking out one value, splitting a line, and collecting and merging
 * cookies. One loop walks each table and prints the input of a failing row, so a new case is just
 * one more row. The tests share no state and can run in any order. Chinese text passes through
 * gbk() first, because the helpers work on GBK bytes.
 */
#include "web/headers.h"

#include "base/encoding.h"

#include <gtest/gtest.h>

namespace xq {
namespace {

TEST(Headers, NormalizeHeadersBlock)
{
    struct Case {
        std::string in, out;
    };
    // Lines without a colon vanish, and so does the final line break. A letter at the start of the
    // name or after a hyphen is raised while the others keep their case, so "content-TYPE" gives
    // "Content-TYPE". The value stays as it is, even "(x-y)".
    const Case cases[] = {
        { "", "" },
        { "x-requested-with: yes", "X-Requested-With: yes" },
        { "content-TYPE:text", "Content-TYPE:text" },
        { "no colon here\r\nanother", "" },
        { "accept: a\r\n", "Accept: a" },
        { "a: 1\r\njunk\r\n\r\nb-c: x:y\r\n", "A: 1\r\nB-C: x:y" },
        { "-x--y: v", "-X--Y: v" },
        { "user-agent: Mozilla/5.0 (x-y)", "User-Agent: Mozilla/5.0 (x-y)" },
        { "1abc: v", "1abc: v" },
        { gbk("x-名称: 值"), gbk("X-名称: 值") },
    };
    for (const Case& c : cases) {
        EXPECT_EQ(normalize_headers_block(c.in), c.out) << c.in;
    }
}

TEST(Headers, HeaderValue)
{
    struct Case {
        std::string block, name, value;
    };
    // The name counts only at the start of a line, in its exact case and with a space after the
    // colon; the first such line wins. Within that line the value starts after the last
    // "Connection: ", so "a Connection: b" gives "b".
    const Case cases[] = {
        { "Connection: keep-alive", "Connection", "keep-alive" },
        { "Connection:keep-alive", "Connection", "" },
        { "A: 1\r\nConnection: close\r\nConnection: keep-alive", "Connection", "close" },
        { "connection: keep-alive", "Connection", "" },
        { "X: Connection: no\r\nConnection: a Connection: b", "Connection", "b" },
        { "Accept: */*", "Connection", "" },
        { "", "Connection", "" },
        { "Connection: keep-alive ", "Connection", "keep-alive " },
    };
    for (const Case& c : cases) {
        EXPECT_EQ(header_value(c.block, c.name), c.value) << c.block;
    }
}

TEST(Headers, SplitHeaderLine)
{
    struct Case {
        std::string line, name, value;
    };
    // The first colon splits the line, so "a: b" survives as a value. The bytes E3 80 80 are
    // U+3000, the wide space, which is trimmed like an ordinary one.
    const Case cases[] = {
        { "Content-Type:application/json;charset=UTF-8", "Content-Type", "application/json;charset=UTF-8" },
        { "  Name  :  a: b  ", "Name", "a: b" },
        { "no colon", "", "" },
        { ":", "", "" },
        { "", "", "" },
        { gbk("\xE3\x80\x80X: v\xE3\x80\x80"), "X", "v" },
    };
    for (const Case& c : cases) {
        auto [name, value] = split_header_line(c.line);
        EXPECT_EQ(name, c.name) << c.line;
        EXPECT_EQ(value, c.value) << c.line;
    }
}

TEST(Headers, CollectSetCookies)
{
    struct Case {
        std::string block, cookies;
    };
    // Each cookie ends at its first semicolon. Repeated names are all kept here; merge_cookies is
    // what reduces them to one.
    const Case cases[] = {
        { "", "" },
        { "HTTP/1.1 200 OK\r\nSet-Cookie: sid=1; Path=/\r\nSet-Cookie: lang=zh\r\nset-cookie: x=1\r\n\r\n",
            "sid=1; lang=zh" },
        { "Set-Cookie: a=1; path=/\r\nSet-Cookie: b=2", "a=1; b=2" },
        { "Set-Cookie: a=1\r\nSet-Cookie: a=2; HttpOnly", "a=1; a=2" },
        { "Set-Cookie:a=1", "" },
        { "X-Set-Cookie: a=1\r\nSet-Cookie : b=2", "" },
        { "Set-Cookie: a=Set-Cookie:b", "a=b" },
        { "Set-Cookie: v=p;q", "v=p" },
    };
    for (const Case& c : cases) {
        EXPECT_EQ(collect_set_cookies(c.block), c.cookies) << c.block;
    }
}

TEST(Headers, MergeCookies)
{
    struct Case {
        std::string older, newer, merged;
    };
    // Newer cookies come first, then the older ones whose trimmed name is not among them. The
    // value "deleted" removes the name from both sides.
    const Case cases[] = {
        { "a=0; c=3", "a=1; b=2", "a=1; b=2; c=3" },
        { "a=0; c=3", "c=deleted", "a=0" },
        { "a=1;", "a=1; a=1", "a=1" },
        { "", "", "" },
        { "a=1", "", "a=1" },
        { "", "b=2", "b=2" },
        { "  a=1; b=2;  ", "b=3; ", "b=3; a=1" },
        { "a=1; a=2", "c=3", "c=3; a=1" },
        { "flag; a=1", "flag=x", "flag=x; a=1" },
        { " x = 1; y=2", "x=3", "x=3; y=2" },
        { "a=1", "a=deleted; b=deleted", "" },
    };
    for (const Case& c : cases) {
        EXPECT_EQ(merge_cookies(c.older, c.newer), c.merged) << c.older << " | " << c.newer;
    }
}

TEST(Headers, FindNocaseStaysOnCharacterBoundaries)
{
    // GBK 0xB2 0x63 ("瞔"-like pair) ends in the ASCII byte 'c': it must not match "c".
    const std::string text = std::string("\xB2\x63", 2) + "Cookie:";
    // The pair fills offsets 0 and 1, so the match is at 2, where "Cookie:" begins.
    EXPECT_EQ(find_nocase(text, "cookie:"), 2u);
    EXPECT_EQ(find_nocase(std::string("\xB2\x63", 2), "c"), std::string::npos);
    EXPECT_TRUE(contains_nocase("x: 1\r\nCOOKIE: a", "Cookie:"));
    EXPECT_FALSE(contains_nocase("", "Cookie:"));
}

} // namespace
} // namespace xq
