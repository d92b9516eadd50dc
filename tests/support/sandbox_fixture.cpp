/*
 * Builds a throwaway directory tree for one test and points the APPLIANCE_ROOT environment
 * variable at it. The constructor makes the folders and sets the variable; the destructor unsets
 * it and deletes the tree. In between, appliance paths are mapped into the tree by putting root_
 * in front. The variable belongs to the whole process, so one object should live at a time.
 */
#include "tests/support/sandbox_fixture.h"

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <ftw.h>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace testing_support {

namespace {

// Returning 0 keeps nftw walking, so an entry that cannot be removed does not stop the rest.
int remove_entry(const char* path, const struct stat*, int, FTW*) {
    ::remove(path);
    return 0;
}

void make_dirs(const std::string& dir) {
    // For "/a/b" this makes "/a" at i = 2 and "/a/b" at i = 4; mkdir's failure on a folder already
    // there is ignored.
    for (size_t i = 1; i <= dir.size(); ++i) {
        if (i == dir.size() || dir[i] == '/') ::mkdir(dir.substr(0, i).c_str(), 0755);
    }
}

}  // namespace

Sandbox::Sandbox() {
    char tmpl[] = "/tmp/apXXXXXX";
    if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
    root_ = tmpl;
    for (const char* d : {"/bin", "/sbin", "/usr/bin", "/usr/sbin", "/mnt/bin/back", "/mnt/apps",
                          "/etc/default", "/tmp", "/var/log", "/dev"})
        make_dirs(root_ + d);
    setenv("APPLIANCE_ROOT", root_.c_str(), 1);
}

Sandbox::~Sandbox() {
    unsetenv("APPLIANCE_ROOT");
    // Only ever a directory this object made under /tmp.
    if (root_.rfind("/tmp/ap", 0) == 0) nftw(root_.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

void Sandbox::write(const std::string& fixed, const std::string& content, mode_t mode) const {
    std::string p = path(fixed);
    make_dirs(p.substr(0, p.rfind('/')));
    {
        std::ofstream out(p, std::ios::binary | std::ios::trunc);
        out << content;
    }
    ::chmod(p.c_str(), mode);
}

std::string Sandbox::read(const std::string& fixed) const {
    std::ifstream in(path(fixed), std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

bool Sandbox::exists(const std::string& fixed) const {
    struct stat st{};
    // lstat does not follow links, so a dangling link counts as existing.
    return ::lstat(path(fixed).c_str(), &st) == 0;
}

void Sandbox::mkdir(const std::string& fixed) const { make_dirs(path(fixed)); }

void Sandbox::stub(const std::string& fixed, const std::string& body) const {
    // The log line comes before the body, so a call is recorded even when the body exits early.
    write(fixed,
          "#!/bin/sh\necho \"" + fixed + " $*\" >> '" + root_ + "/stub.log'\n" + body + "\n",
          0755);
}

void Sandbox::link_tool(const std::string& name) const {
    for (const char* dir : {"/usr/bin/", "/bin/"}) {
        std::string real = std::string(dir) + name;
        if (::access(real.c_str(), X_OK) == 0) {
            std::string link = path("/bin/" + name);
            ::unlink(link.c_str());
            if (::symlink(real.c_str(), link.c_str()) != 0)
                throw std::runtime_error("symlink failed: " + link);
            return;
        }
    }
    throw std::runtime_error("no such tool: " + name);
}

}  // namespace testing_support
