/*
 * Holds one JSON value and lets callers read and change it by script paths such as da.a[0].b, with
 * the results a script engine gives. GBK local text is parsed by Reader into a tree of UTF-8
 * strings; stringify or script_text writes values out, and out_text turns them back into local
 * text. The path methods begin with resolve, which evaluates a path to a Value that may point into
 * the tree, and most writes then go through assign. Such pointers hold only until the tree
 * changes. Copies of a JsonDocument share one State until initialise or parse gives one of them a
 * new one.
 */
#include "script/json_document.h"

#include "base/encoding.h"
#include "base/text_util.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <functional>
#include <optional>
#include <unordered_map>

namespace xq {

using Json = nlohmann::ordered_json;

// The document; `discarded` stands for the script value undefined (a member set from an empty
// merge text, a hole in an array). Numbers are always doubles, as in the script engine.
struct JsonDocument::State {
    // A new or cleared document is an empty object, whereas a failed parse leaves null.
    Json doc = Json::object();
};

namespace {

// U+2400, which stands in for a backslash inside strings written by set_text.
constexpr std::string_view kBackslashMark = "\xE2\x90\x80";
// Separator of leaf_values' joined text.
constexpr std::string_view kLeafSeparator = "[2020\xE5\xB9\xB4"
                                            "7\xE6\x9C\x88"
                                            "20\xE6\x97\xA5"
                                            "20\xE6\x97\xB6"
                                            "0\xE5\x88\x86"
                                            "0\xE7\xA7\x92]";

// Text handed back to callers: U+2400 becomes a backslash, then local text.
std::string out_text(std::string utf8)
{
    // The mark is replaced before the conversion, as it is given in UTF-8 bytes.
    if (utf8.find(kBackslashMark) != std::string::npos) {
        utf8 = replace_all(std::move(utf8), kBackslashMark, "\\");
    }
    return utf8_to_gbk(utf8);
}

bool is_undefined(const Json& v)
{
    return v.is_discarded();
}
bool is_nullish(const Json& v)
{
    return v.is_null() || v.is_discarded();
}

// A member name that the script engine treats as an array index ("0", "17", not "01").
bool array_index_key(std::string_view key, std::uint64_t& index)
{
    // Ten digits are enough for the largest index, 4294967294, and keep the sum below far inside
    // 64 bits. A leading zero is refused except in "0" itself, so that a number has one spelling
    // as an index.
    if (key.empty() || key.size() > 10 || (key.size() > 1 && key[0] == '0')) {
        return false;
    }
    std::uint64_t n = 0;
    for (char c : key) {
        if (c < '0' || c > '9') {
            return false;
        }
        n = n * 10 + static_cast<std::uint64_t>(c - '0');
    }
    // 2^32 - 1 is the largest array length in ECMAScript, so the largest index is one less. From
    // here up a number is an ordinary member name. `index` is written on success only.
    if (n >= 4294967295ull) {
        return false;
    }
    index = n;
    return true;
}

// Members in the engine's enumeration order: array-index names ascending, then the others in
// the order they were added.
std::vector<const Json::object_t::value_type*> script_order(const Json& object)
{
    // The result points at the pairs inside `object`, so it holds only until that object gains or
    // loses a member. For {"b":1,"10":2,"9":3} the order is 9, 10, b: index names compare as
    // numbers, not as text.
    const auto& members = object.get_ref<const Json::object_t&>();
    std::vector<const Json::object_t::value_type*> order;
    order.reserve(members.size());
    std::vector<std::pair<std::uint64_t, const Json::object_t::value_type*>> indexed;
    for (const auto& m : members) {
        std::uint64_t n = 0;
        if (!m.first.empty() && m.first[0] >= '0' && m.first[0] <= '9' && array_index_key(m.first, n)) {
            indexed.emplace_back(n, &m);
        }
    }
    // Without index names the stored order is already the right one, and the sort and the second
    // test of the names are spared.
    if (indexed.empty()) {
        for (const auto& m : members) {
            order.push_back(&m);
        }
        return order;
    }
    std::sort(indexed.begin(), indexed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [n, m] : indexed) {
        order.push_back(m);
    }
    for (const auto& m : members) {
        std::uint64_t n = 0;
        if (!array_index_key(m.first, n)) {
            order.push_back(&m);
        }
    }
    return order;
}

// ---- JSON text --------------------------------------------------------------------------------

void append_utf8(std::string& out, std::uint32_t cp)
{
    // The code point is cut into groups of six bits from the low end, with the rest in the lead
    // byte: U+20AC gives 0xE2 0x82 0xAC. Surrogates are encoded like any other value here, so the
    // caller has to sort them out first.
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// A strict JSON (RFC 8259) reader over UTF-8 with the script parser's results: numbers as
// doubles, a repeated member name keeps its first place and its last value, a lone surrogate
// escape becomes "?" (what local text shows for it). Nesting beyond kMaxDepth is refused.
class Reader {
public:
    explicit Reader(std::string_view text)
        : m_p(text.data())
        , m_begin(text.data())
        , m_end(text.data() + text.size())
    {
    }

    // Streams instead of building the tree: the values along `route` (member names from the
    // top) are read but not kept, every element of the array at its end goes to `element`, and
    // `restart` is called at the start of every member on the route (a repeated name replaces
    // what came before). Whatever lies off the route is read and dropped.
    // With `local_text` the text is GBK local text rather than UTF-8: strings are converted one
    // by one, each exactly as the whole text would convert (a trail byte 0x5C inside a
    // character is no backslash), so the text needs no converted copy.
    void stream(const std::vector<std::string_view>* route, const std::function<void(Json&)>* element,
        const std::function<void()>* restart, bool local_text)
    {
        // Only the addresses are kept, so the route and both callbacks must outlive the call of
        // read. Call this before read, which looks at m_route to choose between streaming and
        // building the tree.
        m_local = local_text;
        m_route = route;
        m_element = element;
        m_restart = restart;
    }

    bool read(Json& out)
    {
        skip_blanks();
        // The top value has no containers around it and no route name matched yet. Without a route
        // the whole tree is built in `out`.
        if (!value(out, 0, m_route ? 0 : kOffRoute)) {
            return false;
        }
        skip_blanks();
        // After the value only blanks may follow: "{} x" fails here, with the offset at the x.
        return m_p == m_end || fail("Syntax error");
    }
    const std::string& error() const { return m_error; }
    // Counts bytes in the encoding of the text given to the constructor. After a failure it tells
    // where the reader stopped.
    size_t offset() const { return static_cast<size_t>(m_p - m_begin); }

private:
    static constexpr int kOffRoute = -1;

    bool fail(const char* what)
    {
        // The first message is kept. Returning false lets the callers write `return fail(...)`.
        if (m_error.empty()) {
            m_error = what;
        }
        return false;
    }
    void skip_blanks()
    {
        while (m_p != m_end && (*m_p == ' ' || *m_p == '\t' || *m_p == '\n' || *m_p == '\r')) {
            ++m_p;
        }
    }
    bool literal(std::string_view word)
    {
        // The length is compared first, so that a text ending inside the word is refused without
        // reading past its end.
        if (static_cast<size_t>(m_end - m_p) < word.size() || std::string_view(m_p, word.size()) != word) {
            return fail("Syntax error");
        }
        m_p += word.size();
        return true;
    }

    // `route`: how many names of the streaming route lead here, or kOffRoute.
    bool value(Json& out, int depth, int route = kOffRoute)
    {
        // `depth` counts the containers around this value. A container gets depth + 1 as its own
        // level, so exactly kMaxDepth nested levels are accepted; strings, numbers and literals
        // add none.
        if (m_p == m_end) {
            return fail("Unexpected end of input");
        }
        switch (*m_p) {
        case '{':
            return route == kOffRoute ? object(out, depth + 1) : streamed_object(out, depth + 1, route);
        case '[':
            return route == kOffRoute ? array(out, depth + 1) : streamed_array(out, depth + 1, route);
        case '"': {
            std::string s;
            if (!string(s)) {
                return false;
            }
            out = std::move(s);
            return true;
        }
        case 't':
            // The value is set before the word is checked. On a mismatch the whole read fails and
            // the half-built result is dropped.
            out = true;
            return literal("true");
        case 'f':
            out = false;
            return literal("false");
        case 'n':
            out = nullptr;
            return literal("null");
        default:
            return number(out);
        }
    }

    bool object(Json& out, int depth)
    {
        if (depth > JsonDocument::kMaxDepth) {
            return fail("Nesting too deep");
        }
        ++m_p;
        // Members are gathered in a vector of movable pairs and moved into the object once, as
        // the object's own storage (pairs with a const name) copies every name when it grows.
        std::vector<std::pair<std::string, Json>> members;
        members.reserve(8);
        std::unordered_map<std::string_view, size_t> index; // used once an object grows large
        skip_blanks();
        // The empty object is settled before the loop, which wants a name after a comma. That is
        // why {"a":1,} is refused.
        if (m_p != m_end && *m_p == '}') {
            ++m_p;
            out = Json::object();
            return true;
        }
        while (true) {
            skip_blanks();
            if (m_p == m_end || *m_p != '"') {
                return fail("Expected string");
            }
            std::string key;
            if (!string(key)) {
                return false;
            }
            skip_blanks();
            if (m_p == m_end || *m_p != ':') {
                return fail("Expected ':'");
            }
            ++m_p;
            skip_blanks();
            Json v;
            if (!value(v, depth)) {
                return false;
            }
            // The last value wins, at the place of the first.
            size_t at = members.size();
            // A plain scan looks for a repeated name among up to 16 members; from the 18th member
            // read, the index does it. The names have to be unique by the end, as the final
            // emplace_back puts the pairs into the object without looking for duplicates.
            if (members.size() <= 16) {
                for (size_t i = 0; i < members.size(); ++i) {
                    if (members[i].first == key) {
                        at = i;
                        break;
                    }
                }
            } else {
                if (index.empty()) {
                    // The index holds views into the names. A short name may lie inside the
                    // std::string object itself, so moving the vector's storage would leave such
                    // views dangling. With 17 members this makes room for at least 68 before the
                    // storage has to grow.
                    members.reserve(members.size() * 4); // names stay in place while indexed
                    for (size_t i = 0; i < members.size(); ++i) {
                        index.emplace(members[i].first, i);
                    }
                }
                if (auto it = index.find(key); it != index.end()) {
                    at = it->second;
                }
            }
            if (at < members.size()) {
                members[at].second = std::move(v);
            } else {
                if (!index.empty() && members.size() == members.capacity()) {
                    // Growing moves the names: index them again afterwards.
                    members.reserve(members.capacity() * 2);
                    // The storage was grown by hand just above, so that emplace_back cannot move
                    // the names unnoticed. The old views are stale now and are all made anew.
                    index.clear();
                    for (size_t i = 0; i < members.size(); ++i) {
                        index.emplace(members[i].first, i);
                    }
                }
                members.emplace_back(std::move(key), std::move(v));
                if (!index.empty()) {
                    // The view is taken from the stored name, since `key` has been moved from.
                    index.emplace(members.back().first, members.size() - 1);
                }
            }
            skip_blanks();
            if (m_p != m_end && *m_p == ',') {
                ++m_p;
                continue;
            }
            if (m_p != m_end && *m_p == '}') {
                ++m_p;
                out = Json::object();
                auto& object = out.get_ref<Json::object_t&>();
                object.reserve(members.size());
                for (auto& m : members) {
                    object.emplace_back(std::move(m.first), std::move(m.second));
                }
                return true;
            }
            return fail("Expected '}'");
        }
    }

    // An object on the streaming route: its members are read, handed on or dropped.
    bool streamed_object(Json& out, int depth, int route)
    {
        if (depth > JsonDocument::kMaxDepth) {
            return fail("Nesting too deep");
        }
        ++m_p;
        // The result stays an empty object whatever members follow. For the top value this is what
        // tells read_elements that the text was not null.
        out = Json::object();
        skip_blanks();
        if (m_p != m_end && *m_p == '}') {
            ++m_p;
            return true;
        }
        while (true) {
            skip_blanks();
            if (m_p == m_end || *m_p != '"') {
                return fail("Expected string");
            }
            std::string key;
            if (!string(key)) {
                return false;
            }
            skip_blanks();
            if (m_p == m_end || *m_p != ':') {
                return fail("Expected ':'");
            }
            ++m_p;
            skip_blanks();
            // Trace for the route a, b over {"a":{"b":[1,2]}}: at route 0 the name a matches and 1
            // is passed on; there b matches and 2 is passed on; streamed_array sees that 2 equals
            // the route's size and hands on 1 and 2. Another name keeps kOffRoute, so its value is
            // built whole and dropped.
            int next = kOffRoute;
            // The size is checked first: an object standing where the array was expected has no
            // route name left to compare with.
            if (static_cast<size_t>(route) < m_route->size()
                && key == (*m_route)[static_cast<size_t>(route)]) {
                next = route + 1;
                (*m_restart)();
            }
            Json v;
            if (!value(v, depth, next)) {
                return false;
            }
            skip_blanks();
            if (m_p != m_end && *m_p == ',') {
                ++m_p;
                continue;
            }
            if (m_p != m_end && *m_p == '}') {
                ++m_p;
                return true;
            }
            return fail("Expected '}'");
        }
    }

    // An array on the streaming route: at the route's end its elements are handed on, before it
    // they are dropped (no member name is an index).
    bool streamed_array(Json& out, int depth, int route)
    {
        if (depth > JsonDocument::kMaxDepth) {
            return fail("Nesting too deep");
        }
        ++m_p;
        out = Json::array();
        // At the array the route leads to, `route` equals the number of names. An array met
        // sooner, such as the top of [1,2], has a smaller count, so its elements are checked for
        // syntax and dropped.
        const bool hand_on = static_cast<size_t>(route) == m_route->size();
        skip_blanks();
        if (m_p != m_end && *m_p == ']') {
            ++m_p;
            return true;
        }
        while (true) {
            skip_blanks();
            Json v;
            // Elements are read off the route, as whole trees. One is held at a time, so the
            // memory needed does not grow with the length of the array.
            if (!value(v, depth)) {
                return false;
            }
            if (hand_on) {
                (*m_element)(v);
            }
            skip_blanks();
            if (m_p != m_end && *m_p == ',') {
                ++m_p;
                continue;
            }
            if (m_p != m_end && *m_p == ']') {
                ++m_p;
                return true;
            }
            return fail("Expected ']'");
        }
    }

    bool array(Json& out, int depth)
    {
        if (depth > JsonDocument::kMaxDepth) {
            return fail("Nesting too deep");
        }
        ++m_p;
        out = Json::array();
        auto& elements = out.get_ref<Json::array_t&>();
        skip_blanks();
        // As with objects, [] is settled before the loop, so [1,] fails: after a comma a value
        // must follow.
        if (m_p != m_end && *m_p == ']') {
            ++m_p;
            return true;
        }
        while (true) {
            skip_blanks();
            Json v;
            if (!value(v, depth)) {
                return false;
            }
            elements.push_back(std::move(v));
            skip_blanks();
            if (m_p != m_end && *m_p == ',') {
                ++m_p;
                continue;
            }
            if (m_p != m_end && *m_p == ']') {
                ++m_p;
                return true;
            }
            return fail("Expected ']'");
        }
    }

    static int hex(char c)
    {
        if (c >= '0' && c <= '9') {
            return c - '0';
        }
        if (c >= 'a' && c <= 'f') {
            return c - 'a' + 10;
        }
        if (c >= 'A' && c <= 'F') {
            return c - 'A' + 10;
        }
        return -1;
    }

    bool hex4(std::uint32_t& unit)
    {
        // m_p moves on only when all four digits are right, so on failure the offset stays at the
        // first of them.
        if (m_end - m_p < 4) {
            return fail("Invalid escape");
        }
        unit = 0;
        for (int i = 0; i < 4; ++i) {
            const int h = hex(m_p[i]);
            if (h < 0) {
                return fail("Invalid escape");
            }
            unit = unit * 16 + static_cast<std::uint32_t>(h);
        }
        m_p += 4;
        return true;
    }

    // Gathers the text in runs: plain bytes up to a quote, a backslash or a control byte are
    // appended in one piece, then the escape is decoded, until the closing quote is met. `out` is
    // appended to, so callers pass an empty string. m_p must stand at the opening quote, which the
    // callers have looked at before.
    bool string(std::string& out)
    {
        ++m_p; // opening quote
        while (true) {
            const char* run = m_p;
            // Local text is walked by characters, so that a run ends between two of them and can
            // be converted alone. A run of pure ASCII is the same in both encodings and is taken
            // as it is. Escapes are decoded straight to UTF-8 outside the runs, so they are not
            // converted.
            if (m_local) {
                bool ascii = true;
                while (
                    m_p != m_end && *m_p != '"' && *m_p != '\\' && static_cast<unsigned char>(*m_p) >= 0x20) {
                    ascii = ascii && static_cast<unsigned char>(*m_p) < 0x80;
                    m_p += local_char_length(m_p, m_end);
                }
                if (ascii) {
                    out.append(run, m_p);
                } else {
                    out.append(gbk_to_utf8(std::string_view(run, static_cast<size_t>(m_p - run))));
                }
            } else {
                while (
                    m_p != m_end && *m_p != '"' && *m_p != '\\' && static_cast<unsigned char>(*m_p) >= 0x20) {
                    ++m_p;
                }
                out.append(run, m_p);
            }
            if (m_p == m_end) {
                return fail("Unterminated string constant");
            }
            if (*m_p == '"') {
                ++m_p;
                return true;
            }
            // The scan stopped at neither a quote nor a backslash, so this is a raw control byte
            // below 0x20, such as a line break, which JSON wants escaped.
            if (*m_p != '\\') {
                return fail("Invalid character");
            }
            ++m_p;
            if (m_p == m_end) {
                return fail("Unterminated string constant");
            }
            const char e = *m_p++;
            switch (e) {
            case '"':
            case '\\':
            case '/':
                out.push_back(e);
                break;
            case 'b':
                out.push_back('\b');
                break;
            case 'f':
                out.push_back('\f');
                break;
            case 'n':
                out.push_back('\n');
                break;
            case 'r':
                out.push_back('\r');
                break;
            case 't':
                out.push_back('\t');
                break;
            case 'u': {
                std::uint32_t unit = 0;
                if (!hex4(unit)) {
                    return false;
                }
                // A high surrogate is joined with a low one in the escape right after it: D83D and
                // DE00 give 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. At least six bytes must
                // remain, the length of such an escape.
                if (unit >= 0xD800 && unit <= 0xDBFF && m_end - m_p >= 6 && m_p[0] == '\\' && m_p[1] == 'u') {
                    const char* save = m_p;
                    m_p += 2;
                    std::uint32_t low = 0;
                    if (!hex4(low)) {
                        return false;
                    }
                    if (low >= 0xDC00 && low <= 0xDFFF) {
                        append_utf8(out, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
                        break;
                    }
                    m_p = save; // the next escape stands on its own
                }
                if (unit >= 0xD800 && unit <= 0xDFFF) {
                    out.push_back('?'); // a lone surrogate: local text cannot show it
                } else {
                    append_utf8(out, unit);
                }
                break;
            }
            default:
                return fail("Invalid escape");
            }
        }
    }

    // Checks the JSON grammar by hand and gives std::from_chars just the span that passed, as
    // from_chars alone would also take forms JSON does not have, such as "1." or "inf".
    bool number(Json& out)
    {
        const char* start = m_p;
        auto digits = [this] {
            const char* d = m_p;
            while (m_p != m_end && *m_p >= '0' && *m_p <= '9') {
                ++m_p;
            }
            return m_p - d;
        };
        if (m_p != m_end && *m_p == '-') {
            ++m_p;
        }
        if (m_p == m_end || *m_p < '0' || *m_p > '9') {
            return fail("Syntax error");
        }
        // After a leading zero no further digits are taken: in 012 the number ends behind the 0,
        // and the caller fails on the 1.
        if (*m_p == '0') {
            ++m_p;
        } else {
            digits();
        }
        if (m_p != m_end && *m_p == '.') {
            ++m_p;
            if (digits() == 0) {
                return fail("Syntax error");
            }
        }
        long exponent_sign = 1;
        if (m_p != m_end && (*m_p == 'e' || *m_p == 'E')) {
            ++m_p;
            if (m_p != m_end && (*m_p == '+' || *m_p == '-')) {
                exponent_sign = *m_p == '-' ? -1 : 1;
                ++m_p;
            }
            if (digits() == 0) {
                return fail("Syntax error");
            }
        }
        double value = 0;
        // from_chars does not depend on the locale, so the decimal mark is a point whatever the
        // program has set.
        const auto [ptr, ec] = std::from_chars(start, m_p, value);
        if (ec == std::errc::result_out_of_range) {
            // Beyond the double range: the script engine gives Infinity, or 0 for tiny values.
            value = exponent_sign > 0 ? HUGE_VAL : 0.0;
            if (*start == '-') {
                value = -value;
            }
        } else if (ec != std::errc() || ptr != m_p) {
            return fail("Syntax error");
        }
        out = value;
        return true;
    }

    const char* m_p;
    const char* m_begin;
    const char* m_end;
    std::string m_error;
    bool m_local = false; // the text is local text
    const std::vector<std::string_view>* m_route = nullptr; // set when streaming
    const std::function<void(Json&)>* m_element = nullptr;
    const std::function<void()>* m_restart = nullptr;
};

std::optional<Json> read_json(std::string_view utf8, std::string* error = nullptr, size_t* offset = nullptr)
{
    Reader reader(utf8);
    // `error` and `offset` are written on failure only and may be null.
    Json value;
    if (!reader.read(value)) {
        if (error) {
            *error = reader.error();
        }
        if (offset) {
            *offset = reader.offset();
        }
        return std::nullopt;
    }
    return value;
}

// Copies stretches that need no escape in one piece; `run` is the start of what is not yet
// written. For a"b the quote at index 1 writes a and the escape and sets `run` to 2, and the last
// append writes b. Bytes from 0x80 up pass unchanged, so UTF-8 stays UTF-8.
void write_quoted(std::string& out, std::string_view s)
{
    static constexpr char kHex[] = "0123456789abcdef";
    out.push_back('"');
    size_t run = 0;
    for (size_t i = 0; i < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c >= 0x20 && c != '"' && c != '\\') {
            continue;
        }
        out.append(s.substr(run, i - run));
        run = i + 1;
        switch (c) {
        case '"':
            out.append("\\\"");
            break;
        case '\\':
            out.append("\\\\");
            break;
        case '\b':
            out.append("\\b");
            break;
        case '\f':
            out.append("\\f");
            break;
        case '\n':
            out.append("\\n");
            break;
        case '\r':
            out.append("\\r");
            break;
        case '\t':
            out.append("\\t");
            break;
        default:
            out.append("\\u00");
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 15]);
        }
    }
    out.append(s.substr(run));
    out.push_back('"');
}

// JSON.stringify: false for undefined (which has no JSON text).
bool stringify(const Json& v, std::string& out)
{
    // When the result is false, nothing has been appended to `out`. The array branch relies on
    // this when it writes null in place of an undefined element.
    switch (v.type()) {
    case Json::value_t::discarded:
        return false;
    case Json::value_t::null:
        out.append("null");
        return true;
    case Json::value_t::boolean:
        out.append(v.get<bool>() ? "true" : "false");
        return true;
    case Json::value_t::number_float:
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: {
        const double d = v.get<double>();
        // JSON has no text for infinities or NaN. A number such as 1e400 is read as Infinity and
        // so goes out as null.
        out.append(std::isfinite(d) ? script_number_text(d) : std::string("null"));
        return true;
    }
    case Json::value_t::string:
        write_quoted(out, v.get_ref<const std::string&>());
        return true;
    case Json::value_t::array: {
        out.push_back('[');
        bool first = true;
        for (const Json& e : v) {
            if (!first) {
                out.push_back(',');
            }
            first = false;
            if (!stringify(e, out)) {
                out.append("null");
            }
        }
        out.push_back(']');
        return true;
    }
    case Json::value_t::object: {
        out.push_back('{');
        bool first = true;
        for (const auto* m : script_order(v)) {
            // An undefined member is left out together with its name, unlike an undefined array
            // element, whose place has to be kept so that the later ones stay at their indexes.
            if (is_undefined(m->second)) {
                continue;
            }
            if (!first) {
                out.push_back(',');
            }
            first = false;
            write_quoted(out, m->first);
            out.push_back(':');
            stringify(m->second, out);
        }
        out.push_back('}');
        return true;
    }
    default:
        return false;
    }
}

// String(value) as the engine gives it for toString(); false for null and undefined, which
// have no toString.
bool script_text(const Json& v, std::string& out)
{
    switch (v.type()) {
    case Json::value_t::string:
        out.append(v.get_ref<const std::string&>());
        return true;
    case Json::value_t::boolean:
        out.append(v.get<bool>() ? "true" : "false");
        return true;
    case Json::value_t::number_float:
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
        out.append(script_number_text(v.get<double>()));
        return true;
    case Json::value_t::object:
        out.append("[object Object]");
        return true;
    case Json::value_t::array: {
        // Array join: null and undefined elements are empty, nested arrays join the same way.
        bool first = true;
        // [1,[2,3],null] gives "1,2,3,": the nested array is joined in place, and the empty last
        // element still gets its comma.
        for (const Json& e : v) {
            if (!first) {
                out.push_back(',');
            }
            first = false;
            if (!is_nullish(e)) {
                script_text(e, out);
            }
        }
        return true;
    }
    default:
        return false;
    }
}

// Object.prototype.toString kinds as type_of codes.
int kind_code(const Json& v)
{
    // Null and undefined share the code 0, so callers of type_of cannot tell them apart by it.
    switch (v.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
        return 0;
    case Json::value_t::boolean:
        return 1;
    case Json::value_t::number_float:
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
        return 2;
    case Json::value_t::object:
        return 4;
    case Json::value_t::array:
        return 5;
    case Json::value_t::string:
        return 6;
    default:
        return -1;
    }
}

// The engine's characters of a string: UTF-16 units. A character beyond the BMP is two
// units, each a lone surrogate, which local text shows as "?".
std::vector<std::string> characters(const std::string& s)
{
    // The lead byte alone gives the length, so `s` must be well-formed UTF-8. Two entries for a
    // four-byte character keep the count equal to utf16_length, so that index and length agree in
    // member_of.
    std::vector<std::string> out;
    for (size_t i = 0; i < s.size();) {
        const auto c = static_cast<unsigned char>(s[i]);
        const size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
        if (len == 4) {
            out.emplace_back("?");
            out.emplace_back("?");
        } else {
            out.push_back(s.substr(i, len));
        }
        i += len;
    }
    return out;
}

// Counts the bytes that begin a character: continuation bytes (10xxxxxx) count nothing, and the
// lead of a four-byte character counts two units. An ASCII letter, a three-byte character and a
// four-byte one together give 1 + 1 + 2 = 4.
size_t utf16_length(const std::string& s)
{
    size_t n = 0;
    for (unsigned char c : s) {
        if ((c & 0xC0) != 0x80) {
            n += c >= 0xF0 ? 2 : 1;
        }
    }
    return n;
}

// ---- paths ------------------------------------------------------------------------------------

struct Step {
    // The number of an index is kept as text, so that da[1] and da['1'] name the same member.
    std::string key; // member name (UTF-8); for an index its decimal text
    bool index = false; // written as [digits]
};

// A path taken apart: da.a[0] has the base da and the steps a and 0.
struct Path {
    std::string base;
    std::vector<Step> steps;
};

// Bytes from 0x80 up count as letters, so names beyond ASCII pass in UTF-8 without being decoded.
bool name_start(unsigned char c)
{
    return std::isalpha(c) || c == '_' || c == '$' || c >= 0x80;
}
bool name_char(unsigned char c)
{
    return name_start(c) || (c >= '0' && c <= '9');
}

// The fixed path grammar; nullopt is a syntax error.
std::optional<Path> parse_path(std::string_view p)
{
    Path path;
    path.steps.reserve(6);
    size_t i = 0;
    // Reads a name at `i` and leaves `i` behind it; on failure `i` has not moved.
    auto name = [&](std::string& out) {
        if (i >= p.size() || !name_start(static_cast<unsigned char>(p[i]))) {
            return false;
        }
        const size_t start = i;
        while (i < p.size() && name_char(static_cast<unsigned char>(p[i]))) {
            ++i;
        }
        out.assign(p.substr(start, i - start));
        return true;
    };
    if (!name(path.base)) {
        return std::nullopt;
    }
    // One turn takes one step: .name, ['name'] or [number]. Blanks, calls and operators outside a
    // quoted name fit none of these and make the path a syntax error.
    while (i < p.size()) {
        Step step;
        if (p[i] == '.') {
            ++i;
            if (!name(step.key)) {
                return std::nullopt;
            }
        } else if (p[i] == '[') {
            ++i;
            if (i < p.size() && (p[i] == '\'' || p[i] == '"')) {
                const char quote = p[i++];
                const size_t end = p.find(quote, i);
                // A quoted name is taken byte for byte, with no escapes decoded, so one that holds
                // a backslash is refused. So are a line break and a missing closing quote.
                if (end == std::string_view::npos || p.substr(i, end - i).find('\\') != std::string_view::npos
                    || p.substr(i, end - i).find_first_of("\r\n") != std::string_view::npos) {
                    return std::nullopt;
                }
                step.key.assign(p.substr(i, end - i));
                i = end + 1;
            } else {
                // A number literal, perhaps negative, names the member of its number's text:
                // "010" is octal (8), "08" and "09" decimal, "-0" is 0 and "-1" no index.
                const bool negative = i < p.size() && p[i] == '-';
                i += negative ? 1 : 0;
                const size_t start = i;
                while (i < p.size() && p[i] >= '0' && p[i] <= '9') {
                    ++i;
                }
                if (i == start) {
                    return std::nullopt;
                }
                const std::string_view digits = p.substr(start, i - start);
                double value = 0;
                if (digits.size() > 1 && digits[0] == '0'
                    && digits.find_first_of("89") == std::string_view::npos) {
                    for (const char d : digits) {
                        value = value * 8 + (d - '0');
                    }
                } else if (std::from_chars(digits.data(), digits.data() + digits.size(), value).ec
                    == std::errc::result_out_of_range) {
                    value = HUGE_VAL; // beyond the double range: the engine's Infinity
                }
                // The way through a double and back gives the engine's spelling of the number:
                // [007] becomes the key 7, and a 1 followed by 21 zeros becomes 1e+21, which is
                // then a plain name and no index.
                step.key = script_number_text(negative ? -value : value);
                step.index = !negative;
            }
            if (i >= p.size() || p[i] != ']') {
                return std::nullopt;
            }
            ++i;
        } else {
            return std::nullopt;
        }
        path.steps.push_back(std::move(step));
    }
    return path;
}

// The outcome of evaluating a path: an error (the statement fails), undefined, a node of the
// document, or a value made on the way (a length, a character).
// NOLINTNEXTLINE(bugprone-exception-escape): its implicit moves move a json value, never throwing
struct Value {
    // `error` is the default, so a plain Value {} means that the statement fails.
    enum class Kind { error, undefined, node, made } kind = Kind::error;
    // Points into the document's tree. A write can move or free the node, so the path has to be
    // evaluated again after one.
    Json* node = nullptr;
    Json made;

