/*
 * Checks RegexObject, which runs a pattern over a text in execute and then answers questions about
 * matches, groups and replacements from the stored result. The readers therefore depend on the
 * latest execute on that object, and before one they return empty values. Matches and groups are
 * numbered from 1. Pattern and text are local GBK text, and positions are byte offsets into it,
 * although matching goes by characters. Most tests run small tables of pattern, text and expected
 * matches.
 */
#include "script/regex_object.h"

#include "base/encoding.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace xq {
namespace {

// Group 1 is the charset name. The optional [^\w] takes a quote before the name, and .+? needs at
// least one character, which in <meta charset="gb2312"> is the space.
const std::string kCharsetPattern = "<meta.+?charset=[^\\w]?([-\\w]+)";

TEST(RegexObject, EmptyBeforeFirstExecute)
{
    RegexObject re;
    EXPECT_EQ(re.pattern(), "");
    EXPECT_EQ(re.match_count(), 0);
    EXPECT_EQ(re.submatch_count(), 0);
    // Starts at a value that is no valid answer here, so the -1 shows that the position is written
    // even when there is no match.
    long long pos = 7;
    EXPECT_EQ(re.match_text(1, &pos), "");
    EXPECT_EQ(pos, -1);
    EXPECT_EQ(re.replace("x"), "");
}

// The result of execute says that the pattern could be run, not that it found something;
// match_count tells that.
TEST(RegexObject, NoMatchStillSucceeds)
{
    RegexObject re;
    ASSERT_TRUE(re.execute(kCharsetPattern, "<html><body>plain</body></html>"));
    EXPECT_EQ(re.match_count(), 0);
    EXPECT_EQ(re.submatch_text(1, 1), "");
    EXPECT_EQ(re.pattern(), kCharsetPattern);
}

TEST(RegexObject, InvalidPatternFailsAndClearsMatches)
{
    RegexObject re;
    // Leaves three matches behind, so the checks after the failing pattern show that old results
    // are dropped.
    ASSERT_TRUE(re.execute("a", "aaa"));
    ASSERT_EQ(re.match_count(), 3);
    EXPECT_FALSE(re.execute("(unclosed", "(unclosed"));
    EXPECT_EQ(re.match_count(), 0);
    EXPECT_EQ(re.match_text(1), "");
    // The failing pattern is still the one reported, though it produced no result.
    EXPECT_EQ(re.pattern(), "(unclosed");
}

TEST(RegexObject, CharsetSearchIgnoresCaseAndKeepsSubjectCase)
{
    RegexObject re;
    ASSERT_TRUE(re.execute(
        kCharsetPattern, "<HEAD><META http-equiv=\"Content-Type\" CONTENT=\"text/html; CHARSET=UTF-8\">"));
    ASSERT_EQ(re.match_count(), 1);
    EXPECT_EQ(re.submatch_count(), 1);
    EXPECT_EQ(re.submatch_text(1, 1), "UTF-8");
    // Numbers out of range give empty text: a group past the last, a match past the last, and
    // group 0, which does not stand for the whole match here.
    EXPECT_EQ(re.submatch_text(1, 2), "");
    EXPECT_EQ(re.submatch_text(2, 1), "");
    EXPECT_EQ(re.submatch_text(1, 0), "");

    // The third argument makes case count: the lower-case tag is found, and the META of the next
    // call is not.
    ASSERT_TRUE(re.execute(kCharsetPattern, "<meta charset=\"gb2312\">", true));
    EXPECT_EQ(re.submatch_text(1, 1), "gb2312");
    ASSERT_TRUE(re.execute(kCharsetPattern, "<META charset=gb2312>", true));
    EXPECT_EQ(re.match_count(), 0);
}

TEST(RegexObject, FlagsAndReplace)
{
    struct Case {
        const char* pattern;
        const char* subject;
        bool case_sensitive, multiline, global;
        int count;
        const char* replacement;
        const char* replaced;
    };
    // Some rows turn on fine points. x* on "ab" matches empty at 0, 1 and 2, giving -a-b-. (?:)|b
    // on "b" prefers the empty branch at 0 and again at the end, so the b stays. In the row for
    // "abc", $` is a, $& is b, $' is c and $$ is a dollar sign, while $9 stays as written because
    // there is no such group.
    const Case cases[] = {
        { "a", "banana", false, true, true, 3, "o", "bonono" },
        { "a", "banana", false, true, false, 1, "o", "bonana" },
        { "A", "banana", true, true, true, 0, "o", "banana" },
        { "^\\w", "ab\ncd", false, true, true, 2, "X", "Xb\nXd" },
        { "^\\w", "ab\ncd", false, false, true, 1, "X", "Xb\ncd" },
        { "(\\w+)@(\\w+)", "me@host you@there", false, true, true, 2, "$2.$1", "host.me there.you" },
        { "b", "abc", false, true, true, 1, "[$`|$&|$'|$$|$9]", "a[a|b|c|$|$9]c" },
        { "x*", "ab", false, true, true, 3, "-", "-a-b-" },
        { "(?:)|b", "b", false, true, true, 2, "-", "-b-" },
        { "\\u00e9+", "caf\xC3\xA9\xC3\xA9!", false, true, true, 1, "e", "cafe!" },
        { "a.+?c", "abcabc", false, true, true, 2, "<$&>", "<abc><abc>" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pattern);
        RegexObject re;
        const std::string subject = utf8_to_gbk(c.subject);
        ASSERT_TRUE(re.execute(c.pattern, subject, c.case_sensitive, c.multiline, c.global));
        EXPECT_EQ(re.match_count(), c.count);
        EXPECT_EQ(gbk_to_utf8(re.replace(c.replacement)), c.replaced);
    }
}

// With the last argument true, the placeholder is turned into a double quote before the pattern is
// used, inside the character class as well, and pattern() returns the text after that change.
TEST(RegexObject, QuotePlaceholderStandsForDoubleQuote)
{
    RegexObject re;
    const std::string pattern = gbk("title=#引号([^#引号]*)#引号");
    ASSERT_TRUE(re.execute(pattern, "<a title=\"hello\">", false, true, true, true));
    EXPECT_EQ(re.pattern(), "title=\"([^\"]*)\"");
    EXPECT_EQ(re.submatch_text(1, 1), "hello");

    // Without that argument the placeholder is ordinary text, which the subject does not contain.
    ASSERT_TRUE(re.execute(pattern, "<a title=\"hello\">"));
    EXPECT_EQ(re.match_count(), 0);
}

TEST(RegexObject, PositionsAreByteOffsetsOfTheLocalText)
{
    RegexObject re;
    // Two Chinese characters (four bytes) before the first "a"; the engine sees two characters.
    const std::string subject = gbk("中文aa中a");
    ASSERT_TRUE(re.execute("(a)", subject));
    ASSERT_EQ(re.match_count(), 3);
    long long pos = 0;
    EXPECT_EQ(re.match_text(1, &pos), "a");
    EXPECT_EQ(pos, 4);
    EXPECT_EQ(re.match_text(2, &pos), "a");
    EXPECT_EQ(pos, 5);
    // The position of a group counts from the start of the text, not from the start of its match.
    EXPECT_EQ(re.submatch_text(3, 1, &pos), "a");
    EXPECT_EQ(pos, 8);
    EXPECT_EQ(re.match_text(4, &pos), "");
    EXPECT_EQ(pos, -1);

    ASSERT_TRUE(re.execute(gbk("(中)|(x)"), subject));
    ASSERT_EQ(re.match_count(), 2);
    EXPECT_EQ(re.submatch_text(2, 1, &pos), gbk("中"));
    EXPECT_EQ(pos, 6);
    // Group 2 took no part in this match, so its text is empty and its position -1. submatch_count
    // still gives 2, as it counts the groups of the pattern.
    EXPECT_EQ(re.submatch_text(2, 2, &pos), "");
    EXPECT_EQ(pos, -1);
    EXPECT_EQ(re.submatch_count(), 2);
    EXPECT_EQ(gbk_to_utf8(re.replace("[$1]")), "[中]文aa[中]a");
}

// Running execute again on one object gives it a new result and leaves the copy with the earlier
// one, pattern included.
TEST(RegexObject, CopiesShareTheResultOfTheirExecute)
{
    RegexObject re;
    ASSERT_TRUE(re.execute("b+", "abbc"));
    RegexObject copy = re;
    ASSERT_TRUE(re.execute("c", "abbc"));
    EXPECT_EQ(copy.match_text(1), "bb");
    EXPECT_EQ(copy.pattern(), "b+");
    EXPECT_EQ(re.match_text(1), "c");
}

TEST(RegexObject, RunawayBacktrackingFailsInsteadOfHanging)
{
    RegexObject re;
    // The run of a's can be split among the three branches in a vast number of ways, and the final
    // "!" makes all of them fail. The engine has to give up, which is reported as false with no
    // matches.
    const std::string subject = std::string(5000, 'a') + "!";
    EXPECT_FALSE(re.execute("^(a|aa|a+)+$", subject));
    EXPECT_EQ(re.match_count(), 0);
}

// Local text ends its lines with CR LF: with multiline, ^ and $ take CR, LF and CR LF as line
// ends, and . matches neither CR nor LF; without it, $ is the very end only.
TEST(RegexObject, LineEndsOfLocalText)
{
    struct Case {
        const char* pattern;
        std::string subject;
        bool multiline;
        std::vector<std::string> matches;
    };
    // The rows without multiline show that $ does not match before a final line end, so "a\n" has
    // no match for a$. The last two rows check that a dollar sign in a class or after a backslash
    // stays a plain character.
    const std::vector<Case> cases = {
        { "^(.+)$", "a\r\nb\r\n", true, { "a", "b" } },
        { "^(.+)$", "a\rb\nc", true, { "a", "b", "c" } },
        { "^.+$", "one\r\n", false, {} },
        { "a$", "a\n", false, {} },
        { "a$", "a\r\n", false, {} },
        { "a$", "xa", false, { "a" } },
        { "^b", "a\r\nb", false, {} },
        { "^b", "a\r\nb", true, { "b" } },
        { "a.b", "a\rb", true, {} },
        { "^\n", "a\r\nb", true, { "\n" } }, // as in the script, ^ also follows the CR
        { "[$]", "x$", false, { "$" } },
        { "\\$", "x$", false, { "$" } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.pattern) + (c.multiline ? " multiline" : ""));
        RegexObject re;
        ASSERT_TRUE(re.execute(c.pattern, c.subject, false, c.multiline));
        std::vector<std::string> found;
        // Match numbers run from 1 up to and including match_count().
        for (int i = 1; i <= re.match_count(); ++i) {
            found.push_back(re.match_text(i));
        }
        EXPECT_EQ(found, c.matches);
    }
    RegexObject re;
    // Uses the default flags, under which both lines match. The replacement covers the text of the
    // lines alone, so the CR LF pairs come through unchanged.
    ASSERT_TRUE(re.execute("^(.+)$", "a\r\nb\r\n"));
    EXPECT_EQ(re.submatch_text(2, 1), "b");
    EXPECT_EQ(re.replace("[$1]"), "[a]\r\n[b]\r\n");
}

