/*
 * Builds argument vectors that run a command inside conda, venv or uv environments.
 * WrapActivationProbe walks the selectors and puts one launcher in front of the command for each,
 * using wrapVenvCommand for venv and the conda script for conda. Nothing is executed here: the
 * result is an argv whose shells activate their environment and then exec the rest, so arguments
 * pass through as separate words and need no quoting.
 */
#include "envwrap/activation.h"

#include "base/path.h"
#include "execrunner/shellwrap.h"

namespace vizidu::envwrap {

// Without conda on PATH, a selector holding a slash is searched upwards: /opt/conda/envs/x tries
// its own bin/conda, then /opt/conda/envs and /opt/conda. File descriptor 3 holds the real
// standard output during activation and is closed before the final exec.
const std::string_view kCondaActivateScript = R"sh(selector="$1"
shift
conda_exe="$(command -v conda 2>/dev/null || true)"
if [ -z "$conda_exe" ]; then
  case "$selector" in
    */*)
      candidate="$selector"
      while [ -n "$candidate" ] && [ "$candidate" != "/" ]; do
        if [ -x "$candidate/bin/conda" ]; then
          conda_exe="$candidate/bin/conda"
          break
        fi
        parent="$(dirname "$candidate")"
        [ "$parent" = "$candidate" ] && break
        candidate="$parent"
      done
      ;;
  esac
fi
if [ -z "$conda_exe" ]; then
  for candidate in "$HOME/miniconda3/bin/conda" "$HOME/anaconda3/bin/conda" "$HOME/miniforge3/bin/conda"; do
    if [ -x "$candidate" ]; then
      conda_exe="$candidate"
      break
    fi
  done
fi
if [ -z "$conda_exe" ]; then
  printf '%s\n' "conda executable not found for environment: $selector" >&2
  exit 127
fi
conda_real="$(readlink -f "$conda_exe" 2>/dev/null || true)"
[ -n "$conda_real" ] || conda_real="$conda_exe"
conda_base="$(dirname "$(dirname "$conda_real")")"
conda_sh="$conda_base/etc/profile.d/conda.sh"
if [ ! -r "$conda_sh" ]; then
  printf '%s\n' "conda activation script not found: $conda_sh" >&2
  exit 127
fi
exec 3>&1 1>&2
. "$conda_sh"
conda activate "$selector"
exec 1>&3 3>&-
exec "$@"
)sh";

// Trailing slashes go first, so "/opt/venv///" gives /opt/venv/bin/activate.
std::vector<std::string> wrapVenvCommand(const std::vector<std::string>& argv, std::string_view venv) {
  while (!venv.empty() && venv.back() == '/') venv.remove_suffix(1);
  std::string activate = std::string(venv) + "/bin/activate";
  // Only the activate path becomes script text and needs quoting. The word after the script is $0,
  // so argv starts at $1 and "$@" is exactly argv.
  std::vector<std::string> out = {"sh", "-c", ". " + execrunner::shellQuote(activate) + " && exec \"$@\"", "zelvo-venv"};
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

std::vector<std::string> WrapActivationProbe(std::vector<std::string> argv, const std::vector<EnvSpec>& selectors) {
  // Backwards, because each pass wraps what is there already: the last one applied, the first
  // selector, ends up outermost.
  for (auto it = selectors.rbegin(); it != selectors.rend(); ++it) {
    std::vector<std::string> prefix;
    if (it->Kind == "uv") {
      prefix = {"uv", "run", "--project", it->Value, "--"};
    } else if (it->Kind == "venv") {
      argv = wrapVenvCommand(argv, it->Value);
      continue;
    } else if (it->Kind == "conda") {
      prefix = {"bash", "-c", std::string(kCondaActivateScript), "zelvo-conda-activate", it->Value};
    } else {
      // An unknown kind adds no wrapper and is no error here.
      continue;
    }
    prefix.insert(prefix.end(), std::make_move_iterator(argv.begin()), std::make_move_iterator(argv.end()));
    argv = std::move(prefix);
  }
  return argv;
}

bool LooksLikeCondaPrefix(std::string_view value) {
  return !value.empty() && (value.find('/') != std::string_view::npos || value.find('\\') != std::string_view::npos);
}

std::string expandUser(std::string_view p) { return path::ExpandUser(p); }

}  // namespace vizidu::envwrap
