#include "rpc/server.h"

#include <ctype.h>
#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <new>
#include <optional>
#include <thread>

#include "audit/trail.h"
#include "base/fs.h"
#include "base/path.h"
#include "base/unix_socket.h"
#include "rpc/audit_record.h"

namespace vizidu::rpc {
namespace {

bool Transient(int err) { return err == EINTR || err == ECONNABORTED || err == EAGAIN; }
bool Exhausted(int err) { return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM; }

// Whether fd becomes readable within timeout.
bool Readable(int fd, std::chrono::milliseconds timeout) {
  pollfd p = {fd, POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(timeout.count())) == 1;
}

void BackOff() { std::this_thread::sleep_for(std::chrono::milliseconds(100)); }

// Connection threads get this stack whatever `ulimit -s` says: enough for
// the request's own work, and never the few kilobytes a low limit would leave.
constexpr size_t kConnectionStack = 8 << 20;

struct Connection {
  std::shared_ptr<dispatch::RpcDispatcher> dispatcher;
  PeerCredentials peer;
  Arrival arrived;
  UniqueFd fd;
};

void* RunConnection(void* arg) {
  std::unique_ptr<Connection> conn(static_cast<Connection*>(arg));
  ServeConnection(*conn->dispatcher, conn->fd.get(), conn->peer, conn->arrived);
  return nullptr;
}

// Starts a detached thread serving the connection. Returns 0, the thread
// owning fd; or why no thread could be had, fd left with the caller, who
// still owes the client its refusal line.
int StartConnection(const std::shared_ptr<dispatch::RpcDispatcher>& dispatcher, const PeerCredentials& peer,
                    const Arrival& arrived, UniqueFd& fd) {
  std::unique_ptr<Connection> conn(new (std::nothrow) Connection{dispatcher, peer, arrived, UniqueFd()});
  if (!conn) return ENOMEM;
  conn->fd = std::move(fd);
  pthread_attr_t attr;
  int err = pthread_attr_init(&attr);
  if (err == 0) {
    pthread_t thread;
    err = pthread_attr_setstacksize(&attr, kConnectionStack);
    if (err == 0) err = pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    if (err == 0) err = pthread_create(&thread, &attr, RunConnection, conn.get());
    pthread_attr_destroy(&attr);
  }
  if (err == 0) {
    (void)conn.release();
  } else {
    fd = std::move(conn->fd);
  }
  return err;
}

// Whether a peer may use the daemon: root, or the user the daemon runs as.
// The socket's mode is the first guard; this one holds when the mode has
// been opened up or a connected descriptor passed on.
bool MayUse(const PeerCredentials& peer, uid_t own) { return peer.uid == 0 || peer.uid == own; }

// One error line the accept loop writes itself, made without allocating:
// it must go out when processes or memory have run short too.
class RefusalLine {
 public:
  // The peer may not use the daemon.
  static RefusalLine permissionDenied(uid_t uid) {
    char text[96];
    (void)::snprintf(text, sizeof text, "permission denied: uid %lu may not use this daemon",
                     static_cast<unsigned long>(uid));
    return RefusalLine(text);
  }

  // The daemon cannot take the connection: what failed, and its errno.
  static RefusalLine cannotTake(const char* what, int err) {
    char reason[128];
    // GNU strerror_r may return a static string instead of filling reason.
    const char* system = ::strerror_r(err, reason, sizeof reason);
    if (system == nullptr || *system == '\0') system = "unknown error";
    char text[256];
    (void)::snprintf(text, sizeof text, "daemon could not take the request: %s: %c%s", what,
                     ::tolower(static_cast<unsigned char>(system[0])), system + 1);
    return RefusalLine(text);
  }

  const char* message() const { return message_; }

  // Writes the line only if the socket takes it at once, so that the
  // accept loop never waits for a client, and ends the sending side.
  void send(int fd) const {
    if (size_ > 0) (void)::send(fd, line_, size_, MSG_DONTWAIT | MSG_NOSIGNAL);
    (void)::shutdown(fd, SHUT_WR);
  }

 private:
  // message holds no character that JSON would escape.
  explicit RefusalLine(const char* message) {
    (void)::snprintf(message_, sizeof message_, "%s", message);
    int n = ::snprintf(line_, sizeof line_, "{\"error\":{\"message\":\"%s\",\"type\":\"RuntimeError\"},\"id\":null}\n",
                       message);
    if (n > 0 && static_cast<size_t>(n) < sizeof line_) size_ = static_cast<size_t>(n);
  }

