#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "envwrap/selection.h"

namespace vizidu::envwrap {

// The bash script that finds conda, sources its shell hook and activates
// the selector given as $1, then replaces itself with the rest of "$@".
// Everything conda prints goes to standard error; standard output carries
// only the wrapped command's output.
extern const std::string_view kCondaActivateScript;

// Wraps argv once per selector, last selector innermost, so the first
// selector's activation runs first and later ones run inside it.
std::vector<std::string> WrapActivationProbe(std::vector<std::string> argv, const std::vector<EnvSpec>& selectors);

// sh -c '. VENV/bin/activate && exec "$@"' zelvo-venv ARGV...
// zelvo-venv and zelvo-conda-activate, the scripts' $0, show in process
// lists and in the shell's own messages, where peers know them: keep them.
std::vector<std::string> wrapVenvCommand(const std::vector<std::string>& argv, std::string_view venv);

// A conda environment given by path rather than by name.
bool LooksLikeCondaPrefix(std::string_view value);

// "~" and "~/rest" against the daemon user's home directory; anything else unchanged.
std::string expandUser(std::string_view p);

}  // namespace vizidu::envwrap
