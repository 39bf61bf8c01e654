#pragma once
// RegexObject: one regular expression run over one subject text.
//
// The pattern language is the ECMAScript one (lazy quantifiers, \w classes, capture groups,
// \uXXXX escapes), run by QRegularExpression. Texts crossing the interface are local (GBK)
// text; matches and groups are numbered from 1 and positions are byte offsets into the
// subject. An object is used on one thread; copies share the expression and the match list.

#include <memory>
#include <string>
#include <string_view>

namespace xq {

class RegexObject {
public:
    // Compiles `pattern` and runs it over `subject`, replacing the previous expression, match
    // list and subject. True when the expression compiled and ran (also with no match); false
    // when the pattern is invalid or the engine gave up (a match beyond its limits), which
    // leaves the match list empty. With `quote_placeholder` every "#引号" of the pattern stands
    // for a double quote.
    bool execute(std::string_view pattern, std::string_view subject, bool case_sensitive = false,
        bool multiline = true, bool global = true, bool quote_placeholder = false);

    // The pattern in force, or empty before the first execute.
    std::string pattern() const;
    // The subject with the matches replaced (every match with `global`, else the first).
    // The replacement may use $1..$99, $&, $`, $' and $$.
    std::string replace(std::string_view replacement) const;

    int match_count() const;
    // Text of match `index` (from 1), empty when out of range. `position` receives the match's
    // byte offset in the subject (from 0), or -1 when there is no such match.
    std::string match_text(int index, long long* position = nullptr) const;
    // Text of capture group `group` (from 1) of match `index`; empty for a group that took part
    // in no match. `position` receives its byte offset, or -1.
    std::string submatch_text(int index, int group, long long* position = nullptr) const;
    // Number of capture groups of the first match (0 without matches).
    int submatch_count() const;

    struct State;

private:
    std::string captured(int index, int group, long long* position) const;

    std::shared_ptr<const State> m_state; // replaced whole by every execute
};

} // namespace xq
