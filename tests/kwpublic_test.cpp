#include <curl/curl.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <future>
#include <random>
#include <regex>
#include <set>
#include <thread>

#include "KWAutoPtr.h"
#include "KWMainRunLoop.h"
#include "KWProxy.h"
#include "KWPublic.h"
#include "TestHttpServer.h"
#include "TestUtil.h"

namespace {

// Only well-formed UTF-8 (RFC 3629) is valid: what is not reads as U+FFFD,
// never as a code point an encoder would not have written.
TEST(KWStringTest, UTF8IsStrict) {
  const std::vector<std::pair<std::string, std::u32string>> valid = {
      {"", U""},
      {"a\x7f", U"a\x7f"},
      {"\xc2\x80", U"\x80"},
      {"\xdf\xbf", U"\x7ff"},
      {"\xe0\xa0\x80", U"\x800"},
      {"\xed\x9f\xbf", U"\xd7ff"},
      {"\xee\x80\x80", U"\xe000"},
      {"\xef\xbf\xbd", U"\xfffd"},
      {"\xf0\x90\x80\x80", U"\x10000"},
      {"\xf4\x8f\xbf\xbf", U"\x10ffff"},
  };
  for (const auto& text : valid) {
    EXPECT_TRUE(KWString(text.first).IsValidUTF8()) << text.first;
    EXPECT_EQ(KWString(text.first).GetCodePoints(), text.second) << text.first;
  }
  const std::vector<std::string> invalid = {
      "\xc0\x80",
      "\xc1\xbf",  // overlong two-byte forms
      "\xe0\x80\x80",
      "\xe0\x9f\xbf",  // overlong three-byte forms
      "\xf0\x80\x80\x80",
      "\xf0\x8f\xbf\xbf",  // overlong four-byte forms
      "\xed\xa0\x80",
      "\xed\xbf\xbf",  // surrogates
      "\xf4\x90\x80\x80",
      "\xf7\xbf\xbf\xbf",  // above U+10FFFF
      "\xf8\x88\x80\x80\x80",
      "\x80",      // no such lead, a lone continuation
      "\xe2\x82",  // cut short
  };
  for (const std::string& text : invalid) {
    EXPECT_FALSE(KWString("ok " + text).IsValidUTF8()) << text;
    const std::u32string codes = KWString(text).GetCodePoints();
    EXPECT_EQ(codes.size(), text.size()) << text;
    EXPECT_EQ(codes.find_first_not_of(U'\xfffd'), std::u32string::npos) << text;
  }
}

TEST(KWStringTest, NumbersAndSplitting) {
  EXPECT_EQ(KWString("").GetUInt64Value(), 0u);
  EXPECT_EQ(KWString("1234\r").GetUInt64Value(), 1234u);
  EXPECT_EQ(KWString("x12").GetUInt64Value(), 0u);
  EXPECT_EQ(KWString("18446744073709551615").GetUInt64Value(), 18446744073709551615ull);
  EXPECT_EQ(KWString("99999999999999999999").GetUInt64Value(), 18446744073709551615ull) << "saturates";
  EXPECT_EQ(KWString("part").AppendNumber(-3).AppendUInt64(18446744073709551615ull), "part-318446744073709551615");
  EXPECT_EQ(KWString("abc").find_first_of("/"), KWString::npos);

  const std::vector<KWString> lines = KWString("HTTP/1.1 200 OK\r\nA: b\r\n\r\n").Split("\n");
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "HTTP/1.1 200 OK\r");
  EXPECT_EQ(lines[3], "");
}

TEST(KWPathTest, JoinsAndSplitsComponents) {
  EXPECT_EQ(KWPath("/a").Append("b").Append("c.dmg", KWPath::kKWPathKindFile).GetPathAsKWString(), "/a/b/c.dmg");
  EXPECT_EQ(KWPath("/a/").Append("/b").GetPathAsKWString(), "/a/b");
  EXPECT_EQ(KWPath().Append("b").GetPathAsKWString(), "b");
  const KWPath base("/a");
  EXPECT_EQ(base.AppendNew("x").GetPathAsKWString(), "/a/x");
  EXPECT_EQ(base.GetPathAsKWString(), "/a") << "AppendNew leaves the original alone";

  EXPECT_EQ(KWPath("/a/b/c.dmg").GetParentKWPath(0xFFFFFFFF).GetPathAsKWString(), "/a/b");
  EXPECT_EQ(KWPath("/a/b/").GetParentKWPath().GetPathAsKWString(), "/a");
  EXPECT_EQ(KWPath("/a").GetParentKWPath().GetPathAsKWString(), "/");
  EXPECT_TRUE(KWPath("a").GetParentKWPath().IsEmpty());
  EXPECT_EQ(KWPath("/a/b/c.dmg").GetFileName(), "c.dmg");
}

