#include "sim/console/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <iterator>
#include <optional>
#include <sstream>

#include "sim/console/server_internal.h"
#include "sim/read_input.h"

namespace console {

namespace {

// Write end of the pipe that carries signals into the loop. It is global because a signal handler
// gets no context, and run() sets it before installing the handlers.
int g_signal_pipe = -1;

// A fleet after a power cut connects all at once: a short queue drops SYNs, and each dropped
// one costs its agent a retransmission a second or more later. The kernel caps it at somaxconn.
constexpr int kBacklog = 4096;

// What an epoll event names besides a connection (whose place in slots_ it carries).
constexpr uint64_t kTags = uint64_t{1} << 32;  // above every place
constexpr uint64_t kSignalTag = kTags, kListenTag = kTags + 1, kListenPlainTag = kTags + 2, kStdinTag = kTags + 3,
                   kLogTag = kTags + 4;

// The lines of a connection's record that its turn reads first: up to the splitter's state.
void prefetch_conn(const Conn* c) {
    const char* at = reinterpret_cast<const char*>(c);
    for (size_t line = 0; line < 5 * 64; line += 64) __builtin_prefetch(at + line);
}

// Does nothing but a write(), which is allowed in a signal handler; the loop acts on the byte
// later. The pipe is non-blocking, so a full one loses the byte instead of hanging the handler.
void on_signal(int sig) {
    unsigned char b = static_cast<unsigned char>(sig);
    [[maybe_unused]] ssize_t r = write(g_signal_pipe, &b, 1);
}

}  // namespace

// Readable unless --no-read (hang-ups and errors come regardless), writable while bytes wait.
void Server::watch(Conn& c) {
    epoll_event ev{};
    // A TLS link reads its handshake even under --no-read.
    const bool reads = !opt_.no_read || (c.tls && !c.tls->established());
    ev.events = (reads ? uint32_t{EPOLLIN} : 0u) | (c.out.empty() ? 0u : uint32_t{EPOLLOUT});
    ev.data.u64 = c.slot;
    c.want_out = !c.out.empty();
    epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, c.fd.get(), &ev);
}

void Server::listen_watch(bool on) {
    if (on == listening_) return;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = kListenTag;
    epoll_ctl(epoll_.get(), on ? EPOLL_CTL_ADD : EPOLL_CTL_DEL, listen_.get(), &ev);
    if (listen_plain_) {
        ev.data.u64 = kListenPlainTag;
        epoll_ctl(epoll_.get(), on ? EPOLL_CTL_ADD : EPOLL_CTL_DEL, listen_plain_.get(), &ev);
    }
    listening_ = on;
}

void Server::event(const std::string& text) { out_.line(text); }

std::string Server::title() const {
    return "mgmt_console " + opt_.address + ":" + std::to_string(tls_ ? opt_.tls_port : kPort) + (tls_ ? " TLS" : "") + "   " + std::to_string(conns_.size()) +
           (conns_.size() == 1 ? " connection" : " connections") +
           (verify_.empty() ? "" : "   verified " + std::to_string(verify_.checked()) + ", wrong " + std::to_string(verify_.wrong()));
}

bool Server::listen_on(appliance::unique_fd& fd, unsigned port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET, opt_.address.c_str(), &sa.sin_addr) != 1) {
        std::fprintf(stderr, "mgmt_console: not an IPv4 address: %s\n", opt_.address.c_str());
        return false;
    }
    fd.reset(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    int one = 1;
    if (!fd || setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
        (opt_.rcvbuf > 0 && setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &opt_.rcvbuf, sizeof opt_.rcvbuf) != 0) ||
        bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(fd.get(), kBacklog) != 0) {
        std::fprintf(stderr, "mgmt_console: cannot listen on %s:%u: %s\n", opt_.address.c_str(), port,
                     errno_text(errno).c_str());
        return false;
    }
    return true;
}

