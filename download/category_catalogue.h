#pragma once
// The built-in catalogue of category feeds: one line per category, name "--" request URL,
// each line ending in CR LF. Texts are local (GBK).

#include <string>
#include <vector>

namespace xq {

// The whole table as one text.
const std::string& category_table();
// Names of all lines that contain "--", in table order.
std::vector<std::string> category_names();
// The request URL of a category; "" when the name has no line. "" finds the first line.
std::string category_request_url(const std::string& name);
// The text between the first `left` and the first `right` that starts after it; "" when either
// is missing. "#引号" in the markers stands for a double quote. Searches by whole characters.
std::string text_between(const std::string& text, std::string left, std::string right);

} // namespace xq
