/*
 * Builds error values and renders them as text. Each factory sets the class and the fields which
 * that class uses; a factory given a cause moves it into a shared, immutable node, so errors form
 * a chain. text() chooses its format by class, while findClass and hasErrno walk the chain from
 * the error itself down through its causes.
 */
#include "base/error.h"

#include <string.h>

namespace vizidu {

Error Error::plain(std::string text) {
  Error e;
  e.cls_ = Class::kPlain;
  e.text_ = std::move(text);
  return e;
}

Error Error::kinded(std::string kind, std::string message) {
  Error e;
  e.cls_ = Class::kKinded;
  e.kind_ = std::move(kind);
  e.text_ = std::move(message);
  return e;
}

Error Error::fromErrno(int number) {
  Error e;
  e.cls_ = Class::kErrno;
  e.errno_ = number;
  return e;
}

Error Error::path(std::string op, std::string path, int number) {
  return Error::path(std::move(op), std::move(path), fromErrno(number));
}

Error Error::withCause(Class cls, std::string op, std::string subject, Error cause) {
  Error e;
  e.cls_ = cls;
  e.op_ = std::move(op);
  e.path_ = std::move(subject);
  e.cause_ = std::make_shared<const Error>(std::move(cause));
  return e;
}

Error Error::path(std::string op, std::string path, Error cause) {
  return withCause(Class::kPath, std::move(op), std::move(path), std::move(cause));
}

Error Error::network(std::string op, std::string net, std::string addr, Error cause) {
  // The network and address share path_, so pathName() yields both, as in "unix /run/z.sock".
  return withCause(Class::kNetwork, std::move(op), std::move(net) + " " + std::move(addr), std::move(cause));
}

Error Error::link(std::string op, std::string oldPath, std::string newPath, int number) {
  return withCause(Class::kLink, std::move(op), std::move(oldPath) + " " + std::move(newPath), fromErrno(number));
}

Error Error::jsonType(std::string message) {
  Error e;
  e.cls_ = Class::kJsonType;
  e.text_ = std::move(message);
  return e;
}

Error Error::syscall(const std::string& call, int number) {
  // The system message is written into the text because text() does not print the cause of a kWrap
  // error; the cause is attached so that hasErrno can find the number.
  return wrap(call + ": " + SystemMessage(number), fromErrno(number));
}

Error Error::wrap(std::string text, Error cause) {
  Error e;
  e.cls_ = Class::kWrap;
  e.text_ = std::move(text);
  e.cause_ = std::make_shared<const Error>(std::move(cause));
  return e;
}

std::string Error::text() const {
  switch (cls_) {
    case Class::kPath:
    case Class::kNetwork:
    case Class::kLink:
      // These three classes are built only through withCause, so cause_ is set here. The recursion
      // lets a cause add its own prefix.
      return op_ + " " + path_ + ": " + cause_->text();
    case Class::kErrno:
      return SystemMessage(errno_);
    default:
      return text_;
  }
}

const Error* Error::findClass(Class c) const {
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    if (e->cls_ == c) return e;
  }
  return nullptr;
}

bool Error::hasErrno(int number) const {
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    if (e->isErrno(number)) return true;
  }
  return false;
}

std::string SystemMessage(int number) {
  char buf[256];
  // GNU strerror_r may return a static string instead of filling buf.
  std::string text = strerror_r(number, buf, sizeof buf);
  // Lowers just an ASCII capital at the front: "No such file or directory" becomes "no such file
  // or directory".
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

}  // namespace vizidu
