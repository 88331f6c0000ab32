#pragma once

#include <atomic>
#include <cstdint>
#include <string>

enum LOGLEVEL { LOGLEVEL_INFO = 0, LOGLEVEL_WARNING = 1, LOGLEVEL_ERROR = 2 };

// Bits of the debug mask.
enum DEBUG_AREA : uint32_t { DEBUG_EXPORTER = 1, DEBUG_TRUST = 4, DEBUG_CACHE = 8 };

// The process-wide log: one line per message, on standard error and, once initialised, in syslog. Any thread.
class ILogger {
public:
    // `identity` must live as long as the process.
    static void Initialize(const char* identity, bool toSyslog);

    // The file holds the debug mask as one number, decimal or 0x-prefixed. No file means no debug lines.
    static void InitialiseDebugLogging(const std::string& path);

    // Never fails and leaves errno alone.
    [[gnu::format(printf, 5, 6)]] static void Log(LOGLEVEL level, const char* function, const char* source, int line,
                                                  const char* format, ...);

    static bool IsDebugOn(DEBUG_AREA area) { return m_bDebugEnabled && (m_uiDebugBitMask & area) != 0; }

private:
    static inline std::atomic<bool> m_bDebugEnabled = false;
    static inline std::atomic<uint32_t> m_uiDebugBitMask = 0;
};

#define LOG_AT(level, ...) ILogger::Log(level, __func__, __FILE__, __LINE__, __VA_ARGS__)
#define LOG_INFO(...) LOG_AT(LOGLEVEL_INFO, __VA_ARGS__)
#define LOG_WARNING(...) LOG_AT(LOGLEVEL_WARNING, __VA_ARGS__)
#define LOG_ERROR(...) LOG_AT(LOGLEVEL_ERROR, __VA_ARGS__)
#define LOG_DEBUG(area, level, ...) (ILogger::IsDebugOn(area) ? LOG_AT(level, __VA_ARGS__) : void())