void Server::accept_one(appliance::unique_fd& listener, bool tls) {
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    int fd = accept4(listener.get(), reinterpret_cast<sockaddr*>(&peer), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED) return;
        // Out of descriptors the listener stays readable: pause instead of spinning on it.
        event("error accept: " + errno_text(errno) + "; accepting again in 1 s");
        accept_after_ = Steady::now() + 1s;
        listen_watch(false);
        return;
    }
    char addr[INET_ADDRSTRLEN] = "?";
    inet_ntop(AF_INET, &peer.sin_addr, addr, sizeof addr);
    Conn& c = conns_[next_id_];
    c.id = next_id_++;
    c.follow.conn = c.id;
    c.verify.conn = c.id;
    c.fd.reset(fd);
    if (free_slots_.empty()) {
        c.slot = static_cast<uint32_t>(slots_.size());
        slots_.push_back(&c);
    } else {
        c.slot = free_slots_.back();
        free_slots_.pop_back();
        slots_[c.slot] = &c;
    }
    ++accepted_;
    epoll_event ev{};
    ev.events = opt_.no_read && !tls ? 0u : uint32_t{EPOLLIN};
    ev.data.u64 = c.slot;
    epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &ev);
    c.peer = std::string(addr) + ":" + std::to_string(ntohs(peer.sin_port));
    if (!current_chosen_) current_ = c.id;
    sockaddr_in local{};
    socklen_t local_len = sizeof local;
    getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_len);
    pcap_.opened(c.id, peer, local);
    view_.opened(c.view, c.id, c.peer, std::chrono::system_clock::now());
    if (tls) c.tls = std::make_unique<TlsLink>(*tls_);
    event(c, "accept peer=" + c.peer + (opt_.no_read ? " reading=no" : "") + (tls ? " tls=on" : ""));
}

int Server::timeout_ms(Steady::time_point now) const {
    std::optional<Steady::time_point> due;
    auto consider = [&](Steady::time_point t) {
        if (!due || t < *due) due = t;
    };
    for (const Feeder* f : {&stdin_feed_, &script_feed_}) {
        if (f->lines.empty()) continue;
        if (f->wake > now) consider(f->wake);
        else if (f->waiting) consider(std::min(f->wait_until, now + 100ms));  // the agent's first report ends it
        else consider(now);
    }
    for (unsigned id : busy_) {
        const Conn& c = conns_.at(id);
        for (const auto& [fid, s] : c.sent)
            consider(s.at + (s.overdue ? std::chrono::duration_cast<Steady::duration>(kForgetAfter)
                                       : std::chrono::milliseconds(opt_.return_ms)));
        if (!c.queue.empty()) consider(c.next_write);
    }
    if (!opt_.stats.empty()) consider(next_stats_);
    if (!stdin_polled_ && stdin_open_) consider(now);
    if (event_logs_.behind()) consider(now);  // a backlog: the next turn reads on
    if (Steady::time_point t = out_.next_refresh(view_); t != Steady::time_point::max()) consider(t);
    if (opt_.run_for > 0) consider(end_);
    if (!listening_) consider(accept_after_);
    if (!due) return -1;
    if (*due <= now) return 0;
    // Rounded up: a timer less than a millisecond away would otherwise be waited for with no
    // wait at all, turn after turn (the statistics file's, every second, cost a few hundred
    // turns each time).
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(*due - now).count();
    return static_cast<int>(std::min<long long>(ms, 60000));
}

