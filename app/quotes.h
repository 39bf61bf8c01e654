#pragma once
// The splash window's rotating quotes.

#include <random>
#include <string>
#include <vector>

namespace xq {

// The 24 sentences (GBK), one per line, lines joined by CR LF, no final line break.
const std::string& quote_text();

// Shows every sentence once per cycle, in random order, before any repeats.
class QuoteRotation {
public:
    QuoteRotation();
    // The next sentence; refills the pool from quote_text() when it is empty.
    std::string next();

private:
    std::vector<std::string> m_pool; // UI thread only
    std::mt19937 m_random;
};

} // namespace xq
