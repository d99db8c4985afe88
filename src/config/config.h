#pragma once

#include <string>
#include <string_view>

namespace vizidu::config {

inline constexpr std::string_view kDataDirName = "vizidu";
inline constexpr std::string_view kSocketFileName = "vizidu.sock";
// Not VIZIDU_*: controllers and deployments set this name, and the wire's
// other zelvo names stay too (see the naming rule in docs/CODEMAP.md).
inline constexpr const char* kDataHomeVar = "ZELVO_DATA_HOME";
inline constexpr const char* kSocketVar = "VIZIDU_SOCKET";

// The default data directory: ZELVO_DATA_HOME as is, else
// XDG_DATA_HOME/vizidu, else HOME/.local/share/vizidu.
std::string DataHome();

// VIZIDU_SOCKET, else DataHome()/vizidu.sock.
std::string DefaultSocketPath();

}  // namespace vizidu::config