    // Null for an error and for undefined alike; use failed() to tell them apart. For a made value
    // the pointer leads into this Value itself and lasts no longer than it does.
    const Json* get() const { return kind == Kind::node ? node : kind == Kind::made ? &made : nullptr; }
    bool failed() const { return kind == Kind::error; }
    // "x != null"
    bool present() const { return get() && !is_nullish(*get()); }
};

Value undefined_value()
{
    Value v;
    v.kind = Value::Kind::undefined;
    return v;
}

// A hole or an undefined member becomes Kind::undefined here, so callers need not look for
// discarded values behind a node.
Value node_value(Json* node)
{
    if (is_undefined(*node)) {
        return undefined_value();
    }
    Value v;
    v.kind = Value::Kind::node;
    v.node = node;
    return v;
}

Value made_value(Json j)
{
    Value v;
    v.kind = Value::Kind::made;
    v.made = std::move(j);
    return v;
}

// Takes one step down from `parent`. On {"a":1} the step b gives undefined, and one more step from
// there gives an error, as in the script. Lengths and characters of strings are made on the way
// and have no place in the tree, so they cannot be written to.
Value member_of(const Value& parent, const Step& step)
{
    const Json* p = parent.get();
    if (!p || is_nullish(*p)) {
        return Value {}; // TypeError: a member of null or undefined
    }
    if (p->is_object()) {
        if (parent.kind != Value::Kind::node) {
            return undefined_value();
        }
        auto& members = parent.node->get_ref<Json::object_t&>();
        for (auto& m : members) {
            if (m.first == step.key) {
                return node_value(&m.second);
            }
        }
        return undefined_value();
    }
    if (p->is_array()) {
        std::uint64_t n = 0;
        if (array_index_key(step.key, n)) {
            // The bounds have to be checked first: the non-const operator[] of an nlohmann array
            // grows the array when the index lies past its end, so a mere read would change the
            // document.
            if (n >= p->size() || parent.kind != Value::Kind::node) {
                return undefined_value();
            }
            return node_value(&(*parent.node)[static_cast<size_t>(n)]);
        }
        if (step.key == "length") {
            return made_value(static_cast<double>(p->size()));
        }
        return undefined_value();
    }
    if (p->is_string()) {
        const auto& s = p->get_ref<const std::string&>();
        if (step.key == "length") {
            return made_value(static_cast<double>(utf16_length(s)));
        }
        std::uint64_t n = 0;
        if (array_index_key(step.key, n)) {
            // An index into a string picks a UTF-16 unit, as in the script, so the string is split
            // into its units first.
            std::vector<std::string> chars = characters(s);
            if (n < chars.size()) {
                return made_value(std::move(chars[static_cast<size_t>(n)]));
            }
        }
        return undefined_value();
    }
    return undefined_value(); // numbers and booleans have no data members
}

// Walks the first `steps` steps of the path; target_of stops one short to get the parent. The loop
// ends at an error, whereas undefined goes into the next step, if there is one, and becomes an
// error there.
Value evaluate(Json& doc, const Path& path, size_t steps)
{
    if (path.base != "da") {
        return Value {}; // ReferenceError: no such variable
    }
    Value v = node_value(&doc);
    for (size_t i = 0; i < steps && !v.failed(); ++i) {
        v = member_of(v, path.steps[i]);
    }
    return v;
}

Value evaluate(Json& doc, const Path& path)
{
    return evaluate(doc, path, path.steps.size());
}

// A write target: the member `step` of the value the path names without its last step.
struct Target {
    bool ok = false; // false: the statement fails (a syntax error, a missing parent)
    Json* parent = nullptr; // nullptr with ok: the write has no lasting effect (a primitive parent)
    // Points into the Path given to target_of, which must outlive the Target.
    const Step* step = nullptr; // nullptr: the variable itself
};

Target target_of(Json& doc, const Path& path)
{
    Target t;
    if (path.base != "da") {
        return t;
    }
    // Without steps the target is the variable itself, so a write replaces the whole document.
    if (path.steps.empty()) {
        t.ok = true;
        t.parent = &doc;
        return t;
    }
    const Value parent = evaluate(doc, path, path.steps.size() - 1);
    // Missing parents are not created: on {} a write to da.a.b fails, as there is no da.a to hold
    // b.
    if (!parent.get() || is_nullish(*parent.get())) {
        return t;
    }
    t.ok = true;
    t.step = &path.steps.back();
    // A string, number or boolean as parent leaves t.parent null while ok is true, so the write
    // counts as done and changes nothing.
    if (parent.kind == Value::Kind::node && (parent.node->is_object() || parent.node->is_array())) {
        t.parent = parent.node;
    }
    return t;
}

// Levels of arrays and objects in a value (0 for any other value). Values come from the
// reader, which refuses more than JsonDocument::kMaxDepth levels, so this recursion is bounded.
int nesting(const Json& v)
{
    // Counts the containers on the deepest way down: 1 gives 0, [] gives 1 and {"a":[1]} gives 2.
    int deepest = 0;
    if (v.is_object()) {
        for (const auto& m : v.get_ref<const Json::object_t&>()) {
            deepest = std::max(deepest, nesting(m.second));
        }
    } else if (v.is_array()) {
        for (const Json& e : v) {
            deepest = std::max(deepest, nesting(e));
        }
    } else {
        return 0;
    }
    return deepest + 1;
}

// Whether `value` may be written at the end of `steps` steps from the top: the document then
// nests no deeper than a parse accepts, so every document can be written out and read back,
// and nothing that walks it recurses deeper than that.
bool fits(size_t steps, const Json& value)
{
    // Writing [[1]] at da.a.b has 2 steps and 2 levels, so the document is 4 levels deep there,
    // and that must not exceed kMaxDepth. A value without levels passes, as it adds no container
    // and assign creates no parents.
    const int levels = nesting(value);
    return levels == 0 || steps + static_cast<size_t>(levels) <= static_cast<size_t>(JsonDocument::kMaxDepth);
}

// Arrays never grow by more than this in one write; the engine would build a sparse array
// that no reader could use.
constexpr std::uint64_t kMaxArrayGrowth = std::uint64_t { 1 } << 24;

bool assign(Json& doc, const Path& path, Json value)
{
    // Carries out the write that target_of has settled. False means that the statement fails or
    // that an array would grow too far; true also covers writes without an effect. Pointers into
    // the changed container may be stale afterwards, as its members or elements can move.
    const Target t = target_of(doc, path);
    if (!t.ok) {
        return false;
    }
    if (!t.step) {
        doc = std::move(value);
        return true;
    }
    if (!t.parent) {
        return true;
    }
    if (t.parent->is_object()) {
        auto& members = t.parent->get_ref<Json::object_t&>();
        // An existing member keeps its place in the order, and a new one goes to the end. The
        // search also keeps the names unique, which emplace_back does not check.
        for (auto& m : members) {
            if (m.first == t.step->key) {
                m.second = std::move(value);
                return true;
            }
        }
        members.emplace_back(t.step->key, std::move(value));
        return true;
    }
    auto& elements = t.parent->get_ref<Json::array_t&>();
    std::uint64_t n = 0;
    if (array_index_key(t.step->key, n)) {
        // For an empty array the index 16777215 is still accepted and 16777216 is refused.
        if (n >= elements.size() + kMaxArrayGrowth) {
            return false;
        }
        if (n >= elements.size()) {
            // What lies between the old end and n becomes holes: writing index 3 of [1] gives 1,
            // two holes and the new value.
            elements.resize(static_cast<size_t>(n) + 1, Json(Json::value_t::discarded));
        }
        elements[static_cast<size_t>(n)] = std::move(value);
        return true;
    }
    if (t.step->key == "length" && value.is_number()) {
        const double len = value.get<double>();
        // A length must be a whole number from 0 to 2^32 - 1. The comparison with floor also turns
        // NaN away, as NaN is unequal to itself.
        if (len < 0 || len != std::floor(len) || len >= 4294967296.0) {
            return false; // RangeError
        }
        if (len > static_cast<double>(elements.size() + kMaxArrayGrowth)) {
            return false;
        }
        // A smaller length cuts elements off the end, and a larger one adds holes.
        elements.resize(static_cast<size_t>(len), Json(Json::value_t::discarded));
    }
    return true; // other named members of an array are not part of its JSON
}

// ---- the script library ---------------------------------------------------------------------

void node_values(
    const Json& v, bool recursive, std::vector<const Json*>& out, std::vector<std::string>& chars)
{
    // Null and undefined members match neither branch and are left out; nested containers are
    // entered only with `recursive`. `out` receives pointers into `v`, so the tree must not change
    // while they are in use.
    auto visit = [&](const Json& m) {
        if (m.is_object() || m.is_array()) {
            if (recursive) {
                node_values(m, recursive, out, chars);
            }
        } else if (m.is_string() || m.is_number() || m.is_boolean()) {
            out.push_back(&m);
        }
    };
    if (v.is_object()) {
        for (const auto* m : script_order(v)) {
            visit(m->second);
        }
    } else if (v.is_array()) {
        for (const Json& e : v) {
            if (!is_undefined(e)) { // holes are not enumerated
                visit(e);
            }
        }
    } else if (v.is_string()) {
        // A string's members are its characters.
        for (std::string& c : characters(v.get_ref<const std::string&>())) {
            chars.push_back(std::move(c));
        }
    }
}

Json extend(Json target, const Json& source);

// Merges one value into one member. A null slot matches no branch and stays: {"a":1} merged into
// {"a":null} leaves null. An object slot merged with a number stays as well, because extend takes
// nothing from a number.
void extend_member(Json& slot, const Json& value)
{
    if (is_undefined(slot) || slot.is_string() || slot.is_number() || slot.is_boolean()) {
        slot = value;
    } else if (slot.is_object() || slot.is_array()) {
        // The slot is moved out and the result moved back in, so a nested merge does not copy the
        // target.
        slot = extend(std::move(slot), value);
    }
}

// get__extend: arrays take the source's elements, other targets its members by the rules of
// the library (plain values replaced, objects merged, anything else kept).
Json extend(Json target, const Json& source)
{
    // Arrays grow at the end and replace nothing: [1] with [2,3] gives [1,2,3]. A string adds its
    // characters, and an object, a number, a boolean or null adds nothing.
    if (target.is_array()) {
        if (source.is_array()) {
            for (const Json& e : source) {
                target.push_back(e);
            }
        } else if (source.is_string()) {
            for (std::string& c : characters(source.get_ref<const std::string&>())) {
                target.push_back(std::move(c));
            }
        }
        return target;
    }
    if (!target.is_object()) {
        return target;
    }
    // Sets one member by name and keeps the place of an existing one. A new name starts from an
    // undefined slot, which extend_member fills with the value as it is.
    auto set = [&](const std::string& key, const Json& value) {
        auto& members = target.get_ref<Json::object_t&>();
        for (auto& m : members) {
            if (m.first == key) {
                extend_member(m.second, value);
                return;
            }
        }
        Json slot(Json::value_t::discarded);
        extend_member(slot, value);
        members.emplace_back(key, std::move(slot));
    };
    if (source.is_object()) {
        for (const auto* m : script_order(source)) {
            set(m->first, m->second);
        }
    } else if (source.is_array()) {
        // An array or a string merged into an object gives members named by position: "ab" merged
        // into {} gives {"0":"a","1":"b"}.
        for (size_t i = 0; i < source.size(); ++i) {
            if (!is_undefined(source[i])) {
                set(std::to_string(i), source[i]);
            }
        }
    } else if (source.is_string()) {
        const std::vector<std::string> chars = characters(source.get_ref<const std::string&>());
        for (size_t i = 0; i < chars.size(); ++i) {
            set(std::to_string(i), Json(chars[i]));
        }
    }
    return target;
}

// A caller's string value as it is stored: local text as UTF-8.
Json string_value(std::string_view local)
{
    return Json(gbk_to_utf8(local));
}

std::optional<Json> json_value(std::string_view local_json)
{
    // Gives nullopt for text that is not JSON, the empty text included.
    return read_json(gbk_to_utf8(local_json));
}

} // namespace

