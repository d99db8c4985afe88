#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace vizidu::path {

// Lexical clean: collapses repeated "/", drops ".", resolves ".." and removes
// a trailing "/". The empty path cleans to ".".
std::string Clean(std::string_view p);

// Joins the non-empty elements with "/" and cleans the result; "" when all
// elements are empty.
std::string Join(std::initializer_list<std::string_view> elems);

// Everything before the last "/", cleaned: "/" for a path directly under the
// root, "." for a path without a slash.
std::string Dir(std::string_view p);

// The value of HOME, or "" when it is unset.
std::string HomeDir();

// "~" becomes the home directory and "~/rest" the home directory joined with
// rest; every other path is returned unchanged.
std::string ExpandUser(std::string_view p);
// The same with the home directory given ("" when there is none).
std::string ExpandUser(std::string_view p, std::string_view home);

}  // namespace vizidu::path
