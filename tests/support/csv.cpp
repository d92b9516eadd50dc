#include "tests/support/csv.h"

#include <sstream>

namespace testing_support {

namespace {

std::vector<std::string> fields(const std::string& line) {
    std::vector<std::string> out(1);
    bool quoted = false;
    for (size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (quoted && c == '"' && i + 1 < line.size() && line[i + 1] == '"') out.back() += '"', ++i;
        else if (c == '"') quoted = !quoted;
        else if (c == ',' && !quoted) out.emplace_back();
        else out.back() += c;
    }
    return out;
}

}  // namespace

std::vector<std::map<std::string, std::string>> csv_records(const std::string& text) {
    std::vector<std::map<std::string, std::string>> out;
    std::istringstream in(text);
    std::string line;
    if (!std::getline(in, line)) return out;
    const std::vector<std::string> head = fields(line);
    while (std::getline(in, line)) {
        const std::vector<std::string> f = fields(line);
        std::map<std::string, std::string> r;
        for (size_t k = 0; k < head.size(); ++k) r[head[k]] = k < f.size() ? f[k] : "";
        out.push_back(std::move(r));
    }
    return out;
}

}  // namespace testing_support
