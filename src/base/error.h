#pragma once

#include <expected>
#include <memory>
#include <string>
#include <utility>

namespace vizidu {

// One failure value for the whole daemon. It keeps its class and what the
// class needs, so the wire mapping (type, errno) can be derived later from the
// value alone. Causes are shared and immutable, so copies are cheap.
class Error {
 public:
  enum class Class {
    kKinded,    // ValueError, KeyError, RuntimeError, IsADirectoryError, ...
    kPath,      // op path: cause
    kNetwork,   // op net addr: cause
    kLink,      // op old new: cause
    kErrno,     // a bare system error number
    kJsonType,  // JSON of the wrong type where an object was needed
    kWrap,      // own text plus a reachable cause
    kPlain,     // text only
  };

  static Error plain(std::string text);
  static Error kinded(std::string kind, std::string message);
  static Error valueError(std::string message) { return kinded("ValueError", std::move(message)); }
  static Error runtimeError(std::string message) { return kinded("RuntimeError", std::move(message)); }
  static Error fromErrno(int number);
  static Error path(std::string op, std::string path, int number);
  static Error path(std::string op, std::string path, Error cause);
  static Error network(std::string op, std::string net, std::string addr, Error cause);
  static Error link(std::string op, std::string oldPath, std::string newPath, int number);
  static Error jsonType(std::string message);
  // A failed system call as a cause: "connect: connection refused", with the
  // number still reachable through the chain.
  static Error syscall(const std::string& call, int number);
  static Error wrap(std::string text, Error cause);

  Class cls() const { return cls_; }
  // The kind of a kinded error; empty for every other class.
  const std::string& kind() const { return kind_; }
  // The number of a bare errno error; 0 for every other class.
  int errnum() const { return errno_; }
  // The direct cause of path, network, link and wrapping errors; null otherwise.
  const Error* cause() const { return cause_.get(); }
  const std::string& pathName() const { return path_; }

  std::string text() const;

  // Cause-chain queries, starting with this error itself.
  const Error* findClass(Class c) const;
  bool hasErrno(int number) const;
  bool isErrno(int number) const { return cls_ == Class::kErrno && errno_ == number; }

 private:
  Error() = default;
  // The classes that name an operation and what it acted on, with a cause.
  static Error withCause(Class cls, std::string op, std::string subject, Error cause);
  Class cls_ = Class::kPlain;
  std::string kind_;
  std::string text_;  // message (kinded, json type, wrap, plain)
  std::string op_;
  std::string path_;  // path; network: "net addr"; link: "old new"
  int errno_ = 0;
  std::shared_ptr<const Error> cause_;
};

// The lower-case system message for an error number ("no such file or directory").
std::string SystemMessage(int number);

// Operations return Result<T>; a dropped result fails the build.
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using std::expected<T, Error>::expected;
};

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }

}  // namespace vizidu