// ---- number text ------------------------------------------------------------------------------

std::string script_number_text(double value)
{
    if (std::isnan(value)) {
        return "NaN";
    }
    // This also covers -0, which the engine writes without its sign.
    if (value == 0) {
        return "0";
    }
    if (std::isinf(value)) {
        return value < 0 ? "-Infinity" : "Infinity";
    }
    std::string sign = value < 0 ? "-" : "";
    char buf[64];
    // The shortest digits that read back as the same double, as the engine writes them.
    const auto r = std::to_chars(buf, buf + sizeof buf, std::fabs(value), std::chars_format::scientific);
    // Example for the steps below: 150 comes as 1.5e+02, which gives the digits 15 and the
    // exponent 2. So k, the number of digits, is 2, and n, the place of the decimal point counted
    // from the first digit, is 3.
    const std::string_view sci(buf, static_cast<size_t>(r.ptr - buf));
    const size_t e_at = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, e_at)) {
        if (c != '.') {
            digits.push_back(c);
        }
    }
    int exponent = 0;
    std::string_view e_text = sci.substr(e_at + 1);
    // from_chars takes a minus sign but no plus sign.
    if (!e_text.empty() && e_text[0] == '+') {
        e_text.remove_prefix(1);
    }
    std::from_chars(e_text.data(), e_text.data() + e_text.size(), exponent);
    const int k = static_cast<int>(digits.size());
    const int n = exponent + 1;
    // The point lies at or behind the last digit, so zeros fill the gap: 15 with n = 3 gives 150.
    if (k <= n && n <= 21) {
        return sign + digits + std::string(static_cast<size_t>(n - k), '0');
    }
    // The point falls between the digits: 125 with n = 2 gives 12.5.
    if (0 < n && n <= 21) {
        return sign + digits.substr(0, static_cast<size_t>(n)) + "." + digits.substr(static_cast<size_t>(n));
    }
    // Small numbers get zeros behind the point: 0.00015 has the digits 15 and n = -3, so three
    // zeros come before them.
    if (-6 < n && n <= 0) {
        return sign + "0." + std::string(static_cast<size_t>(-n), '0') + digits;
    }
    // Outside these ranges the exponent form is used: 1e21 has n = 22 and gives 1e+21, and
    // 0.0000001 has n = -6 and gives 1e-7.
    const int e = n - 1;
    std::string out = sign + digits.substr(0, 1);
    if (k > 1) {
        out += "." + digits.substr(1);
    }
    return out + "e" + (e >= 0 ? "+" : "-") + std::to_string(std::abs(e));
}

