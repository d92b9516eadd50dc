// A small tmpfs of the test's own, in a child process with a private mount namespace, so that a
// test can fill a file system without touching the machine's. Needs root (or a user namespace
// that owns the mount namespace); where it cannot be made the caller skips. Gtest assertions do
// not work in the child: the body reports through its exit status and files outside the tmpfs.
#pragma once

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

namespace full_fs {

// Exit status of a child that could not make its tmpfs; the reason is in the why file.
constexpr int kCannot = 125;

struct Outcome {
    bool made = false;    // the tmpfs was there for the body
    int status = -1;      // the body's exit status
    std::string why_not;  // when !made
};

// Mounts a tmpfs of `kib` KiB on `dir` (an existing folder) in a fresh mount namespace and runs
// `body` there; `why_file` (outside `dir`) receives the reason when the mount cannot be made.
inline Outcome in_private_tmpfs(const std::string& dir, int kib, const std::string& why_file,
                                const std::function<int()>& body) {
    std::fflush(nullptr);
    pid_t pid = ::fork();
    if (pid < 0) return {false, -1, std::string("fork: ") + std::strerror(errno)};
    if (pid == 0) {
        auto cannot = [&](const char* what) {
            std::string text = std::string(what) + ": " + std::strerror(errno);
            if (FILE* f = std::fopen(why_file.c_str(), "w")) {
                std::fputs(text.c_str(), f);
                std::fclose(f);
            }
            _exit(kCannot);
        };
        if (::unshare(CLONE_NEWNS) != 0) cannot("unshare(CLONE_NEWNS)");
        // Nothing mounted here may reach the machine's own namespace.
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            cannot("making / private");
        std::string options = "size=" + std::to_string(kib) + "k,mode=0755";
        if (::mount("tmpfs", dir.c_str(), "tmpfs", 0, options.c_str()) != 0) cannot("mount tmpfs");
        int status = body();
        std::fflush(nullptr);
        _exit(status);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == kCannot) {
        std::string why;
        if (FILE* f = std::fopen(why_file.c_str(), "r")) {
            char buf[256] = {};
            if (std::fgets(buf, sizeof buf, f)) why = buf;
            std::fclose(f);
        }
        return {false, -1, why};
    }
    return {true, WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), ""};
}

// Fills the file system that holds `dir` until not one more byte fits.
inline void fill(const std::string& dir) {
    int fd = ::open((dir + "/filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return;
    char block[4096] = {};
    for (size_t n = sizeof block; n > 0; n /= 2)
        while (::write(fd, block, n) == static_cast<ssize_t>(n)) {
        }
    ::close(fd);
}

}  // namespace full_fs