TEST(KWFileTest, ExistenceAndDeletion) {
  ScopedTempDir dir;
  const KWFile file(dir.File("f").c_str());
  const KWFile folder(dir.Path().c_str());
  EXPECT_FALSE(file.Exists());
  EXPECT_TRUE(file.Delete()) << "deleting a missing file is harmless";
  WriteFileBytes(dir.File("f"), "12345");
  EXPECT_TRUE(file.Exists());
  EXPECT_EQ(file.GetSize(), 5u);
  EXPECT_FALSE(folder.Exists()) << "Exists is for files";
  EXPECT_TRUE(folder.DoesFileExist()) << "DoesFileExist is true for folders too";
  EXPECT_TRUE(file.Delete());
  EXPECT_FALSE(file.DoesFileExist());
}

TEST(KWFileUtilTest, CreatesNestedFoldersAndFollowsXdgVariables) {
  ScopedTempDir dir;
  const KWPath nested(KWString(dir.File("a/b/c")));
  EXPECT_TRUE(KWFileUtil::CreateDirectory(nested, true));
  EXPECT_TRUE(KWFileUtil::CreateDirectory(nested, true)) << "an existing folder is fine";
  EXPECT_FALSE(KWFileUtil::CreateDirectory(KWPath(KWString(dir.File("x/y"))), false));

  setenv("XDG_DATA_HOME", dir.Path().c_str(), 1);
  setenv("XDG_CONFIG_HOME", "relative/is/ignored", 1);
  setenv("HOME", "/home/tester", 1);
  EXPECT_EQ(KWFileUtil::GetUserApplicationDataFolder().GetPathAsKWString(), dir.Path());
  EXPECT_EQ(KWFileUtil::GetUserPreferenceFolder("Clipvane 11.0").GetPathAsKWString(),
            "/home/tester/.config/Clipvane 11.0");
  unsetenv("XDG_DATA_HOME");
  unsetenv("XDG_CONFIG_HOME");
}

TEST(KWFileUtilTest, TemporaryFilesAreUniqueAndAllRemovedWithTheSessionFolder) {
  ScopedTempDir dir;
  setenv("TMPDIR", dir.Path().c_str(), 1);
  KWFileUtil::DeleteAllTempFilesCreated();  // start a new session folder under TMPDIR
  const std::string session = KWFileUtil::GetSessionTempFolder().GetPath().GetPathAsKWString().GetUTF8String();
  EXPECT_EQ(session.rfind(dir.Path() + "/", 0), 0u) << session;
  EXPECT_EQ(KWFileUtil::GetSessionTempFolder().GetPath().GetPathAsKWString(), session) << "stable per process";

  std::set<std::string> names;
  for (int i = 0; i < 50; ++i) {
    const KWFile file = KWFileUtil::GetUniqueTemporaryFile("clv_build");
    ASSERT_TRUE(file.Exists());
    EXPECT_EQ(file.GetPath().GetFileName().GetUTF8String().rfind("clv_build", 0), 0u);
    names.insert(file.GetPath().GetPathAsKWString().GetUTF8String());
    if (i % 2) file.Delete();  // a deleted name is still never handed out again
  }
  EXPECT_EQ(names.size(), 50u);
  ASSERT_EQ(system(("mkdir -p '" + session + "/mount/Vol/sub' && touch '" + session + "/mount/Vol/sub/f'").c_str()), 0);

  KWFileUtil::DeleteAllTempFilesCreated();
  EXPECT_FALSE(PathExists(session));
  EXPECT_TRUE(ListFolder(dir.Path()).empty());
  unsetenv("TMPDIR");
}