// ---- JsonDocument -----------------------------------------------------------------------------

JsonDocument::JsonDocument()
{
    initialise();
}
JsonDocument::~JsonDocument() = default;
// A copy shares the State of its source, so a write through one is seen through the other until
// one of them gets a new State. get_object gives an independent document instead.
JsonDocument::JsonDocument(const JsonDocument&) = default;
JsonDocument& JsonDocument::operator=(const JsonDocument&) = default;

void JsonDocument::initialise()
{
    // The State is replaced, not emptied, so copies that share the old one keep their content.
    m_state = std::make_shared<State>();
}

bool JsonDocument::parse(std::string_view text, ScriptError* error)
{
    initialise();
    // Set before the reading, so that a failed parse leaves null and not the empty object of a new
    // State.
    m_state->doc = nullptr;
    std::string what;
    size_t offset = 0;
    std::optional<Json> value = read_json(gbk_to_utf8(text), &what, &offset);
    if (error) {
        *error = ScriptError {};
        if (!value) {
            error->number = -2146827286; // the engine's number for a syntax error
            error->source = "JSON.parse";
            error->description = what;
            // The column is the byte offset in the UTF-8 text plus one, so behind non-ASCII
            // characters it can differ from the position in the caller's local text. The line
            // stays 1 even when the text has line breaks.
            error->column = static_cast<int>(offset) + 1;
            error->line = 1;
        }
    }
    if (value) {
        m_state->doc = std::move(*value);
    }
    // The text null is read without an error and still gives false.
    return !is_nullish(m_state->doc);
}

