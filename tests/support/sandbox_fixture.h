// A fresh sandbox root for one test: a short directory under /tmp laid out like the appliance,
// APPLIANCE_ROOT pointing at it for the life of the object, removed again at the end.
#pragma once

#include <string>
#include <sys/types.h>

namespace testing_support {

class Sandbox {
public:
    Sandbox();
    ~Sandbox();
    Sandbox(const Sandbox&) = delete;
    Sandbox& operator=(const Sandbox&) = delete;

    const std::string& root() const { return root_; }
    // D followed by an appliance path ("/mnt/bin/snmpd" -> D/mnt/bin/snmpd).
    std::string path(const std::string& fixed) const { return root_ + fixed; }

    // Writes a file (creating its folders), replacing what was there.
    void write(const std::string& fixed, const std::string& content, mode_t mode = 0644) const;
    std::string read(const std::string& fixed) const;  // "" when missing
    bool exists(const std::string& fixed) const;
    void mkdir(const std::string& fixed) const;

    // An executable stub at `fixed` that appends "<fixed> <args>" to D/stub.log, then runs
    // `body` (shell text, may be empty).
    void stub(const std::string& fixed, const std::string& body = "") const;
    // The lines the stubs have logged so far.
    std::string stub_log() const { return read("/stub.log"); }
    // Links a real tool (found on the machine's /usr/bin or /bin) into D/bin under `name`.
    void link_tool(const std::string& name) const;

private:
    std::string root_;
};

}  // namespace testing_support
