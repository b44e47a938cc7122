// The limits and texts of wickerferry. There is no configuration: every one of
// these is fixed when the program is built, and every limit lives here.
#pragma once

#include <cstddef>

#ifndef WICKERFERRY_IDLE_SECONDS
#define WICKERFERRY_IDLE_SECONDS 300
#endif

/// One line buffer: a read takes at most kLineMax - 1 characters.
inline constexpr std::size_t kLineMax = 10000;
/// The tunnel's read size where it copies through its own buffer.
inline constexpr std::size_t kIoChunk = 10000;
/// The time limit of every wait: the whole request head must arrive within
/// it of the start, the response head within it of the request being sent,
/// and a body or tunnel that stops moving for as long ends. Only the tests
/// build a copy with a shorter one.
inline constexpr unsigned kIdleSeconds = WICKERFERRY_IDLE_SECONDS;
inline constexpr long long kIdleMs = static_cast<long long>(kIdleSeconds) * 1000;
/// Body bytes written that move a body's deadline kIdleMs on.
inline constexpr long long kWatchdogStrideBytes = 10000;
/// Seconds that writing an error reply may take, and again that the client
/// may take to stop sending before the connection is closed.
inline constexpr int kReplySeconds = 2;
/// The buffer of each stream of a peer.
inline constexpr std::size_t kStreamBytes = 65536;
/// What one splice moves at most, and the size asked for its pipe.
inline constexpr std::size_t kSpliceBytes = std::size_t{1} << 20;
/// The largest header block the proxy takes, its terminator line included.
inline constexpr std::size_t kHeadBytes = 65536;
/// Room for a rewritten block: every line end goes out as CR LF, so a line
/// may grow by one byte (a line is at least two), plus a completed last
/// line, the terminator and the added lines (Host and Date are at most one
/// request line long).
inline constexpr std::size_t kHeadOutBytes = 2 * kHeadBytes + 2 * kLineMax + 128;
/// Distinct field names that the Connection lines of one block may list.
inline constexpr std::size_t kConnectionNamesMax = 128;
/// The longest chunk size taken, leading zeros included: 64 bits' worth.
inline constexpr unsigned kChunkSizeDigitsMax = 16;
/// The most addresses of one host that are tried.
inline constexpr std::size_t kAddressesMax = 16;
/// How long an attempt has alone before the next address is tried beside
/// it (RFC 8305 §5); an attempt that fails starts the next one at once.
inline constexpr long long kAttemptDelayMs = 250;
inline constexpr unsigned short kDefaultHttpPort = 80;
inline constexpr unsigned short kDefaultTunnelPort = 443;
inline constexpr const char* kProgramName = "wickerferry";
inline constexpr const char* kHomePageUrl = "http://wickerferry.example/software/wickerferry/";