bool JsonDocument::read_elements(std::string_view text, std::string_view outer, std::string_view inner,
    const std::function<void(const JsonDocument&)>& element, const std::function<void()>& restart)
{
    // Reads the local text without a converted copy. Member names are converted before they are
    // compared, so `outer` and `inner` must be UTF-8. Elements are handed on while the reading
    // goes on, so when the result is false some may have been delivered already.
    Reader reader(text);
    const std::vector<std::string_view> route = { outer, inner };
    // This one document serves for all elements and is overwritten by the next. Copies of it share
    // its State, so `element` must take out what it needs before it returns.
    JsonDocument single;
    const std::function<void(Json&)> hand_on = [&](Json& value) {
        single.m_state->doc = std::move(value);
        element(single);
    };
    reader.stream(&route, &hand_on, &restart, true);
    Json top;
    return reader.read(top) && !is_nullish(top);
}

bool JsonDocument::clear()
{
    // This writes into the shared State, so copies of this document become empty too, unlike with
    // initialise.
    m_state->doc = Json::object();
    return true;
}

std::string JsonDocument::to_json() const
{
    std::string out;
    if (!stringify(m_state->doc, out)) {
        return {};
    }
    // The mark is turned back after the quoting. A backslash stored by set_text therefore reaches
    // the JSON text single, while one that came in by parsing is written doubled.
    return out_text(std::move(out));
}