  char message_[256];
  char line_[384];
  size_t size_ = 0;
};

// Hands an accepted connection to a thread of its own, or says why not in
// the line that refuses it; conn stays with the caller then.
std::optional<RefusalLine> Admit(const std::shared_ptr<dispatch::RpcDispatcher>& dispatcher, UniqueFd& conn,
                                 uid_t own) {
  // With a trail, the request's time is the connection's.
  const Arrival arrived = audit::Installed() != nullptr ? Arrival::Now() : Arrival{};
  PeerCredentials peer;
  if (int err = ReadPeerCredentials(conn.get(), peer); err != 0) {
    return RefusalLine::cannotTake("cannot read the caller's credentials", err);
  }
  if (!MayUse(peer, own)) {
    RefusalLine refusal = RefusalLine::permissionDenied(peer.uid);
    RecordRefusal(peer, arrived, refusal.message());  // with a trail: who was turned away
    return refusal;
  }
  if (int err = StartConnection(dispatcher, peer, arrived, conn); err != 0) {
    return RefusalLine::cannotTake("cannot start a thread", err);
  }
  return std::nullopt;
}

// Refused connections, kept open a little after their refusal line: a client
// that has not yet written its request must be able to, and then read the
// line, instead of failing on a closed socket; and closing a Unix socket
// with unread data makes the client's next read fail instead of ending. So
// what the client sends is read off, and each is closed once its client has
// closed, after kGrace at the latest, or when a newer one needs its place.
// A fixed array: refusing allocates nothing.
class Refusals {
 public:
  static constexpr auto kGrace = std::chrono::seconds(2);
  static constexpr auto kSweep = std::chrono::milliseconds(100);

  bool empty() const { return count_ == 0; }

  void add(UniqueFd fd) {
    if (count_ == held_.size()) drop(0);
    held_[count_++] = {std::move(fd), Clock::now() + kGrace};
  }

  void sweep() {
    const Clock::time_point now = Clock::now();
    for (size_t i = 0; i < count_;) {
      if (now >= held_[i].until || finished(held_[i].fd.get())) {
        drop(i);
      } else {
        ++i;
      }
    }
  }

 private:
  using Clock = std::chrono::steady_clock;
  struct refused {
    UniqueFd fd;
    Clock::time_point until;
  };

  // Reads off what has arrived; true once the client has closed.
  static bool finished(int fd) {
    char sink[4096];
    for (int i = 0; i < 256; ++i) {
      ssize_t n = ::recv(fd, sink, sizeof sink, MSG_DONTWAIT);
      if (n == 0) return true;
      if (n < 0) return errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
    }
    return false;
  }

  void drop(size_t i) {
    (void)finished(held_[i].fd.get());
    for (; i + 1 < count_; ++i) held_[i] = std::move(held_[i + 1]);
    held_[--count_] = refused{};
  }

  std::array<refused, 64> held_;
  size_t count_ = 0;
};

}  // namespace

bool probeLocalRPC(const std::string& socketPath) { return DialUnix(socketPath).has_value(); }

Result<std::unique_ptr<Server>> ListenUnix(const std::string& socketPath,
                                           std::shared_ptr<dispatch::RpcDispatcher> dispatcher) {
  if (Result<void> r = MakeDirs(path::Dir(socketPath), 0700); !r) return Fail(r.error());
  struct stat st;
  if (::stat(socketPath.c_str(), &st) == 0) {
    if (probeLocalRPC(socketPath)) return Fail(Error::runtimeError("daemon already running at " + socketPath));
    // Only a socket is stale; a mistyped path must never destroy a file.
    struct stat lst;
    if (::lstat(socketPath.c_str(), &lst) == 0 && !S_ISSOCK(lst.st_mode)) {
      return Fail(Error::plain("refusing to replace " + socketPath + ": not a socket"));
    }
    (void)::unlink(socketPath.c_str());
  }
  Result<UniqueFd> listener = ListenUnixSocket(socketPath);
  if (!listener) return Fail(listener.error());
  // The umask around bind already gives 0600, but a default ACL on the
  // directory replaces the umask; the chmod holds the mode either way.
  (void)::chmod(socketPath.c_str(), 0600);
  return std::make_unique<Server>(socketPath, std::move(dispatcher), std::move(*listener));
}

Error Server::Serve() {
  const uid_t own = ::geteuid();
  Refusals refusals;
  for (;;) {
    // While refused connections are held, accept only what is there, so
    // they are looked after at least every sweep interval.
    if (!refusals.empty()) {
      const bool ready = Readable(listener_.get(), Refusals::kSweep);
      refusals.sweep();
      if (!ready) continue;
    }
    int fd = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      int err = errno;
      if (Transient(err)) continue;
      if (Exhausted(err)) {
        BackOff();
        continue;
      }
      return Error::network("accept", "unix", SocketPath, Error::syscall("accept", err));
    }
    UniqueFd conn(fd);
    if (std::optional<RefusalLine> refusal = Admit(Dispatcher, conn, own)) {
      refusal->send(conn.get());
      refusals.add(std::move(conn));
    }
  }
}

bool connectionClosed(int fd) {
  if (fd < 0) return false;
  char byte;
  ssize_t n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n == 1) return false;
  if (n == 0) return true;
  return !(errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR);
}

}  // namespace vizidu::rpc
