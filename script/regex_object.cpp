#include "script/regex_object.h"

#include "app/text_util.h"
#include "web/encoding.h"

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

// ECMAScript writes a code unit as \uXXXX, which PCRE refuses; it spells it \x{XXXX}.
// Other escapes pass through untouched (an escaped backslash is skipped as a pair).
QString ecmascript_to_pcre(const QString& pattern)
{
    QString out;
    out.reserve(pattern.size());
    for (qsizetype i = 0; i < pattern.size(); ++i) {
        const QChar c = pattern[i];
        if (c != u'\\' || i + 1 >= pattern.size()) {
            out.append(c);
            continue;
        }
        if (pattern[i + 1] == u'u' && i + 5 < pattern.size() && is_hex(pattern[i + 2])
            && is_hex(pattern[i + 3]) && is_hex(pattern[i + 4]) && is_hex(pattern[i + 5])) {
            out.append(QStringLiteral("\\x{"));
            out.append(pattern.mid(i + 2, 4));
            out.append(u'}');
            i += 5;
            continue;
        }
        out.append(c);
        out.append(pattern[i + 1]);
        ++i;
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
    state->regex = QRegularExpression(ecmascript_to_pcre(local_to_q(state->pattern)), options);
    m_state = state;
    if (!state->regex.isValid()) {
        return false;
    }

    // Find-all as ECMAScript does it: after an empty match the search resumes one character on.
    const QString& text = state->subject16;
    qsizetype offset = 0;
    while (offset <= text.size()) {
        QRegularExpressionMatch m = state->regex.match(text, offset);
        if (!m.isValid()) {
            // The engine gave up (match or stack limit): no partial results.
            state->matches.clear();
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
    if (!m_state) {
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