namespace {

// resolve_path's work, keeping the parsed full path for the operation that follows.
// NOLINTNEXTLINE(bugprone-exception-escape): its implicit moves move a json value, never throwing
struct Resolved {
    std::string full; // local text, as the caller receives it
    std::optional<Path> path; // nullopt: a syntax error
    // Stays an error when `path` is nullopt, so failed() covers syntax errors as well.
    Value value;
};

// True when `path` begins with the variable name as a whole name ("da", "da.x", "da[0]"); any
// longer name ("data") is no variable of the engine and cannot evaluate.
bool names_variable(const std::string& path, const std::string& name)
{
    return path.compare(0, name.size(), name) == 0
        && (path.size() == name.size() || !name_char(static_cast<unsigned char>(path[name.size()])));
}

Resolved resolve(Json& doc, const std::string& name, const std::string& local_path)
{
    Resolved r;
    // A path that begins with the variable is first tried as it stands, and is taken when it leads
    // to something other than null or undefined. Otherwise the name is put in front, so with the
    // variable da a path da.x that finds nothing is read as da.da.x, a member of the document's
    // own member da.
    if (names_variable(local_path, name)) {
        std::optional<Path> as_is = parse_path(gbk_to_utf8(local_path));
        if (as_is) {
            Value v = evaluate(doc, *as_is);
            if (v.present()) {
                r.full = local_path;
                r.path = std::move(as_is);
                r.value = std::move(v);
                return r;
            }
        }
    }
    // With the variable da, the empty path names the document itself, [0] becomes da[0] and a.b
    // becomes da.a.b.
    if (local_path.empty()) {
        r.full = name;
    } else if (local_path[0] == '[') {
        r.full = name + local_path;
    } else {
        r.full = name + "." + local_path;
    }
    r.path = parse_path(gbk_to_utf8(r.full));
    if (r.path) {
        r.value = evaluate(doc, *r.path);
    }
    return r;
}

// A negative index gives a key such as -1, which array_index_key refuses. Reading it from an array
// gives undefined, and writing it to an array succeeds without an effect.
Step element_step(long long index)
{
    return Step { std::to_string(index), index >= 0 };
}

} // namespace

