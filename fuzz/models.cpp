/*
 * Loads the model files under APPLIANCE_SOURCE_DIR on the first call and returns the same list
 * from then on. A file that cannot be read or parsed aborts the process, so a caller never sees a
 * partial list.
 */
#include "fuzz/models.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace fuzz {

const std::vector<vold::model>& models() {
    static const std::vector<vold::model> all = [] {
        std::vector<vold::model> out;
        // The order here fixes each model's index: a target that takes a byte modulo the four
        // entries turns 6 into index 2.
        for (const char* file : {"sim/vold/models/ry6200.model", "sim/vold/models/ry6400.model",
                                 "sim/vold/models/ry9000.model", "sim/demo/ry9000-tour.model"}) {
            const std::string path = std::string(APPLIANCE_SOURCE_DIR) + "/" + file;
            std::ifstream in(path);
            std::stringstream text;
            text << in.rdbuf();
            vold::model m;
            std::string error;
            if (!in || !vold::parse_model(text.str(), m, error)) {
                std::fprintf(stderr, "%s: %s\n", path.c_str(), error.c_str());
                std::abort();
            }
            out.push_back(std::move(m));
        }
        return out;
    }();
    return all;
}

}  // namespace fuzz