TEST(KWFileUtilTest, SessionFoldersOfEndedProcessesAreRemovedAndLiveOnesKept) {
  ScopedTempDir dir;
  setenv("TMPDIR", dir.Path().c_str(), 1);
  const pid_t ended = fork();
  if (ended == 0) _exit(0);
  ASSERT_GT(ended, 0);
  waitpid(ended, nullptr, 0);
  const std::string dead = dir.File("kwsession." + std::to_string(ended) + ".a1B2c3");
  const std::string live = dir.File("kwsession." + std::to_string(getppid()) + ".d4E5f6");
  ScopedTempDir outside;
  WriteFileBytes(outside.File("keep"), "not the installer's");
  for (const std::string& folder : {dead, live}) {
    ASSERT_EQ(system(("mkdir -p '" + folder + "/sub' && touch '" + folder + "/sub/clv_build.part1'").c_str()), 0);
  }
  // A link inside a dead process's folder, and a link posing as one: never followed.
  ASSERT_EQ(symlink(outside.Path().c_str(), (dead + "/link").c_str()), 0);
  const std::string posing = dir.File("kwsession." + std::to_string(ended) + ".zzzzzz");
  ASSERT_EQ(symlink(outside.Path().c_str(), posing.c_str()), 0);

  EXPECT_EQ(KWFileUtil::DeleteStaleSessionFolders(), 1);
  EXPECT_FALSE(PathExists(dead));
  EXPECT_TRUE(PathExists(live + "/sub/clv_build.part1"));
  EXPECT_EQ(ReadFileBytes(outside.File("keep")), "not the installer's");
  unsetenv("TMPDIR");
}

TEST(KWFileUtilTest, ExecutablePathIsTheBundleWhenThereIsOne) {
  const KWPath executable = KWFileUtil::GetExecutableFile();
  EXPECT_TRUE(KWFile(executable).Exists());
  // The test binary does not live in a bundle: its folder is the answer.
  EXPECT_EQ(KWFileUtil::GetCurrentExecutablePath(), executable.GetParentKWPath());
}

TEST(KWStreamTest, WriteReplacesAndTextRoundTrips) {
  ScopedTempDir dir;
  const KWFile file(dir.File("id.txt").c_str());
  WriteFileBytes(dir.File("id.txt"), "a much longer old content");
  {
    KWAutoPtr<IKWStream> out(KWStreamUtil::CreateFileStreamWrite(file, 2));
    ASSERT_TRUE(out.get());
    EXPECT_TRUE(out->WriteText("User20261207120000rn05"));
  }
  KWAutoPtr<IKWStream> in(KWStreamUtil::CreateFileStreamRead(file, 1));
  ASSERT_TRUE(in.get());
  KWString text;
  EXPECT_TRUE(in->ReadText(text, "Useryyyymmddhhmmssrnnn"));
  EXPECT_EQ(text, "User20261207120000rn05");
  EXPECT_EQ(KWStreamUtil::CreateFileStreamRead(KWFile(dir.File("missing").c_str()), 1), nullptr);
  EXPECT_EQ(KWStreamUtil::CreateFileStreamWrite(KWFile(dir.File("no/such/folder").c_str()), 2), nullptr);
}

TEST(KWStreamTest, StreamCopyAppendsPartsByteForByte) {
  ScopedTempDir dir;
  std::mt19937 random(7);
  std::string expected;
  for (int part = 0; part < 3; ++part) {
    std::string bytes(static_cast<size_t>(3 * 1024 * 1024 + part * 4099), '\0');
    for (char& c : bytes) c = static_cast<char>(random());
    WriteFileBytes(dir.File("part" + std::to_string(part)), bytes);
    expected += bytes;
  }
  KWAutoPtr<IKWStream> out(KWStreamUtil::CreateFileStreamWrite(KWFile(dir.File("joined").c_str()), 2));
  for (int part = 0; part < 3; ++part) {
    KWAutoPtr<IKWStream> in(
        KWStreamUtil::CreateFileStreamRead(KWFile(dir.File("part" + std::to_string(part)).c_str()), 1));
    ASSERT_TRUE(in.get());
    // A part read half-way by hand first: the copy takes only the rest.
    if (part == 1) {
      std::string head(1000, '\0');
      ASSERT_EQ(in->Read(&head[0], head.size()), head.size());
      ASSERT_EQ(out->Write(head.data(), head.size()), head.size());
    }
    const uint64_t size = KWFile(dir.File("part" + std::to_string(part)).c_str()).GetSize();
    EXPECT_EQ(KWStreamUtil::StreamCopy(*in, *out), part == 1 ? size - 1000 : size);
  }
  out.reset();
  EXPECT_TRUE(ReadFileBytes(dir.File("joined")) == expected);
}