bool JsonDocument::resolve_path(std::string& path) const
{
    Resolved r = resolve(m_state->doc, m_name, path);
    // The full path is handed back even when it leads nowhere or has a syntax error.
    path = r.full;
    return r.value.present();
}

// Takes the path by value, so the caller's text is not replaced by the full path as in
// resolve_path. Null counts as not existing.
bool JsonDocument::exists(std::string path) const
{
    return resolve_path(path);
}

bool JsonDocument::set_text(std::string path, std::string_view text, bool merge)
{
    Resolved r = resolve(m_state->doc, m_name, path);
    if (!r.path) {
        return false;
    }
    if (!merge) {
        // Without `merge` the text is not read as JSON: 12 is stored as the string "12" and
        // replaces the old value whatever its type.
        std::string stored = gbk_to_utf8(text);
        if (stored.find('\\') != std::string::npos) {
            stored = replace_all(std::move(stored), "\\", kBackslashMark);
        }
        return assign(m_state->doc, *r.path, Json(std::move(stored)));
    }
    // Empty text is merged as {}, which leaves an existing object as it is. At a place that holds
    // no object it stores undefined at the end of this method, and stringify leaves such a member
    // out.
    const std::string_view json_text = text.empty() ? std::string_view("{}") : text;
    std::optional<Json> value = json_value(json_text);
    if (!value || !fits(r.path->steps.size(), *value)) {
        return false;
    }
    // A merge nests no deeper than the member before it or the value merged in.
    if (r.value.present() && r.value.get()->is_object()) {
        // extend works on a copy of the member, so the tree does not change before assign. Arrays
        // and plain values are not merged but replaced by the last line.
        return assign(m_state->doc, *r.path, extend(*r.value.get(), *value));
    }
    return assign(m_state->doc, *r.path, text.empty() ? Json(Json::value_t::discarded) : std::move(*value));
}

bool JsonDocument::set_json(std::string path, std::string_view json_text)
{
    Resolved r = resolve(m_state->doc, m_name, path);
    std::optional<Json> value = json_value(json_text);
    // The checks come before the write, so text that is not JSON or nests too deep leaves the
    // document unchanged.
    if (!r.path || !value || !fits(r.path->steps.size(), *value)) {
        return false;
    }
    return assign(m_state->doc, *r.path, std::move(*value));
}

int JsonDocument::type_of(std::string path) const
{
    Resolved r = resolve(m_state->doc, m_name, path);
    // -1 stands for a syntax error or a missing parent. A missing last member is merely undefined
    // and gives 0, the same as null.
    if (!r.path || r.value.failed()) {
        return -1;
    }
    return r.value.get() ? kind_code(*r.value.get()) : 0;
}

std::string JsonDocument::get_text(std::string path, bool as_json) const
{
    Resolved r = resolve(m_state->doc, m_name, path);
    const Json* v = r.path ? r.value.get() : nullptr;
    std::string out;
    // An empty result can mean a missing value or an empty string. Null differs between the two
    // forms: as JSON it gives the text null, as plain text nothing.
    if (!v || !(as_json ? stringify(*v, out) : script_text(*v, out))) {
        return {};
    }
    return out_text(std::move(out));
}

int JsonDocument::member_names(std::vector<std::string>& names, std::string path) const
{
    names.clear();
    Resolved r = resolve(m_state->doc, m_name, path);
    const Json* v = r.path ? r.value.get() : nullptr;
    if (!v || !v->is_object()) {
        return 0;
    }
    std::string joined;
    bool first = true;
    for (const auto* m : script_order(*v)) {
        if (!first) {
            joined.append("\r\n");
        }
        first = false;
        joined.append(m->first);
    }
    // The names are joined, converted once and split again, and the result counts the pieces. An
    // object whose one name is empty gives no text and so no names.
    const std::string local = out_text(std::move(joined));
    if (!local.empty()) {
        names = gbk_split(local, "\r\n");
    }
    return static_cast<int>(names.size());
}

int JsonDocument::count(std::string path) const
{
    Resolved r = resolve(m_state->doc, m_name, path);
    const Json* v = r.path ? r.value.get() : nullptr;
    // Holes count too, as they do in the array's length.
    return v && v->is_array() ? static_cast<int>(v->size()) : 0;
}

