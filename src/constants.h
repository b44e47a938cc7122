// The limits and texts of wickerferry. There is no configuration: every one of
// these is fixed when the program is built.
#pragma once

#include <cstddef>

#ifndef WICKERFERRY_IDLE_SECONDS
#define WICKERFERRY_IDLE_SECONDS 300
#endif

/// One line buffer: a read takes at most kLineMax - 1 characters.
inline constexpr std::size_t kLineMax = 10000;
/// Read size of the tunnel.
inline constexpr std::size_t kIoChunk = 10000;
/// The watchdog's countdown and the tunnel's wait limit. Only the tests build
/// a copy with a shorter one.
inline constexpr unsigned kIdleSeconds = WICKERFERRY_IDLE_SECONDS;
/// Body bytes between two restarts of the watchdog.
inline constexpr long long kWatchdogStrideBytes = 10000;
inline constexpr unsigned short kDefaultHttpPort = 80;
inline constexpr unsigned short kDefaultTunnelPort = 443;
inline constexpr const char* kProgramName = "wickerferry";
inline constexpr const char* kHomePageUrl = "http://wickerferry.example/software/wickerferry/";