int Server::run() {
    plain_ = opt_.plain || !opt_.view;
    int p[2];
    if (pipe2(p, O_CLOEXEC | O_NONBLOCK) != 0) return 1;
    sig_r_.reset(p[0]);
    sig_w_.reset(p[1]);
    g_signal_pipe = sig_w_.get();
    struct sigaction sa{};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGHUP, &sa, nullptr);
    sigaction(SIGWINCH, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);

    if (!opt_.script.empty()) {
        constexpr size_t kScriptBytes = size_t{16} << 20;  // typed commands; raw frames many times over
        std::string text, why;
        if (!sim::read_input(opt_.script, text, kScriptBytes, why)) {
            std::fprintf(stderr, "mgmt_console: cannot read script %s: %s\n", opt_.script.c_str(), why.c_str());
            return 1;
        }
        std::istringstream in(text);
        for (std::string line; std::getline(in, line);) script_feed_.lines.push_back(line);
    }
    if (!opt_.tls_cert.empty()) {
        tls_ = std::make_unique<TlsServer>();
        std::string error;
        if (!tls_->load(opt_.tls_cert, opt_.tls_key, opt_.tls_ca, error)) {
            std::fprintf(stderr, "mgmt_console: TLS: %s\n", error.c_str());
            return 1;
        }
    }
    if (!verify_start() || !listen_on(listen_, tls_ ? opt_.tls_port : kPort) ||
        (opt_.also_plain && !listen_on(listen_plain_, kPort))) {
        return 1;
    }
    if (!open_event_log()) return 1;
    if (!opt_.pcap.empty()) {
        std::string error;
        if (!pcap_.open(opt_.pcap, error)) {
            std::fprintf(stderr, "mgmt_console: %s\n", error.c_str());
            return 1;
        }
    }
    epoll_.reset(epoll_create1(EPOLL_CLOEXEC));
    if (!epoll_) return 1;
    view_.set_fleet(opt_.fleet);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = kSignalTag;
    epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, sig_r_.get(), &ev);
    listen_watch(true);
    ev.data.u64 = kStdinTag;
    // A regular file or /dev/null cannot be watched: it is always readable, so it is read on
    // every turn of the loop until its end.
    stdin_polled_ = epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, STDIN_FILENO, &ev) == 0;
    if (event_logs_.watch_fd() >= 0) {
        ev.data.u64 = kLogTag;
        epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, event_logs_.watch_fd(), &ev);
    }
    out_.begin();
    event("listen address=" + opt_.address + " port=" + std::to_string(tls_ ? opt_.tls_port : kPort) +
          (tls_ ? " tls=on" : ""));
    if (listen_plain_) event("listen address=" + opt_.address + " port=" + std::to_string(kPort));
    end_ = Steady::now() + std::chrono::milliseconds(static_cast<long>(opt_.run_for * 1000));

    epoll_event ready[256];
    while (!quit_) {
        Steady::time_point now = Steady::now();
        if (!stdin_polled_ && stdin_open_) read_stdin();
        feed(script_feed_, now);
        feed(stdin_feed_, now);
        write_queued(now);
        check_overdue(now);
        if (opt_.run_for > 0 && now >= end_) break;
        out_.refresh(view_, [this] { return title(); }, now);
        write_stats(now);
        if (quit_) break;
        if (!listening_ && now >= accept_after_) listen_watch(true);

        int wait = timeout_ms(now);
        if (opt_.fleet && wait != 0) {
            // A fleet's frames come from many agents a few at a time: gathering them for a moment
            // makes one turn of the loop serve many (at most 2 ms more on a round trip).
            timespec gather{0, 2000000};
            nanosleep(&gather, nullptr);
        }
        int n = epoll_wait(epoll_.get(), ready, 256, wait);
        if (n < 0 && errno != EINTR) {
            event("error epoll: " + errno_text(errno));
            break;
        }
        // One time for every frame this turn reads, on both clocks: the turn's reads take a
        // fraction of a millisecond, and two clock readings per read cost more than that
        // precision is worth.
        read_at_ = Steady::now();
        read_wall_ = std::chrono::system_clock::now();
        // Events logged before these frames came are known before the frames are looked at.
        bool heard = n == static_cast<int>(std::size(ready));
        for (int i = 0; i < n && !heard; ++i) heard = ready[i].data.u64 == kLogTag;
        follow_event_log(heard);
        // A thousand connections' records are not in the cache: each is asked for a few events
        // ahead of its turn.
        constexpr int kAhead = 4;
        auto ask = [&](const epoll_event& e) {
            if (e.data.u64 < slots_.size() && slots_[e.data.u64]) prefetch_conn(slots_[e.data.u64]);
        };
        for (int i = 0; i < std::min(n, kAhead); ++i) ask(ready[i]);
        for (int i = 0; i < n; ++i) {
            if (i + kAhead < n) ask(ready[i + kAhead]);
            const uint64_t key = ready[i].data.u64;
            const uint32_t r = ready[i].events;
            if (key == kSignalTag) {
                unsigned char sig[16];
                ssize_t got = read(sig_r_.get(), sig, sizeof sig);
                for (ssize_t k = 0; k < got; ++k) {
                    if (sig[k] == SIGWINCH) out_.redraw_soon();
                    else quit_ = true;
                }
            } else if (key == kListenTag || key == kListenPlainTag) {
                // A burst of agents (a fleet after a power cut) is taken in one turn.
                const bool plain_port = key == kListenPlainTag;
                for (int k = 0; k < 64 && listening_; ++k) {
                    const uint64_t before = accepted_;
                    accept_one(plain_port ? listen_plain_ : listen_, tls_ && !plain_port);
                    if (accepted_ == before) break;
                }
            } else if (key == kLogTag) {
                // Read above, before the frames.
            } else if (key == kStdinTag) {
                read_stdin();
                if (!stdin_open_) epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, STDIN_FILENO, nullptr);
            } else {
                Conn* conn = key < slots_.size() ? slots_[key] : nullptr;
                if (!conn) continue;  // ended earlier in this batch
                Conn& c = *conn;
                if (r & EPOLLOUT) flush_out(c);
                if (c.gone) continue;
                if (r & (EPOLLIN | EPOLLHUP | EPOLLERR)) {
                    if (opt_.no_read && !(r & EPOLLIN)) {
                        if (r & (EPOLLHUP | EPOLLERR)) drop(c.id, "peer");
                    } else {
                        read_from(c);
                    }
                }
            }
        }
        announce_events();
        gone_.clear();
        free_slots_.insert(free_slots_.end(), freed_slots_.begin(), freed_slots_.end());
        freed_slots_.clear();
    }
    out_.end(view_, title());
    for (auto& [id, c] : conns_) {
        rtt_summary(c);
        pcap_.closed(id, "console");
    }
    report_events();
    verify_end();
    event("exit");
    return 0;
}

int run_console(const Options& options) { return Server(options).run(); }

}  // namespace console
