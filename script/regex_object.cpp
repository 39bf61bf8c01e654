#include "script/regex_object.h"

#include "base/encoding.h"
#include "base/text_util.h"

#include <QRegularExpression>
#include <QRegularExpressionMatch>
#include <QString>

#include <algorithm>
#include <vector>

namespace xq {

struct RegexObject::State {
    std::string pattern; // local text, as set on the expression
    QRegularExpression regex;
    bool global = true;
    std::string subject; // local text
    QString subject16;
    std::vector<QRegularExpressionMatch> matches;
    bool ran = false; // the expression compiled and ran to its end
};

namespace {

// GBK and Latin-1 agree on ASCII: such text needs no converter.
bool is_ascii(std::string_view s)
{
    return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

QString local_to_q(std::string_view local)
{
    return is_ascii(local) ? QString::fromLatin1(local.data(), static_cast<qsizetype>(local.size()))
                           : to_qstring(local);
}

std::string q_to_local(QStringView text)
{
    if (std::all_of(text.begin(), text.end(), [](QChar c) { return c.unicode() < 0x80; })) {
        const QByteArray latin = text.toLatin1();
        return std::string(latin.constData(), static_cast<size_t>(latin.size()));
    }
    return from_qstring(text.toString());
}

bool is_hex(QChar c)
{
    const char16_t u = c.unicode();
    return (u >= '0' && u <= '9') || (u >= 'a' && u <= 'f') || (u >= 'A' && u <= 'F');
}

bool is_digit(QChar c)
{
    return c.unicode() >= '0' && c.unicode() <= '9';
}

// Number of capturing groups of a pattern: "(" outside classes, not escaped, not followed by
// "?" unless it opens a named group "(?<name>".
int capturing_groups(const QString& pattern)
{
    int groups = 0;
    bool in_class = false;
    for (qsizetype i = 0; i < pattern.size(); ++i) {
        const QChar c = pattern[i];
        if (c == u'\\') {
            ++i;
        } else if (in_class) {
            in_class = c != u']';
        } else if (c == u'[') {
            in_class = true;
            // "[]" and "[^]" are complete classes of the script syntax.
            if (i + 1 < pattern.size() && pattern[i + 1] == u']') {
                in_class = false;
                ++i;
            } else if (i + 2 < pattern.size() && pattern[i + 1] == u'^' && pattern[i + 2] == u']') {
                in_class = false;
                i += 2;
            }
        } else if (c == u'(') {
            const bool plain = i + 1 >= pattern.size() || pattern[i + 1] != u'?';
            const bool named = i + 3 < pattern.size() && pattern[i + 1] == u'?' && pattern[i + 2] == u'<'
                && pattern[i + 3] != u'=' && pattern[i + 3] != u'!';
            groups += (plain || named) ? 1 : 0;
        }
    }
    return groups;
}

// The script engine's regular expressions (ECMAScript) in PCRE's syntax. Where the two read
// one text differently and it matters for patterns users write, the script meaning is kept:
//   - a line ends at each LF, CR, U+2028 and U+2029, every one a line end of its own, so
//     multiline ^ matches after each (also between the CR and the LF of a line break, which
//     PCRE's CR LF conventions would skip) and $ before each, and . matches none of them;
//     the three are written as lookarounds and a class, independent of PCRE's newline setting;
//   - without multiline, $ is the very end of the subject (PCRE: also before a final LF);
//   - [^] is any character and [] none (PCRE would read "]" as the class's first member);
//   - a back-reference to a group that took no part (not yet, or not in this branch)
//     matches the empty text (PCRE: the match fails);
//   - \uXXXX is a UTF-16 code unit (PCRE spells it \x{XXXX});
//   - "[" inside a class is a plain character (PCRE: "[:alpha:]" would be a POSIX class);
//   - \N with fewer than N groups is an octal escape, or the digits themselves after \8, \9
//     (PCRE: an error or another octal reading).
// Still different: in the script a group repeated by a quantifier forgets its captures of
// earlier rounds ((?:(a)|b)+ on "ab" leaves group 1 undefined, PCRE keeps "a"); PCRE-only
// syntax (\A, \z, \h, \R, \K, possessive quantifiers, atomic groups, (?i) and the like) keeps
// its PCRE meaning, where the script would read most of it as plain characters; case folding
// is Unicode's rather than the script's upper-casing.
QString ecmascript_to_pcre(const QString& pattern, bool multiline)
{
    const int groups = capturing_groups(pattern);
    QString out;
    out.reserve(pattern.size() + 16);
    bool in_class = false;
    for (qsizetype i = 0; i < pattern.size(); ++i) {
        const QChar c = pattern[i];
        const qsizetype left = pattern.size() - i - 1; // characters after c
        if (c == u'\\' && left > 0) {
            const QChar n = pattern[i + 1];
            if (n == u'u' && left >= 5 && is_hex(pattern[i + 2]) && is_hex(pattern[i + 3])
                && is_hex(pattern[i + 4]) && is_hex(pattern[i + 5])) {
                out.append(QStringLiteral("\\x{"));
                out.append(pattern.mid(i + 2, 4));
                out.append(u'}');
                i += 5;
                continue;
            }
            if (!in_class && is_digit(n) && n != u'0') {
                qsizetype end = i + 1;
                while (end < pattern.size() && is_digit(pattern[end])) {
                    ++end;
                }
                const int number = pattern.mid(i + 1, end - i - 1).toInt();
                if (number >= 1 && number <= groups) {
                    // Matches the group's text once it took part, else the empty text.
                    out.append(QStringLiteral("(?(%1)\\g{%1})").arg(number));
                    i = end - 1;
                    continue;
                }
                if (n == u'8' || n == u'9') {
                    out.append(n);
                    ++i;
                    continue;
                }
                // An octal escape of up to three digits, at most 0377.
                int value = 0;
                qsizetype used = 0;
                while (used < 3 && i + 1 + used < pattern.size() && pattern[i + 1 + used] >= u'0'
                    && pattern[i + 1 + used] <= u'7'
                    && value * 8 + (pattern[i + 1 + used].unicode() - '0') <= 0377) {
                    value = value * 8 + (pattern[i + 1 + used].unicode() - '0');
                    ++used;
                }
                out.append(QStringLiteral("\\x{%1}").arg(value, 0, 16));
                i += used;
                continue;
            }
            out.append(c);
            out.append(n);
            ++i;
            continue;
        }
        if (in_class) {
            if (c == u']') {
                in_class = false;
            } else if (c == u'[') {
                out.append(u'\\');
            }
            out.append(c);
            continue;
        }
        if (c == u'[') {
            if (left >= 1 && pattern[i + 1] == u']') {
                out.append(QStringLiteral("(?!)"));
                ++i;
            } else if (left >= 2 && pattern[i + 1] == u'^' && pattern[i + 2] == u']') {
                out.append(QStringLiteral("[\\s\\S]"));
                i += 2;
            } else {
                in_class = true;
                out.append(c);
                if (left >= 1 && pattern[i + 1] == u'^') {
                    out.append(u'^');
                    ++i;
                }
            }
            continue;
        }
        if (c == u'$') {
            out.append(multiline ? QStringLiteral("(?![^\\n\\r\\x{2028}\\x{2029}])") : QStringLiteral("\\z"));
            continue;
        }
        if (c == u'^' && multiline) {
            out.append(QStringLiteral("(?<![^\\n\\r\\x{2028}\\x{2029}])"));
            continue;
        }
        if (c == u'.') {
            out.append(QStringLiteral("[^\\n\\r\\x{2028}\\x{2029}]"));
            continue;
        }
        out.append(c);
    }
    return out;
}

// Byte offset in the local subject of a UTF-16 index of its converted text. Exact for valid
// GBK, where every character converts on its own.
long long byte_offset(const RegexObject::State& s, qsizetype index)
{
    if (index < 0) {
        return -1;
    }
    return static_cast<long long>(q_to_local(s.subject16.left(index)).size());
}

// The JavaScript replacement syntax: $$, $&, $`, $', $n and $nn.
void append_replacement(
    QString& out, const QString& replacement, const QRegularExpressionMatch& m, const QString& subject)
{
    const int groups = m.lastCapturedIndex();
    for (qsizetype i = 0; i < replacement.size(); ++i) {
        const QChar c = replacement[i];
        if (c != u'$' || i + 1 >= replacement.size()) {
            out.append(c);
            continue;
        }
        const QChar n = replacement[i + 1];
        if (n == u'$') {
            out.append(u'$');
            ++i;
        } else if (n == u'&') {
            out.append(m.captured(0));
            ++i;
        } else if (n == u'`') {
            out.append(subject.left(m.capturedStart(0)));
            ++i;
        } else if (n == u'\'') {
            out.append(subject.mid(m.capturedEnd(0)));
            ++i;
        } else if (n.isDigit() && n.unicode() < 128) {
            int g = n.unicode() - '0';
            qsizetype used = 1;
            if (i + 2 < replacement.size() && replacement[i + 2].unicode() >= '0'
                && replacement[i + 2].unicode() <= '9') {
                const int two = g * 10 + (replacement[i + 2].unicode() - '0');
                if (two >= 1 && two <= groups) {
                    g = two;
                    used = 2;
                }
            }
            if (g >= 1 && g <= groups) {
                out.append(m.captured(g));
                i += used;
            } else {
                out.append(c);
            }
        } else {
            out.append(c);
        }
    }
}

} // namespace

bool RegexObject::execute(std::string_view pattern, std::string_view subject, bool case_sensitive,
    bool multiline, bool global, bool quote_placeholder)
{
    auto state = std::make_shared<State>();
    state->pattern = quote_placeholder ? replace_all(std::string(pattern), xq::quote_placeholder(), "\"")
                                       : std::string(pattern);
    state->global = global;
    state->subject = std::string(subject);
    state->subject16 = local_to_q(subject);

    QRegularExpression::PatternOptions options = QRegularExpression::NoPatternOption;
    if (!case_sensitive) {
        options |= QRegularExpression::CaseInsensitiveOption;
    }
    if (multiline) {
        options |= QRegularExpression::MultilineOption;
    }
    state->regex = QRegularExpression(ecmascript_to_pcre(local_to_q(state->pattern), multiline), options);
    m_state = state;
    if (!state->regex.isValid()) {
        return false;
    }

    // Find-all as ECMAScript does it: after an empty match the search resumes one character on.
    state->ran = true;
    const QString& text = state->subject16;
    qsizetype offset = 0;
    while (offset <= text.size()) {
        QRegularExpressionMatch m = state->regex.match(text, offset);
        if (!m.isValid()) {
            // The engine gave up (match or stack limit): no partial results.
            state->matches.clear();
            state->ran = false;
            return false;
        }
        if (!m.hasMatch()) {
            break;
        }
        const qsizetype start = m.capturedStart(0);
        const qsizetype end = m.capturedEnd(0);
        state->matches.push_back(std::move(m));
        if (!global) {
            break;
        }
        offset = end;
        if (end == start) {
            offset += (end < text.size() && text[end].isHighSurrogate() && end + 1 < text.size()
                          && text[end + 1].isLowSurrogate())
                ? 2
                : 1;
        }
    }
    return true;
}

std::string RegexObject::pattern() const
{
    return m_state ? m_state->pattern : std::string();
}

std::string RegexObject::replace(std::string_view replacement) const
{
    if (!m_state || !m_state->ran) {
        return {};
    }
    if (m_state->matches.empty()) {
        return m_state->subject;
    }
    const QString& subject = m_state->subject16;
    const QString rep = local_to_q(replacement);
    QString out;
    qsizetype pos = 0;
    for (const QRegularExpressionMatch& m : m_state->matches) {
        out.append(QStringView(subject).mid(pos, m.capturedStart(0) - pos));
        append_replacement(out, rep, m, subject);
        pos = m.capturedEnd(0);
    }
    out.append(QStringView(subject).mid(pos));
    return q_to_local(out);
}

int RegexObject::match_count() const
{
    return m_state ? static_cast<int>(m_state->matches.size()) : 0;
}

std::string RegexObject::match_text(int index, long long* position) const
{
    return captured(index, 0, position);
}

std::string RegexObject::submatch_text(int index, int group, long long* position) const
{
    if (group < 1) {
        if (position) {
            *position = -1;
        }
        return {};
    }
    return captured(index, group, position);
}

std::string RegexObject::captured(int index, int group, long long* position) const
{
    if (position) {
        *position = -1;
    }
    if (!m_state || index < 1 || index > match_count()) {
        return {};
    }
    const QRegularExpressionMatch& m = m_state->matches[static_cast<size_t>(index - 1)];
    if (group > m_state->regex.captureCount() || m.capturedStart(group) < 0) {
        return {};
    }
    if (position) {
        *position = byte_offset(*m_state, m.capturedStart(group));
    }
    return q_to_local(m.captured(group));
}

int RegexObject::submatch_count() const
{
    return match_count() > 0 ? m_state->regex.captureCount() : 0;
}

} // namespace xq
