#pragma once
// JsonDocument: one JSON document read and written by paths in script member notation
// (data.data[0].title).
//
// The document is a native tree. JSON text is parsed, never run; a path is a fixed grammar: a
// first name or an index, then ".name", "[digits]", "['name']" or "[\"name\"]" steps; anything
// else fails as a script syntax error would. Reads give what the script statements of the
// program's JSON object give: numbers in script notation (100, 1e+21, 1e-7), objects as
// "[object Object]", arrays joined with ",", array-index member names enumerated first in
// numeric order, and so on. Paths are relative to the document unless they begin with its
// variable name "da" and name an existing member that way ("da.x"); "data.data" resolves
// below "da".
//
// Texts crossing the interface are local (GBK) text; characters GBK cannot hold come back as
// "?". A string written by set_text keeps its backslashes as U+2400 inside the tree; every
// read turns U+2400 back into a backslash, also in JSON output, where such a backslash is
// written single.
//
// An object belongs to one thread. Copies share one document until either side parses.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace xq {

// What parse reports about a text it refused. Fields the parser does not know stay 0 or empty.
struct ScriptError {
    int number = 0;
    std::string source;
    std::string description;
    std::string help_file;
    int help_context = 0;
    std::string text;
    int line = 0;
    int column = 0;
};

class JsonDocument {
public:
    // Nesting deeper than this is refused by every parse and every write (a write that would
    // nest the document deeper fails and changes nothing), so a hostile page or a run of writes
    // cannot exhaust the stack, and every document can be written out and read back.
    static constexpr int kMaxDepth = 512;

    JsonDocument(); // name "da", initialised: the document is an empty object
    ~JsonDocument();
    JsonDocument(const JsonDocument&);
    JsonDocument& operator=(const JsonDocument&);

    // A fresh empty object as the document, no longer shared with copies.
    void initialise();
    // Replaces the document by the value of `text`. False (document null) when the text is not
    // JSON, nests too deeply, or its value is null.
    bool parse(std::string_view text, ScriptError* error = nullptr);
    // Reads `text` as parse does without keeping it as a tree: every element of the array at
    // member `outer`, then its member `inner`, goes to `element` in order as a document of its
    // own (read by paths from that element, valid during the call only), and `restart` is
    // called whenever a member of either name begins, as a repeated name replaces what came
    // before it. True when parse would return true; on false the elements handed on count for
    // nothing. For a page that only a list inside it matters of: it is never held whole.
    static bool read_elements(std::string_view text, std::string_view outer, std::string_view inner,
        const std::function<void(const JsonDocument&)>& element, const std::function<void()>& restart);
    bool clear();
    std::string to_json() const;
    bool set_text(std::string path, std::string_view text, bool merge = false);
    bool set_json(std::string path, std::string_view json_text);
    // Gives the caller the full path (under "da") and whether it names a value that is not null.
    bool resolve_path(std::string& path) const;
    bool exists(std::string path) const;
    // 0 null or missing, 1 boolean, 2 number, 4 object, 5 array, 6 string, -1 otherwise or when
    // the path cannot be evaluated (a member below a missing parent, a syntax error).
    int type_of(std::string path) const;
    std::string get_text(std::string path, bool as_json = false) const;
    int member_names(std::vector<std::string>& names, std::string path) const;
    int count(std::string path) const;
    JsonDocument get_object(std::string path) const;
    bool append(std::string_view value, std::string path, bool raw = false, bool at_front = false);
    JsonDocument element_object(long long index, std::string path) const;
    std::string element_text(long long index, std::string path, bool as_json = false) const;
    bool set_element(long long index, std::string path, std::string_view value, bool raw = false);
    bool remove_element(long long index, std::string path);
    bool remove(std::string path);
    bool set_number(std::string path, double value);
    double get_number(std::string path) const;
    std::string get_json(std::string path) const;
    int leaf_values(std::vector<std::string>& values, std::string path, bool recursive = false) const;

    const std::string& name() const { return m_name; }

    struct State;

private:
    std::string m_name = "da";
    std::shared_ptr<State> m_state; // shared by copies
};

// A number as the script engine writes it as text (Number.prototype.toString).
std::string script_number_text(double value);

} // namespace xq
