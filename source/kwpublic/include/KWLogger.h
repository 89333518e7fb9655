// gKWLogger: the process-wide log. Each call writes one whole line, prefixed
// with the time and the thread, to the log file and (optionally) the console.
// The user name and password of any URL in a line are masked on the way, so
// no caller has to remember it: "https://***@host/path".
//
//   KWLOG("Downloading %s", url.c_str());
#pragma once

#include <atomic>
#include <cstddef>
#include <mutex>
#include <string>

#include "KWString.h"

class KWLogger {
 public:
  KWLogger() = default;
  virtual ~KWLogger();
  KWLogger(const KWLogger&) = delete;
  KWLogger& operator=(const KWLogger&) = delete;

  // Callers test it before formatting anything; off until LogEnableAtRuntime.
  std::atomic<bool> m_isEnabled{false};

  // Control bytes in the formatted line are written as escapes ("\n",
  // "\x1b"), so one call is always one line.
  virtual void Log(const char* format, ...) __attribute__((format(printf, 2, 3)));
  // Logs prepared text of the given length (need not be NUL-terminated);
  // its line breaks stay, other control bytes are escaped.
  virtual void LogString(const char* text, size_t length);

  // Opens (creates, mode 0600) the log file. A link, or anything but a
  // regular file of this user's, is refused: false, and the log goes to the
  // console only. The empty path closes the file.
  bool SetLogFilePath(const KWString& path);
  void LogEnableAtRuntime(bool enable) { m_isEnabled = enable; }
  void SetConsoleOutputFlag(bool enable) { m_consoleOutput = enable; }

  // The text with the userinfo of every "scheme://user:password@host" in it
  // replaced by "***"; the rest of each URL stays as it was.
  static std::string MaskURLCredentials(const std::string& text);

 private:
  void WriteLine(const char* text, size_t length, bool keepLineBreaks);

  std::mutex m_mutex;
  int m_fd = -1;
  // Guarded by m_mutex: while the file cannot be written (a full disk), the
  // lines lost, the error, whether one was cut off part way, and whether the
  // console was told. The count goes into the file once writing works again.
  unsigned long long m_lostLines = 0;
  int m_lostError = 0;
  bool m_lineCutOff = false;
  bool m_lossReported = false;
  std::atomic<bool> m_consoleOutput{false};
};

extern KWLogger gKWLogger;

#define KWLOG(...)                                         \
  do {                                                     \
    if (gKWLogger.m_isEnabled) gKWLogger.Log(__VA_ARGS__); \
  } while (0)
