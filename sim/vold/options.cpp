/*
 * Fills one `options` record from the argument vector, or refuses the command line as a whole.
 * parse_options goes over the arguments twice, first for help and version, then for the switches,
 * whose values the small converters check before storing them. Values are stored as they are read,
 * so after a false return the record may be half filled.
 */
#include "sim/vold/options.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "sim/vold/junk.h"

namespace vold {

namespace {

bool to_seed(const char* s, unsigned long long& out) {
    char* end = nullptr;
    errno = 0;
    const unsigned long long v = std::strtoull(s, &end, 10);
    // strtoull would wrap "-1" to the largest value, hence the test for a minus sign. A number too
    // large shows in errno, so errno is cleared before the call.
    if (!*s || *end || *s == '-' || errno) return false;
    out = v;
    return true;
}

}  // namespace

bool to_int(const char* s, int& out) {
    char* end = nullptr;
    long v = std::strtol(s, &end, 10);
    // A number too large for long comes back as LONG_MAX, which the upper limit refuses, so errno
    // needs no look here.
    if (!*s || *end || v < 0 || v > 1000000) return false;
    out = static_cast<int>(v);
    return true;
}

bool to_rate(const char* s, double& out) {
    char* end = nullptr;
    const double v = std::strtod(s, &end);
    // Written as !(v >= 0) so that "nan" fails too: every ordered comparison with NaN is false.
    // "inf" fails the upper limit.
    if (!*s || *end || !(v >= 0) || v > 100000) return false;
    out = v;
    return true;
}

bool parse_tags(const std::string& word, bool& zero) {
    if (word != "echo" && word != "zero") return false;
    zero = word == "zero";
    return true;
}

void usage(std::FILE* to) {
    std::fprintf(to,
                 "usage: virtual_olt --model FILE [--reboot-polls N] [--silent] [--late-ms N]\n"
                 "                   [--mismatch N] [--foreign] [--empty]\n"
                 "       virtual_olt --serve LIST [--quiet] [--reboot-polls N] [switches]\n"
                 "  events: [--events FILE] [--event-log FILE] [--churn RATE] [--seed N]\n"
                 "          [--churn-kinds onu,pon,card] [--churn-shown] [--dying-polls N] [--event-seq FIRST/STEP]\n"
                 "  free fields: [--junk all|none|FIELD,..] [--junk-seed N] [--tags echo|zero] [--jitter-ms N]\n"
                 "       virtual_olt --help | --version\n");
}

bool parse_options(int argc, char** argv, options& o) {
    bool junk_seed_given = false;
    // Help and version win even after a wrong argument, because this pass ends before any switch
    // is checked.
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "-h") == 0 || std::strcmp(argv[i], "--help") == 0) {
            o.help = true;
            return true;
        }
        if (std::strcmp(argv[i], "--version") == 0) {
            o.version = true;
            return true;
        }
    }
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const bool has_arg = i + 1 < argc;
        // A switch that converts its value does so inside its condition and steps over it on
        // success. A bad value falls through the chain to the final return false: for "--late-ms
        // x" to_int fails and no later name matches.
        if (a == "--model" && has_arg) o.model_path = argv[++i];
        else if (a == "--serve" && has_arg) o.serve_path = argv[++i];
        else if (a == "--quiet") o.quiet = true;
        else if (a == "--reboot-polls" && has_arg && to_int(argv[i + 1], o.reboot_polls)) ++i;
        else if (a == "--late-ms" && has_arg && to_int(argv[i + 1], o.sw.late_ms)) ++i;
        else if (a == "--mismatch" && has_arg && to_int(argv[i + 1], o.sw.mismatch)) ++i;
        else if (a == "--silent") o.sw.silent = true;
        else if (a == "--foreign") o.sw.foreign = true;
        else if (a == "--empty") o.sw.empty = true;
        else if (a == "--events" && has_arg) o.events_path = argv[++i];
        else if (a == "--event-log" && has_arg) o.event_log_path = argv[++i];
        else if (a == "--dying-polls" && has_arg && to_int(argv[i + 1], o.dying_polls) && o.dying_polls > 0) ++i;
        else if (a == "--churn-kinds" && has_arg && parse_churn_kinds(argv[i + 1], o.churn_kinds)) ++i;
        else if (a == "--churn" && has_arg && to_rate(argv[i + 1], o.churn_rate)) ++i;
        else if (a == "--churn-shown") o.churn_shown = true;
        else if (a == "--seed" && has_arg && to_seed(argv[i + 1], o.seed)) ++i;
        else if (a == "--junk" && has_arg && parse_junk_fields(argv[i + 1], o.sw.junk)) ++i;
        else if (a == "--junk-seed" && has_arg && to_seed(argv[i + 1], o.junk_seed)) ++i, junk_seed_given = true;
        else if (a == "--tags" && has_arg && parse_tags(argv[i + 1], o.sw.tags_zero)) ++i;
        else if (a == "--jitter-ms" && has_arg && to_int(argv[i + 1], o.sw.jitter_ms)) ++i;
        else if (a == "--event-seq" && has_arg &&
                 std::sscanf(argv[i + 1], "%llu/%llu", &o.seq_first, &o.seq_step) == 2 && o.seq_first >= 1 &&
                 o.seq_step >= 1)
            ++i;
        else
            return false;
    }
    // Decided after the loop, so --seed counts wherever it stands on the line.
    if (!junk_seed_given) o.junk_seed = o.seed;
    // Exactly one of --model and --serve must be given; both or neither is refused.
    return o.model_path.empty() != o.serve_path.empty();
}

}  // namespace vold