// Line terminators are LF, CR, U+2028 and U+2029, each one alone: with multiline, ^ matches
// after every one of them and $ before every one, so both match between the CR and the LF of
// a line break, as in the script engine. Positions are those of every match of a global search.
TEST(RegexObject, EveryLineTerminatorEndsALine)
{
    struct Case {
        const char* pattern;
        std::string subject;
        std::vector<long long> positions;
    };
    // In "a\r\nb" the CR is at 1, the LF at 2, b at 3 and the end at 4. So ^ matches at 0, after
    // the CR at 2 and after the LF at 3; $ matches before the CR at 1, before the LF at 2 and at
    // 4.
    const std::vector<Case> cases = {
        { "^", "a\r\nb", { 0, 2, 3 } },
        { "$", "a\r\nb", { 1, 2, 4 } },
        { "^$", "\r\n\r\n", { 0, 1, 2, 3, 4 } },
        { "^.", "a\r\nb\rc\nd", { 0, 3, 5, 7 } },
        { ".$", "a\r\nb\rc\nd", { 0, 3, 5, 7 } },
        { "^", "\n", { 0, 1 } },
        { "$", "\r", { 0, 1 } },
        { "^\\n", "a\r\nb", { 2 } },
        { "x.y", "x\ry x\ny", {} },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pattern);
        RegexObject re;
        ASSERT_TRUE(re.execute(c.pattern, c.subject));
        std::vector<long long> positions;
        for (int i = 1; i <= re.match_count(); ++i) {
            // Reset for each match, so a position that was not written would show as -1 and not as
            // the one before it.
            long long pos = -1;
            re.match_text(i, &pos);
            positions.push_back(pos);
        }
        EXPECT_EQ(positions, c.positions);
    }
}