TEST(KWLoggerTest, ConcurrentWritersNeverTearALine) {
  LogCapture log;
  const int kThreads = 8;
  const int kLines = 500;
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([t] {
      const std::string padding(static_cast<size_t>(200 + t * 300), static_cast<char>('a' + t));
      for (int i = 0; i < kLines; ++i) KWLOG("writer %d line %d %s end", t, i, padding.c_str());
    });
  }
  for (std::thread& writer : writers) writer.join();
  const std::regex whole("writer ([0-9]) line ([0-9]+) ([a-z]+) end");
  int count = 0;
  for (const std::string& line : log.Lines()) {
    std::smatch match;
    ASSERT_TRUE(std::regex_match(line, match, whole)) << line.substr(0, 80);
    const int t = std::stoi(match[1]);
    EXPECT_EQ(match[3].length(), static_cast<long>(200 + t * 300));
    ++count;
  }
  EXPECT_EQ(count, kThreads * kLines);
}

TEST(KWLoggerTest, DisabledLoggerWritesNothing) {
  LogCapture log;
  gKWLogger.LogEnableAtRuntime(false);
  KWLOG("hidden");
  gKWLogger.LogEnableAtRuntime(true);
  KWLOG("shown");
  EXPECT_EQ(log.Lines(), std::vector<std::string>{"shown"});
}

// A full disk (here a file size limit) loses every later line: said once on
// the console, not once a line and not never, and in the file, with the
// count, once it can be written again.
TEST(KWLoggerTest, ALostLogWriteIsReportedOnceOnTheConsoleAndInTheFileOnceItWorks) {
  LogCapture log;
  KWLOG("kept");
  const size_t fileSize = std::string("2026-12-08 12:00:00.000 [00000000] kept\n").size();
  // A pipe, not a file: the size limit would hold the notice back too.
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  const int console = dup(STDERR_FILENO);
  dup2(ends[1], STDERR_FILENO);
  signal(SIGXFSZ, SIG_IGN);
  struct rlimit before;
  getrlimit(RLIMIT_FSIZE, &before);
  struct rlimit tiny = before;
  // Room for the start of the first lost line only: it is cut off.
  tiny.rlim_cur = fileSize + 10;
  setrlimit(RLIMIT_FSIZE, &tiny);
  for (int i = 0; i < 3; ++i) KWLOG("lost %d", i);
  setrlimit(RLIMIT_FSIZE, &before);
  KWLOG("back");
  signal(SIGXFSZ, SIG_DFL);
  dup2(console, STDERR_FILENO);
  close(console);
  close(ends[1]);
  std::string told;
  char buffer[4096];
  for (ssize_t got; (got = read(ends[0], buffer, sizeof buffer)) > 0;) told.append(buffer, static_cast<size_t>(got));
  close(ends[0]);
  const std::vector<std::string> lines = log.Lines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "kept");
  EXPECT_EQ(lines[1].size(), 10u) << "the cut-off line ends there: " << lines[1];
  EXPECT_EQ(lines[2], "Log: 3 lines were lost, the log file could not be written (File too large)");
  EXPECT_EQ(lines[3], "back");
  EXPECT_EQ(told.find("lines are being lost"), told.rfind("lines are being lost")) << told;
  EXPECT_NE(told.find("lines are being lost"), std::string::npos);
}