namespace {

// A new document parsed from a value's JSON text, U+2400 turned back into backslashes first; a
// value without JSON text gives a document that is null.
JsonDocument document_of(const Value& v)
{
    // The way through text makes the new document independent: later writes to one do not reach
    // the other.
    std::string text;
    if (v.get() && stringify(*v.get(), text)) {
        text = out_text(std::move(text));
    } else {
        text.clear();
    }
    JsonDocument copy;
    // Empty text fails to parse, and parse then leaves null. That is how a missing value becomes a
    // null document.
    copy.parse(text);
    return copy;
}

} // namespace

JsonDocument JsonDocument::get_object(std::string path) const
{
    Resolved r = resolve(m_state->doc, m_name, path);
    return document_of(r.path ? r.value : Value {});
}

JsonDocument JsonDocument::element_object(long long index, std::string path) const
{
    Resolved r = resolve(m_state->doc, m_name, path);
    // member_of takes objects as well: index 2 of an object reads its member "2".
    return document_of(r.path ? member_of(r.value, element_step(index)) : Value {});
}

std::string JsonDocument::element_text(long long index, std::string path, bool as_json) const
{
    Resolved r = resolve(m_state->doc, m_name, path);
    if (!r.path) {
        return {};
    }
    // A missing or null parent gives an error here, for which get() is null, so the result is
    // empty text.
    const Value v = member_of(r.value, element_step(index));
    std::string out;
    if (!v.get() || !(as_json ? stringify(*v.get(), out) : script_text(*v.get(), out))) {
        return {};
    }
    return out_text(std::move(out));
}

bool JsonDocument::append(std::string_view value, std::string path, bool raw, bool at_front)
{
    Resolved r = resolve(m_state->doc, m_name, path);
    // Undefined passes this test, so a missing last member gets a new array below; a missing
    // parent is an error and stops here.
    if (!r.path || r.value.failed()) {
        return false;
    }
    Json v;
    if (raw) {
        std::optional<Json> parsed = json_value(value);
        if (!parsed) {
            return false;
        }
        v = std::move(*parsed);
    } else {
        v = string_value(value);
    }
    // The second test is for plain elements, which fits lets through: a new array at the end of n
    // steps makes the document n + 1 levels deep.
    if (!fits(r.path->steps.size() + 1, v) || r.path->steps.size() + 1 > static_cast<size_t>(kMaxDepth)) {
        return false; // the array, new or not, and the element must fit
    }
    // Any other value in this place, an object or a string for example, is replaced by an empty
    // array.
    if (!r.value.get() || !r.value.get()->is_array()) {
        if (!assign(m_state->doc, *r.path, Json::array())) {
            return false;
        }
    }
    // assign may have moved or replaced nodes, so r.value is not used any more and the path is
    // evaluated again. Below a string or number assign reports success without an effect, and this
    // second look finds no array there.
    const Value now = evaluate(m_state->doc, *r.path);
    if (now.kind != Value::Kind::node || !now.node->is_array()) {
        return false; // the push finds no array: TypeError
    }
    auto& elements = now.node->get_ref<Json::array_t&>();
    if (at_front) {
        elements.insert(elements.begin(), std::move(v));
    } else {
        elements.push_back(std::move(v));
    }
    return true;
}

bool JsonDocument::set_element(long long index, std::string path, std::string_view value, bool raw)
{
    Resolved r = resolve(m_state->doc, m_name, path);
    if (!r.path) {
        return false;
    }
    Json v;
    if (raw) {
        std::optional<Json> parsed = json_value(value);
        if (!parsed) {
            return false;
        }
        v = std::move(*parsed);
    } else {
        v = string_value(value);
    }
    // The index becomes one more step of the path, so the rules of assign apply: an index past the
    // end leaves holes, and an object gets a member named by the number. Unlike append, this does
    // not create a missing array.
    Path target = *r.path;
    target.steps.push_back(element_step(index));
    if (!fits(target.steps.size(), v)) {
        return false;
    }
    return assign(m_state->doc, target, std::move(v));
}

bool JsonDocument::remove_element(long long index, std::string path)
{
    Resolved r = resolve(m_state->doc, m_name, path);
    if (!r.path || r.value.kind != Value::Kind::node || !r.value.node->is_array()) {
        return false; // no splice: TypeError
    }
    auto& elements = r.value.node->get_ref<Json::array_t&>();
    const long long size = static_cast<long long>(elements.size());
    // As with splice, a negative index counts from the end and stops at the front: of three
    // elements -1 removes the last and -5 the first, while 7 is cut to 3 and removes nothing.
    long long at = index < 0 ? std::max(size + index, 0LL) : std::min(index, size);
    if (at < size) {
        elements.erase(elements.begin() + at);
    }
    return true;
}

bool JsonDocument::remove(std::string path)
{
    Resolved r = resolve(m_state->doc, m_name, path);
    if (!r.path) {
        return false;
    }
    // The parent is looked up anew, since r.value knows the member's value but not the container
    // it has to be taken from.
    const Target t = target_of(m_state->doc, *r.path);
    if (!t.ok) {
        return false;
    }
    if (!t.step || !t.parent) {
        return true; // a variable or a member of a primitive cannot be deleted; no error
    }
    if (t.parent->is_object()) {
        // A name that is not there is no error, and the other members keep their order.
        t.parent->get_ref<Json::object_t&>().erase(t.step->key);
        return true;
    }
    std::uint64_t n = 0;
    // The length stays, unlike with remove_element: [1,2,3] without index 1 is written as
    // [1,null,3]. An index past the end changes nothing.
    if (array_index_key(t.step->key, n) && n < t.parent->size()) {
        (*t.parent)[static_cast<size_t>(n)] = Json(Json::value_t::discarded); // leaves a hole
    }
    return true;
}

bool JsonDocument::set_number(std::string path, double value)
{
    Resolved r = resolve(m_state->doc, m_name, path);
    // Infinity and NaN are refused, as JSON has no text for them and stringify would write null.
    if (!r.path || !std::isfinite(value)) {
        return false;
    }
    return assign(m_state->doc, *r.path, Json(value));
}

double JsonDocument::get_number(std::string path) const
{
    Resolved r = resolve(m_state->doc, m_name, path);
    const Json* v = r.path ? r.value.get() : nullptr;
    if (!v) {
        return 0;
    }
    if (v->is_number()) {
        return v->get<double>();
    }
    if (v->is_boolean()) {
        return v->get<bool>() ? 1 : 0;
    }
    if (v->is_string()) {
        // A numeric string converts; anything else counts as 0.
        const std::string t = trim_blanks(v->get_ref<const std::string&>());
        double d = 0;
        const auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), d);
        // The whole trimmed text has to be a number: 12px gives 0, and so does +5, as from_chars
        // takes no plus sign.
        return ec == std::errc() && ptr == t.data() + t.size() ? d : 0;
    }
    return 0;
}

std::string JsonDocument::get_json(std::string path) const
{
    return get_text(std::move(path), true);
}

int JsonDocument::leaf_values(std::vector<std::string>& values, std::string path, bool recursive) const
{
    values.clear();
    Resolved r = resolve(m_state->doc, m_name, path);
    if (!r.path || r.value.failed()) {
        return 0;
    }
    std::vector<const Json*> leaves;
    std::vector<std::string> chars;
    if (const Json* v = r.value.get()) {
        node_values(*v, recursive, leaves, chars);
    }
    std::string joined;
    bool first = true;
    // Puts the separator before a leaf unless it is the first. The flag is needed because `joined`
    // may still be empty after a first leaf that is an empty string.
    auto add = [&](auto&& append_one) {
        if (!first) {
            joined.append(kLeafSeparator);
        }
        first = false;
        append_one();
    };
    for (const Json* leaf : leaves) {
        add([&] { script_text(*leaf, joined); });
    }
    for (const std::string& c : chars) {
        add([&] { joined.append(c); });
    }
    // Joining lets one conversion serve all the leaves, and the separator is converted the same
    // way before the split. A single leaf that is an empty string gives no text and so no values.
    const std::string local = out_text(std::move(joined));
    if (!local.empty()) {
        values = gbk_split(local, utf8_to_gbk(kLeafSeparator));
    }
    return static_cast<int>(values.size());
}

} // namespace xq