// Script syntax that PCRE reads otherwise: [^] is any character, [] none, and a reference to
// a group that took no part matches the empty text.
TEST(RegexObject, ScriptOnlySyntax)
{
    struct Case {
        const char* pattern;
        std::string subject;
        std::vector<std::string> matches;
    };
    // In "bc aac" the b branch leaves group 1 unset, so \1 adds nothing and "bc" matches; the a
    // branch sets it, and "aac" needs the second a. a[^]b takes exactly one character between the
    // letters, so it finds "a\nb" but not the text with CR LF. []a] is an empty class followed by
    // "a]", hence no match.
    const std::vector<Case> cases = {
        { "a[^]b", "a\nb a\r\nb", { "a\nb" } }, { "<b>[^]*?</b>", "<b>x\r\ny</b>", { "<b>x\r\ny</b>" } },
        { "a[]", "a", {} }, { "[]a]", "a]", {} }, { "(a)?b\\1", "b", { "b" } },
        { "(?:(a)|b)\\1c", "bc aac", { "bc", "aac" } }, { "(a)\\1", "aa", { "aa" } },
        { "\\1(a)", "a", { "a" } }, { "[\\1]", "\x01", { "\x01" } },
        { "\\[\\^]", "[^]", { "[^]" } }, // an escaped bracket opens no class
        { "\\[^]", "[^]", {} }, // ^ is the anchor here
        { "(#)\\1x", "##x", { "##x" } }, { "\\1", "\x01", { "\x01" } }, // no group 1: an octal escape
        { "\\8", "8", { "8" } }, { "[[:alpha:]]", "a]", { "a]" } }, // no POSIX class: "[" is a member
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pattern);
        RegexObject re;
        ASSERT_TRUE(re.execute(c.pattern, c.subject, true));
        std::vector<std::string> found;
        for (int i = 1; i <= re.match_count(); ++i) {
            found.push_back(re.match_text(i));
        }
        EXPECT_EQ(found, c.matches);
        // pattern() must return the text as the caller gave it, whatever form the engine is
        // handed.
        EXPECT_EQ(re.pattern(), c.pattern);
    }
}

// Separates two results that are easy to confuse: a search without a match gives back the whole
// subject, while a failed execute gives an empty string and does not fall back on the earlier
// subject.
TEST(RegexObject, ReplaceAfterAFailedExecuteIsEmpty)
{
    RegexObject re;
    ASSERT_TRUE(re.execute("b", "abc"));
    EXPECT_EQ(re.replace("x"), "axc");
    ASSERT_TRUE(re.execute("z", "abc"));
    EXPECT_EQ(re.replace("x"), "abc");
    EXPECT_FALSE(re.execute("(unclosed", "abc"));
    EXPECT_EQ(re.replace("x"), "");
}

} // namespace
} // namespace xq