// The log lives in the shared temporary folder.
TEST(KWLoggerTest, ForeignValuesCannotForgeLinesAndAPlantedLinkIsRefused) {
  {
    LogCapture log;
    KWLOG("Build Number: %s", "11.0\n2026-12-07 00:00:00.000 [00000000] Install complete.\x1b[2J");
    EXPECT_EQ(log.Lines(), std::vector<std::string>{
                               "Build Number: 11.0\\n2026-12-07 00:00:00.000 [00000000] Install complete.\\x1b[2J"});
  }
  // A URL's user name and password never reach the log, wherever it stands.
  EXPECT_EQ(KWLogger::MaskURLCredentials("from https://u:p@ss@[::1]:8443/a@b?c=d@e, via http://proxy:3128 and "
                                         "socks5h://me@127.0.0.1\\nftp://x:y@h"),
            "from https://***@[::1]:8443/a@b?c=d@e, via http://proxy:3128 and socks5h://***@127.0.0.1\\nftp://***@h");
  EXPECT_EQ(KWLogger::MaskURLCredentials("mail a@b.example about ://x@y"), "mail a@b.example about ://x@y");
  ScopedTempDir dir;
  WriteFileBytes(dir.File("victim"), "untouched");
  ASSERT_EQ(symlink(dir.File("victim").c_str(), dir.File("log.txt").c_str()), 0);
  EXPECT_FALSE(gKWLogger.SetLogFilePath(dir.File("log.txt").c_str()));
  gKWLogger.LogEnableAtRuntime(true);
  KWLOG("through the link");
  gKWLogger.LogEnableAtRuntime(false);
  EXPECT_EQ(ReadFileBytes(dir.File("victim")), "untouched");

  // A log left readable by an older run becomes private.
  WriteFileBytes(dir.File("old.txt"), "");
  chmod(dir.File("old.txt").c_str(), 0644);
  EXPECT_TRUE(gKWLogger.SetLogFilePath(dir.File("old.txt").c_str()));
  struct stat info;
  ASSERT_EQ(stat(dir.File("old.txt").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  gKWLogger.SetLogFilePath("");
}

TEST(KWExceptionTest, CodeNamesAndIntegerCodes) {
  const KWLCException named("kKWErrorInternal", "source/x", 356, false);
  EXPECT_EQ(named.GetCode(), kKWErrorInternal);
  EXPECT_EQ(named.GetLine(), 356);
  EXPECT_EQ(KWLCException(9002, "f", 1, false).GetCode(), 9002);
  EXPECT_EQ(KWLCException(-5, "f", 1, false).GetCode(), -5);
  EXPECT_EQ(KWLCException("kNoSuchName", "f", 1, false).GetCode(), kKWErrorInternal);

  LogCapture log;
  KWLCException reported(7, "src", 12, true);
  KWAssertFailed("message", "file.cpp", 3);
  EXPECT_TRUE(log.Contains("Assert failed: KWLCException 7 at src:12 (src:12)"));
  EXPECT_NE(log.IndexOf("Assert failed: message (file.cpp:3)"), -1);
}

TEST(KWTimerTest, TimersTickOnTheRunLoopThreadUntilKilled) {
  ASSERT_TRUE(KWCreateTimerService());
  struct Ticks {
    std::atomic<int> count{0};
    std::thread::id thread;
    KWTimerID id = 0;
  } ticks;
  ASSERT_TRUE(KWCreateUITimer(
      5, &ticks.id,
      [](KWTimerID id, void* data) {
        Ticks& t = *static_cast<Ticks*>(data);
        t.thread = std::this_thread::get_id();
        if (++t.count == 3) {
          EXPECT_TRUE(KWKillUITimer(id));
          KWMainRunLoop::Get().Stop();
        }
      },
      &ticks));
  EXPECT_NE(ticks.id, 0u);
  KWMainRunLoop::Get().Run();
  EXPECT_EQ(ticks.count, 3);
  EXPECT_EQ(ticks.thread, std::this_thread::get_id());
  // Posted work still runs, the killed timer does not.
  KWMainRunLoop::Get().Post([] { KWMainRunLoop::Get().Stop(); });
  KWMainRunLoop::Get().Run();
  EXPECT_EQ(ticks.count, 3);
  EXPECT_FALSE(KWKillUITimer(ticks.id));
  KWDestroyTimerService();
  EXPECT_FALSE(KWCreateUITimer(
      5, &ticks.id, [](KWTimerID, void*) {}, nullptr))
      << "no service, no timer";
}

TEST(KWTimerTest, TickCountNeverGoesBack) {
  uint64_t previous = KWGetTickCountSinceAppStartTimeNS100();
  for (int i = 0; i < 100000; ++i) {
    const uint64_t now = KWGetTickCountSinceAppStartTimeNS100();
    ASSERT_GE(now, previous);
    previous = now;
  }
}

TEST(KWInternetTest, ConnectionDetectorProbesTheGivenPortOrItsProxy) {
  const ScopedEnvironment direct(ProxyVariables());
  TestHttpServer server([](const TestHttpRequest&, TestHttpConnection&) {});
  IKWInternetConnectionDetector* detector = IKWInternetConnectionDetector::GetInstance();
  detector->SetURLToConnect(KWString(server.HostPort()));
  EXPECT_TRUE(detector->IsConnectedToInternet());
  detector->SetURLToConnect("127.0.0.1:1");
  EXPECT_FALSE(detector->IsConnectedToInternet());
  detector->SetURLToConnect("");
  EXPECT_FALSE(detector->IsConnectedToInternet());

  // Behind a proxy the closed test host does not matter: the proxy answers.
  detector->SetURLToConnect("127.0.0.1:1");
  {
    const ScopedEnvironment proxied(ProxyVariables({{"http_proxy", server.BaseUrl()}}));
    EXPECT_TRUE(detector->IsConnectedToInternet());
  }
  {
    const ScopedEnvironment exempt(ProxyVariables({{"http_proxy", server.BaseUrl()}, {"NO_PROXY", "127.0.0.1"}}));
    EXPECT_FALSE(detector->IsConnectedToInternet());
  }
  {
    const ScopedEnvironment deadProxy(ProxyVariables({{"http_proxy", "127.0.0.1:1"}}));
    detector->SetURLToConnect(KWString(server.HostPort()));
    EXPECT_FALSE(detector->IsConnectedToInternet()) << "the test host answers, but the proxy we would use does not";
  }
  {
    // libcurl never reads HTTP_PROXY for http (a CGI's environment takes it
    // from a request header): neither do we.
    const ScopedEnvironment ignored(ProxyVariables({{"HTTP_PROXY", "127.0.0.1:1"}}));
    EXPECT_TRUE(detector->IsConnectedToInternet());
  }
}

// One route for the connection check and the transfers: for every list,
// where the check connects, the route the resolver gives and where a real
// transfer set up for the URL goes (through a recording proxy, or straight
// to the origin, to which every host is connected) agree.
TEST(KWProxyTest, TheCheckAndTheTransfersTakeOneRouteForEveryNoProxyList) {
  enum Expected { kProxied, kExempt, kByVersion };
  struct Case {
    const char* host;
    const char* noProxy;
    Expected expected;
  } const cases[] = {
      {"example.com", "example.com", kExempt},
      {"www.example.com", "example.com", kExempt},
      {"www.example.com", ".example.com", kExempt},
      {"WWW.Example.COM", "eXample.com", kExempt},
      {"notexample.com", "example.com", kProxied},
      {"example.com", "www.example.com", kProxied},
      {"example.com", "*", kExempt},
      {"example.com", "other.org, *", kProxied},
      {"www.example.com", "*.example.com", kProxied},
      {"example.com", "other.org,example.com", kExempt},
      {"example.com", " other.org  example.com ", kExempt},
      {"example.com", "", kProxied},
      {"example.com", ",,", kProxied},
      // libcurl 7.54 (the floor) reads addresses as text (a suffix on a dot
      // boundary matches) and knows no ports or networks; later versions
      // do: whichever runs decides, for both.
      {"example.com", "example.com:8080", kByVersion},
      {"127.0.0.1", "0.1", kByVersion},
      {"127.0.0.1", "127.0.0.0/8", kByVersion},
      {"::1", "::1", kByVersion},
  };
  const auto noContent = [](const TestHttpRequest&, TestHttpConnection& connection) {
    connection.SendResponse(204, "");
  };
  TestHttpServer proxy(noContent);
  TestHttpServer origin4(noContent);
  TestHttpServer origin6(TestHttpServer::kIPv6, noContent);
  for (const Case& c : cases) {
    TestHttpServer& origin = std::string(c.host) == "::1" ? origin6 : origin4;
    const std::string port = std::to_string(origin.Port());
    const std::string host =
        std::string(c.host).find(':') != std::string::npos ? "[" + std::string(c.host) + "]" : c.host;
    const std::string url = "http://" + host + ":" + port + "/";
    const std::string row = std::string(c.host) + " in \"" + c.noProxy + "\"";
    const ScopedEnvironment variables(ProxyVariables({{"http_proxy", proxy.BaseUrl()}, {"no_proxy", c.noProxy}}));

    const bool routeProxied = !KWProxy::RouteForURL(KWString(url)).IsDirect();
    std::string checkHost, checkPort;
    ASSERT_TRUE(KWConnectionCheckTarget(KWString(host + ":" + port), checkHost, checkPort)) << row;
    const bool checkProxied = checkHost + ":" + checkPort == proxy.HostPort();
    EXPECT_TRUE(checkProxied || checkHost + ":" + checkPort == std::string(c.host) + ":" + port) << row;

    const size_t proxiedBefore = proxy.Requests().size(), directBefore = origin.Requests().size();
    CURL* curl = curl_easy_init();
    // Names reach the IPv4 origin; the addresses are loopback already.
    curl_slist* names = std::isalpha(static_cast<unsigned char>(c.host[0]))
                            ? curl_slist_append(nullptr, (std::string(c.host) + ":" + port + ":127.0.0.1").c_str())
                            : nullptr;
    curl_easy_setopt(curl, CURLOPT_RESOLVE, names);
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    KWProxy::ApplyToCurlHandle(curl, KWString(url));
    EXPECT_EQ(curl_easy_perform(curl), CURLE_OK) << row;
    curl_easy_cleanup(curl);
    curl_slist_free_all(names);
    const bool transferProxied = proxy.Requests().size() - proxiedBefore == 1;
    EXPECT_EQ(origin.Requests().size() - directBefore, transferProxied ? 0u : 1u) << row;

    EXPECT_EQ(checkProxied, transferProxied) << row;
    EXPECT_EQ(routeProxied, transferProxied) << row;
    if (c.expected != kByVersion) {
      EXPECT_EQ(transferProxied, c.expected == kProxied) << row;
    }
  }

  std::string host;
  int port = 0;
  ASSERT_TRUE(KWProxy::SplitProxy("http://user:p%40ss@proxy.example:3128/", host, port));
  EXPECT_EQ(host + ":" + std::to_string(port), "proxy.example:3128");
  ASSERT_TRUE(KWProxy::SplitProxy("proxy.example", host, port));
  EXPECT_EQ(port, 1080) << "libcurl's default proxy port";
  ASSERT_TRUE(KWProxy::SplitProxy("https://proxy.example", host, port));
  EXPECT_EQ(port, 443);
  ASSERT_TRUE(KWProxy::SplitProxy("socks5h://[::1]:9050", host, port));
  EXPECT_EQ(host + ":" + std::to_string(port), "::1:9050");
  EXPECT_FALSE(KWProxy::SplitProxy("proxy.example:99999", host, port));
  EXPECT_FALSE(KWProxy::SplitProxy("http://", host, port));
}

TEST(KWProxyTest, VariablesNameTheProxyPerSchemeAndTheExemptHosts) {
  const ScopedEnvironment variables(ProxyVariables(
      {{"http_proxy", "plain:1"}, {"HTTPS_PROXY", "secure:2"}, {"ALL_PROXY", "any:3"}, {"no_proxy", "skip.example"}}));
  EXPECT_EQ(KWProxy::RouteForURL("http://a.example/x").Proxy(), "plain:1");
  EXPECT_EQ(KWProxy::RouteForURL("HTTPS://a.example:8443").Proxy(), "secure:2");
  EXPECT_EQ(KWProxy::RouteForURL("ftp://a.example/").Proxy(), "any:3");
  const KWProxyRoute skipped = KWProxy::RouteForURL("https://www.skip.example/x");
  EXPECT_TRUE(skipped.IsDirect());
  EXPECT_EQ(skipped.m_environmentNoProxy, "skip.example") << "handed on for redirects";
  {
    // The lower-case name wins, and an empty one counts as unset.
    const ScopedEnvironment lower({{"https_proxy", "lower:4"}, {"http_proxy", ""}});
    EXPECT_EQ(KWProxy::RouteForURL("https://a.example").Proxy(), "lower:4");
    EXPECT_EQ(KWProxy::RouteForURL("http://a.example").Proxy(), "any:3");
  }
}

// libproxy waits for a PAC file without any limit of its own.
TEST(KWProxyTest, AnAutomaticConfigurationThatNeverArrivesLeavesTheRouteDirect) {
  std::promise<void> release;
  const std::shared_future<void> released = release.get_future().share();
  TestHttpServer silent([released](const TestHttpRequest&, TestHttpConnection& connection) {
    released.wait();
    connection.SendResponse(200, "function FindProxyForURL(url, host) { return \"PROXY 127.0.0.1:1\"; }");
  });
  LogCapture log;
  {
    const ScopedEnvironment variables(ProxyVariables({{"http_proxy", "pac+" + silent.BaseUrl() + "/proxy.pac"}}));
    EXPECT_TRUE(KWProxy::RouteForURL("http://a.example/").IsDirect());
    EXPECT_TRUE(log.Contains("network: the proxy settings gave no answer within 10 s; connecting directly"));
    EXPECT_TRUE(KWProxy::RouteForURL("https://b.example/").IsDirect()) << "not queued behind the first";
    std::string host, port;
    ASSERT_TRUE(KWConnectionCheckTarget("127.0.0.1:80", host, port));
    EXPECT_EQ(host + ":" + port, "127.0.0.1:80");
    // Once the file arrives, its answer counts again.
    release.set_value();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    bool proxied = false;
    while (!proxied && std::chrono::steady_clock::now() < deadline) {
      proxied = KWProxy::RouteForURL("http://a.example/").Proxy() == "http://127.0.0.1:1";
      if (!proxied) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(proxied);
  }
}

TEST(KWInternetTest, HttpGetSucceedsOnlyForTwoHundreds) {
  TestHttpServer server([](const TestHttpRequest& request, TestHttpConnection& connection) {
    const int status = std::stoi(request.target.substr(1));
    connection.SendResponse(status, "<html>body</html>");
  });
  IKWInternetFileDownloader* downloader = IKWInternetFileDownloader::GetInstance(IFDProxyParams());
  EXPECT_TRUE(downloader->SendHTTPRequestToURL(KWString(server.BaseUrl() + "/200")));
  EXPECT_TRUE(downloader->SendHTTPRequestToURL(KWString(server.BaseUrl() + "/204")));
  EXPECT_FALSE(downloader->SendHTTPRequestToURL(KWString(server.BaseUrl() + "/404")));
  EXPECT_FALSE(downloader->SendHTTPRequestToURL(KWString(server.BaseUrl() + "/500")));
  EXPECT_FALSE(downloader->SendHTTPRequestToURL("http://127.0.0.1:1/unreachable"));
}

TEST(KWInternetTest, HttpGetGoesThroughTheProxyWhichMayRefuse) {
  TestHttpServer proxy([](const TestHttpRequest& request, TestHttpConnection& connection) {
    if (request.target.find("/auth") != std::string::npos || request.method == "CONNECT") {
      connection.SendResponse(407, "", "Proxy-Authenticate: Basic realm=\"corp\"\r\n");
    } else {
      connection.SendResponse(204, "");
    }
  });
  const ScopedEnvironment variables(
      ProxyVariables({{"http_proxy", proxy.HostPort()}, {"https_proxy", "http://" + proxy.HostPort()}}));
  LogCapture log;
  IKWInternetFileDownloader* downloader = IKWInternetFileDownloader::GetInstance(IFDProxyParams());
  // The host does not even resolve: only the proxy can have answered.
  EXPECT_TRUE(downloader->SendHTTPRequestToURL("http://origin.invalid/t2o/ping"));
  EXPECT_FALSE(downloader->SendHTTPRequestToURL("http://origin.invalid/auth"));
  ASSERT_TRUE(proxy.WaitForRequests(2));
  EXPECT_EQ(proxy.Requests()[0].target, "http://origin.invalid/t2o/ping");
  EXPECT_TRUE(log.Contains("network: the proxy refused http://origin.invalid/auth: 407 Proxy Authentication Required"));
  EXPECT_FALSE(log.Contains("network: the proxy refused http://origin.invalid/t2o/ping"));
  // HTTPS goes through a tunnel, whose refusal libcurl reports apart.
  EXPECT_FALSE(downloader->SendHTTPRequestToURL("https://origin.invalid/x"));
  EXPECT_TRUE(log.Contains("network: the proxy refused https://origin.invalid/x: 407 Proxy Authentication Required"));
}

TEST(KWInternetTest, HttpGetGivesUpOnAStalledServer) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  TestHttpServer server([released](const TestHttpRequest&, TestHttpConnection& connection) {
    connection.Send("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc");
    released.wait();  // never sends the rest until the test is over
  });
  EXPECT_FALSE(IKWInternetFileDownloader::GetInstance(IFDProxyParams())
                   ->SendHTTPRequestToURL(KWString(server.BaseUrl() + "/stall")));
  release.set_value();
}

// A Mac before 10.13.4 has no kern.osproductversion; its kernel release
// still names the system (it used to be reported as 10.8.0).
TEST(KWSystemUtilsTest, DarwinReleaseGivesTheMacOSVersion) {
  EXPECT_EQ(KWSystemUtils::MacOSVersionFromDarwinRelease("17.4.0"), "10.13.0");
  EXPECT_EQ(KWSystemUtils::MacOSVersionFromDarwinRelease("12.6.0"), "10.8.0");
  EXPECT_EQ(KWSystemUtils::MacOSVersionFromDarwinRelease("19"), "10.15.0");
  for (const char* odd : {"", "20.1.0", "4.0", "x17.4", "17x"}) {
    EXPECT_EQ(KWSystemUtils::MacOSVersionFromDarwinRelease(odd), "") << odd;
  }
}

TEST(KWSystemUtilsTest, VersionPlatformAndDeviceToken) {
  EXPECT_TRUE(
      std::regex_match(KWSystemUtils::GetOSVersion().GetUTF8String(), std::regex("linux [0-9]+\\.[0-9]+\\.[0-9]+")))
      << KWSystemUtils::GetOSVersion().GetUTF8String();
  EXPECT_EQ(KWSystemUtils::GetPlatformName(), "linux");
  const KWString token = KWSystemUtils::GetDeviceToken();
  EXPECT_TRUE(std::regex_match(token.GetUTF8String(), std::regex("[0-9a-f]{64}")));
  EXPECT_EQ(KWSystemUtils::GetDeviceToken(), token);
  EXPECT_EQ(token.GetUTF8String().find(ReadFileBytes("/etc/machine-id").substr(0, 32)), std::string::npos);
}

}  // namespace
