#include <gtest/gtest.h>

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <regex>
#include <functional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "common/command.h"
#include "common/files.h"
#include "tests/support/sandbox_fixture.h"
#include "tests/support/strange_file.h"

namespace {

// While set, every fsync, rename and unlink of this program, in order: the definitions below
// come before the C library's, so the file helper's calls land in them. One thread only.
bool g_recording;
std::vector<std::string> g_calls;

std::string fd_path(int fd) {
    char link[PATH_MAX];
    const std::string proc = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t n = ::readlink(proc.c_str(), link, sizeof link - 1);
    return n > 0 ? std::string(link, static_cast<size_t>(n)) : "?";
}

template <typename Fn>
Fn next_definition(const char* name) {
    return reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" int fsync(int fd) {
    static const auto real = next_definition<int (*)(int)>("fsync");
    if (g_recording) g_calls.push_back("fsync " + fd_path(fd));
    return real(fd);
}

extern "C" int rename(const char* from, const char* to) noexcept {
    static const auto real = next_definition<int (*)(const char*, const char*)>("rename");
    if (g_recording) g_calls.push_back(std::string("rename ") + from + " " + to);
    return real(from, to);
}

extern "C" int unlink(const char* path) noexcept {
    static const auto real = next_definition<int (*)(const char*)>("unlink");
    if (g_recording) g_calls.push_back(std::string("unlink ") + path);
    return real(path);
}

namespace {

using testing_support::Sandbox;

// The names in the sandbox folder `fixed`.
std::set<std::string> names_in(const Sandbox& box, const std::string& fixed) {
    std::set<std::string> names;
    DIR* d = opendir(box.path(fixed).c_str());
    if (!d) return names;
    while (const dirent* e = readdir(d))
        if (e->d_name[0] != '.') names.insert(e->d_name);
    closedir(d);
    return names;
}

// A power cut during a copy or a replacement leaves files beside the target; the next start
// takes them back to one whole file: the new copy when it had finished, else the old file.
TEST(SettleAfterCut, EachLeftoverEndsAsOneWholeFile) {
    const struct {
        const char* name;
        const char* target;  // nullptr: missing
        std::vector<std::pair<const char*, const char*>> beside;  // name under /work, contents
        const char* want_target;                                     // nullptr: missing
        std::set<std::string> want_names;
        bool put_back;
    } cases[] = {
        {"the copy had finished: the old file goes", "factory", {{"f.conf.aside-Ab12Cd", "old"}}, "factory",
         {"f.conf", "src"}, false},
        {"the cut came in the middle of cp", "fact", {{"f.conf.aside-Ab12Cd", "old"}}, "old", {"f.conf", "src"},
         true},
        {"the cut came before cp wrote anything", nullptr, {{"f.conf.aside-Ab12Cd", "old"}}, "old",
         {"f.conf", "src"}, true},
        {"the cut undid the move aside: the placeholder goes", "old", {{"f.conf.aside-Ab12Cd", ""}}, "old",
         {"f.conf", "src"}, false},
        {"an old file that was empty, and no copy yet", nullptr, {{"f.conf.aside-Ab12Cd", ""}}, "",
         {"f.conf", "src"}, true},
        {"a placeholder beside the real old file", "fa", {{"f.conf.aside-Ab12Cd", ""}, {"f.conf.aside-Zz99zz", "old"}},
         "old", {"f.conf", "src"}, true},
        {"names that only look alike stay", "fa",
         {{"f.conf.aside-Ab12C", "x"}, {"f.conf.aside-Ab12Cde", "x"}, {"f.conf.aside-Ab_2Cd", "x"}, {"g.conf.aside-Ab12Cd", "x"}},
         "fa", {"f.conf", "src", "f.conf.aside-Ab12C", "f.conf.aside-Ab12Cde", "f.conf.aside-Ab_2Cd", "g.conf.aside-Ab12Cd"},
         false},
        {"nothing beside it", "fa", {}, "fa", {"f.conf", "src"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Sandbox box;
        box.write("/work/src", "factory");
        if (c.target) box.write("/work/f.conf", c.target);
        for (const auto& [name, text] : c.beside) box.write(std::string("/work/") + name, text);
        const appliance::Settled done = appliance::settle_copy(box.path("/work/f.conf"), {box.path("/nowhere"), box.path("/work/src")});
        EXPECT_EQ(done.put_back, c.put_back);
        EXPECT_EQ(box.exists("/work/f.conf"), c.want_target != nullptr);
        if (c.want_target) {
            EXPECT_EQ(box.read("/work/f.conf"), c.want_target);
        }
        EXPECT_EQ(names_in(box, "/work"), c.want_names);
    }
}

// A replacement's temporary file never became the file: it goes; the file, and whatever only
// looks like a temporary file of another infix (an operator's "n.logbackup"), stay.
TEST(SettleAfterCut, TemporaryFilesOfAReplacementAreRemoved) {
    const struct {
        const char* what;
        std::string_view infix;
        std::set<std::string> removed, kept;
    } cases[] = {
        {"the durable writer's infix", appliance::kTemporaryInfix, {"n.log.new-q1W2e3", "n.log.new-AAAAAA"},
         {"n.logq1W2e3", "n.logbackup", "n.log.new-AAAAA", "n.log.new-AAAAAAA", "n.log.new-AA_AAA",
          "m.log.new-AAAAAA"}},
        {"the check-file writer's, none", "", {"n.logq1W2e3", "n.logbackup"},
         {"n.log.new-q1W2e3", "n.logAAAAA", "n.log.AAAAA", "m.logAAAAAA"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Sandbox box;
        box.write("/work/n.log", "7\n");
        for (const auto& set : {c.removed, c.kept})
            for (const std::string& name : set) box.write("/work/" + name, "8");
        EXPECT_EQ(appliance::remove_temporaries(box.path("/work/n.log"), c.infix).removed, c.removed.size());
        std::set<std::string> want = c.kept;
        want.insert("n.log");
        EXPECT_EQ(names_in(box, "/work"), want);
        EXPECT_EQ(box.read("/work/n.log"), "7\n");
    }
}

// A cut in the middle of the copy command: what copy_whole leaves is what the start-up step
// takes back to the old file; after a copy that finished, only the new file is there.
struct CutDuringCopy : appliance::CommandRunner {
    std::string target;
    int run(std::string_view) override {
        FILE* f = std::fopen(target.c_str(), "w");
        std::fputs("fac", f);  // the first bytes of the copy
        std::fclose(f);
        throw std::runtime_error("power cut");
    }
    FILE* open_read(std::string_view) override { return nullptr; }
    int close_read(FILE*) override { return -1; }
};

TEST(SettleAfterCut, WhatACutCopyLeavesIsPutBack) {
    Sandbox box;
    box.write("/work/src", "factory");
    box.write("/work/f.conf", "old");
    CutDuringCopy cut;
    cut.target = box.path("/work/f.conf");
    appliance::set_commands(&cut);
    EXPECT_THROW(appliance::copy_whole("cp", box.path("/work/src"), box.path("/work/f.conf")), std::runtime_error);
    appliance::set_commands(nullptr);
    EXPECT_EQ(names_in(box, "/work").size(), 3u) << "the copy's first bytes, the old file beside it, the source";
    EXPECT_TRUE(appliance::settle_copy(box.path("/work/f.conf"), {box.path("/work/src")}).put_back);
    EXPECT_EQ(box.read("/work/f.conf"), "old");
    EXPECT_EQ(names_in(box, "/work"), (std::set<std::string>{"f.conf", "src"}));
}

// The limit is what keeps a reader from taking an endless file whole: a file over it is refused
// (EFBIG), one at it is read. Sizes on both sides of a read's 4096-byte piece.
TEST(ReadRegular, FileOverItsLimitIsRefused) {
    const struct {
        size_t size, limit;
        bool read;
    } cases[] = {
        {0, 0, true},        {1, 0, false},       {10, 10, true},       {11, 10, false},
        {4096, 4096, true},  {4097, 4096, false}, {9000, 8192, false},  {9000, 100000, true},
    };
    Sandbox box;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.size) + " bytes, limit " + std::to_string(c.limit));
        const std::string text(c.size, 'r');
        box.write("/work/f", text);
        std::string out = "before";
        struct stat st{};
        errno = 0;
        EXPECT_EQ(appliance::read_regular(box.path("/work/f"), out, c.limit, &st), c.read);
        if (c.read) {
            EXPECT_TRUE(out == text) << out.size();
        } else {
            EXPECT_EQ(errno, EFBIG);
            EXPECT_LE(out.size(), c.limit);
        }
        EXPECT_EQ(st.st_size, static_cast<off_t>(c.size));
    }
}

// What a restore may copy onto: the place itself must be a regular file or empty. A link passes
// for the file it names to stat, and a copy through it would land somewhere else.
TEST(RegularOrMissing, ThePlaceItselfNotWhatALinkNames) {
    using testing_support::StrangeKind;
    enum Kind { regular, missing, link, fifo, folder };
    const struct {
        const char* what;
        Kind kind;
        const char* link_to;  // for a link: what it names
        bool ok;
    } cases[] = {
        {"regular file", regular, nullptr, true},
        {"missing", missing, nullptr, true},
        {"link to a regular file", link, "/work/file", false},
        {"link to nothing", link, "/work/none", false},
        {"link to a folder", link, "/work/dir", false},
        {"FIFO", fifo, nullptr, false},
        {"folder", folder, nullptr, false},
    };
    Sandbox box;
    box.write("/work/file", "x");
    box.mkdir("/work/dir");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string place = box.path("/work/place");
        ::unlink(place.c_str());
        ::rmdir(place.c_str());
        if (c.kind == regular) box.write("/work/place", "y");
        if (c.kind == link) {
            ASSERT_EQ(::symlink(box.path(c.link_to).c_str(), place.c_str()), 0);
        }
        if (c.kind == fifo) testing_support::make_strange_file(place, StrangeKind::fifo_without_writer);
        if (c.kind == folder) testing_support::make_strange_file(place, StrangeKind::directory);
        EXPECT_EQ(appliance::regular_or_missing(place), c.ok);
    }
}

// A copy keeps what a cp onto the old file keeps: the target's mode and owner with a plain cp
// (a 0644 copy over a 0755 program must leave it runnable), the source's with cp -a. Moving the
// old file aside used to let cp create a new file with the source's mode and the umask.
TEST(CopyWhole, TargetKeepsItsModeAndOwnerAsACpOntoItWould) {
    // What this process may do decides what a cp onto the file keeps: only with the rights of
    // root over the file (not as a user, nor as root of a container whose user namespace maps
    // no such uid) does a file change owner, and a write keep its set-ID bits.
    Sandbox probe;
    probe.write("/probe", "", 0644);
    const std::string probe_path = probe.path("/probe");
    const bool root = ::chown(probe_path.c_str(), 1234, 1234) == 0;
    bool set_id_kept = false;
    if (::chmod(probe_path.c_str(), 04750) == 0) {
        const int fd = ::open(probe_path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
        if (fd >= 0) {
            if (::write(fd, "x", 1) != 1) ADD_FAILURE() << "cannot write " << probe_path;
            ::close(fd);
        }
        struct stat st{};
        set_id_kept = ::stat(probe_path.c_str(), &st) == 0 && (st.st_mode & 04000);
    }
    const struct {
        const char* what;
        const char* command;
        mode_t old_mode;  // 0: no old file
        uid_t old_owner;
        mode_t want_mode;
        uid_t want_owner;
    } cases[] = {
        {"plain cp over a program", "/bin/cp /mnt/w/src /mnt/w/f", 0755, 1234, 0755, 1234},
        {"plain cp over a set-user-ID program", "/bin/cp /mnt/w/src /mnt/w/f", 04750, 1234, 04750, 1234},
        {"plain cp over a private file", "/bin/cp /mnt/w/src /mnt/w/f", 0600, 1234, 0600, 1234},
        {"cp -a takes the source's", "/bin/cp -a /mnt/w/src /mnt/w/f", 0755, 1234, 0640, 0},
        {"a new file as cp makes it", "/bin/cp -a /mnt/w/src /mnt/w/f", 0, 0, 0640, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Sandbox box;
        box.link_tool("cp");
        box.write("/mnt/w/src", "new contents", 0640);
        if (c.old_mode) {
            box.write("/mnt/w/f", "old", c.old_mode);
            if (root) {
                ASSERT_EQ(::chown(box.path("/mnt/w/f").c_str(), c.old_owner, c.old_owner), 0);
            }
            ASSERT_EQ(::chmod(box.path("/mnt/w/f").c_str(), c.old_mode), 0);
        }
        EXPECT_EQ(appliance::copy_whole(c.command, box.path("/mnt/w/src"), box.path("/mnt/w/f")),
                  appliance::CopyOutcome::copied);
        EXPECT_EQ(box.read("/mnt/w/f"), "new contents");
        struct stat st{};
        ASSERT_EQ(::lstat(box.path("/mnt/w/f").c_str(), &st), 0);
        const mode_t want = set_id_kept ? c.want_mode : c.want_mode & 0777;
        EXPECT_EQ(st.st_mode & 07777, want) << std::oct << (st.st_mode & 07777);
        if (root) {
            EXPECT_EQ(st.st_uid, c.want_owner);
            EXPECT_EQ(st.st_gid, c.want_owner);
        }
        EXPECT_EQ(names_in(box, "/mnt/w"), (std::set<std::string>{"f", "src"}));
    }
}

// A copy of the source by the test itself, which flushes nothing, as cp does not.
struct CopyBytes : appliance::CommandRunner {
    std::string source, target;
    int run(std::string_view) override {
        FILE* in = std::fopen(source.c_str(), "rb");
        FILE* out = std::fopen(target.c_str(), "wb");
        for (int c; in && out && (c = std::fgetc(in)) != EOF;) std::fputc(c, out);
        if (in) std::fclose(in);
        if (out) std::fclose(out);
        return in && out ? 0 : 1;
    }
    FILE* open_read(std::string_view) override { return nullptr; }
    int close_read(FILE*) override { return -1; }
};

// The order that makes the writers durable, which only a power cut would otherwise show: the new
// contents on storage before they take the file's name (the durable writer's rename) or before
// the old file goes (copy_whole's unlink), and each change of the folder flushed after it.
TEST(DurableOrder, FlushesComeBeforeTheRenameAndBeforeTheOldFileGoes) {
    Sandbox box;
    box.write("/work/src", "new");
    CopyBytes copy;
    copy.source = box.path("/work/src");
    copy.target = box.path("/work/f");
    const struct {
        const char* what;
        std::function<bool()> write;
        std::vector<std::string> calls;
    } cases[] = {
        {"durable writer",
         [&] { return appliance::replace_file(box.path("/work/f"), "new", 0644) == 0; },
         {"fsync /work/f.new-XXXXXX", "rename /work/f.new-XXXXXX /work/f", "fsync /work"}},
        {"copy over an old file",
         [&] {
             return appliance::copy_whole("cp", box.path("/work/src"), box.path("/work/f")) ==
                    appliance::CopyOutcome::copied;
         },
         {"rename /work/f /work/f.aside-XXXXXX", "fsync /work/f", "fsync /work",
          "unlink /work/f.aside-XXXXXX", "fsync /work"}},
    };
    appliance::set_commands(&copy);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        box.write("/work/f", "old");
        g_calls.clear();
        g_recording = true;
        const bool written = c.write();
        g_recording = false;
        EXPECT_TRUE(written);
        EXPECT_EQ(box.read("/work/f"), "new");
        std::vector<std::string> calls;
        for (std::string call : g_calls) {
            for (size_t at; (at = call.find(box.root())) != std::string::npos;)
                call.erase(at, box.root().size());
            const std::regex random("(\\.new-|\\.aside-)[A-Za-z0-9]{6}");
            calls.push_back(std::regex_replace(call, random, "$1XXXXXX"));
        }
        EXPECT_EQ(calls, c.calls);
    }
    appliance::set_commands(nullptr);
}

}  // namespace
