// A CSV file as the console's event report and the fleet's table write it: a header line, then
// one record per line, a field double-quoted (its quotes doubled) when it holds a comma or quote.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace testing_support {

// Each record by the header's names.
std::vector<std::map<std::string, std::string>> csv_records(const std::string& text);

}  // namespace testing_support
