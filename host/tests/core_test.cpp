// Log writer, client statistics, status text, module-folder helpers and the
// timing routine's steps.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/time.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <regex>
#include <thread>

#include "clients.h"
#include "engine_host.h"
#include "libs.h"
#include "logger.h"
#include "status_text.h"
#include "host_test_util.h"
#include "testsupport.h"
#include "timing.h"

namespace caldre::host {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(LogFile, LineFormatFolderAndRecreation) {
  std::tm t{};
  t.tm_mday = 1;
  t.tm_mon = 2;
  t.tm_year = 121;
  t.tm_hour = 8;
  t.tm_min = 5;
  t.tm_sec = 9;
  EXPECT_EQ(FormatLogTimestamp(t, 7), "01.03.21 08:05:09.007");

  EngineLogger log;
  log.LogMessage("dropped");  // no file name: nothing is logged
  std::string dir = caldre::test::MakeTempDir("log") + "/missing/logs";
  std::string file = dir + "/engine.log";
  log.SetFilename(file);
  log.LogMessage("first");  // creates the missing folders
  log.LogMessage("second");
  std::string text = Slurp(file);
  std::regex line(R"(\d\d\.\d\d\.\d\d \d\d:\d\d:\d\d\.\d\d\d: (first|second)\r\n)");
  ASSERT_EQ(text.size(), 2 * std::string("01.03.21 08:05:09.007: first\r\n").size() + 1);
  EXPECT_TRUE(std::regex_match(text.substr(0, 30), line)) << text;
  EXPECT_TRUE(std::regex_match(text.substr(30), line)) << text;

  fs::remove(file);  // deleted while running: the next line starts a new file
  log.LogMessage("third");
  text = Slurp(file);
  EXPECT_NE(text.find(": third\r\n"), std::string::npos);
  EXPECT_EQ(text.find("first"), std::string::npos);

  // Moved away or replaced while running: the name is what counts.
  fs::rename(file, file + ".old");
  log.LogMessage("fourth");
  EXPECT_EQ(Slurp(file).substr(21), ": fourth\r\n");
  EXPECT_EQ(Slurp(file + ".old").find("fourth"), std::string::npos);
  { std::ofstream(file + ".new", std::ios::binary) << "kept\r\n"; }
  fs::rename(file + ".new", file);
  log.LogMessage("fifth");
  EXPECT_EQ(Slurp(file).substr(0, 6), "kept\r\n");
  EXPECT_EQ(Slurp(file).substr(6 + 21), ": fifth\r\n");

  // The whole folder removed while running: made again with the file.
  fs::remove_all(dir);
  log.LogMessage("sixth");
  EXPECT_EQ(Slurp(file).substr(21), ": sixth\r\n");

  log.Clear();
  log.LogMessage("Cleared");
  EXPECT_EQ(Slurp(file).substr(21), ": Cleared\r\n");

  // A log that cannot be written loses the line and raises nothing.
  log.SetFilename(dir);  // a folder, not a file
  EXPECT_NO_THROW(log.LogMessage("x"));
  EXPECT_EQ(log.ProblemText(), "Cannot open log file \"" + dir + "\" (error 267), 1 lines lost");  // ERROR_DIRECTORY
}

// Standard error of this process gathered in a file for a while.
class StderrCapture {
 public:
  StderrCapture() : path_(caldre::test::MakeTempDir("err") + "/stderr") {
    std::fflush(stderr);
    saved_ = ::dup(2);
    int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ::dup2(fd, 2);
    ::close(fd);
  }
  ~StderrCapture() { Restore(); }
  std::string Text() {
    Restore();
    return Slurp(path_);
  }

 private:
  void Restore() {
    if (saved_ < 0) return;
    std::fflush(stderr);
    ::dup2(saved_, 2);
    ::close(saved_);
    saved_ = -1;
  }
  std::string path_;
  int saved_ = -1;
};

// Whatever makes the name lead elsewhere, the next line goes to the file the
// name now leads to, however the change was made and however many lines went
// to the old file unchanged before it.
TEST(LogFile, NameLeadingElsewhereIsFollowedAtTheNextLine) {
  struct Case {
    const char* what;
    bool throughLink;  // the log's folder reached through a symbolic link
    std::function<void(const fs::path& top, const fs::path& file)> change;
    const char* kept;  // what the file the name leads to held before the line
  } cases[] = {
      {"deleted", false, [](const fs::path&, const fs::path& f) { fs::remove(f); }, ""},
      {"moved away", false, [](const fs::path&, const fs::path& f) { fs::rename(f, f.string() + ".old"); }, ""},
      {"replaced by a rename over it", false,
       [](const fs::path&, const fs::path& f) {
         { std::ofstream(f.string() + ".new", std::ios::binary) << "kept\r\n"; }
         fs::rename(f.string() + ".new", f);
       },
       "kept\r\n"},
      {"its folder moved away", false,
       [](const fs::path&, const fs::path& f) { fs::rename(f.parent_path(), f.parent_path().string() + ".old"); }, ""},
      {"the folder above moved away and made again", false,
       [](const fs::path& top, const fs::path&) {
         fs::rename(top / "a", top / "a.old");
         fs::create_directories(top / "a" / "logs");
       },
       ""},
      {"its folder replaced by another holding a file of the name", false,
       [](const fs::path&, const fs::path& f) {
         const fs::path other = f.parent_path().string() + ".other";
         fs::create_directories(other);
         { std::ofstream(other / f.filename(), std::ios::binary) << "other\r\n"; }
         fs::rename(f.parent_path(), f.parent_path().string() + ".old");
         fs::rename(other, f.parent_path());
       },
       "other\r\n"},
      {"a link on the way pointed elsewhere", true,
       [](const fs::path& top, const fs::path&) {
         fs::create_directories(top / "elsewhere" / "logs");
         fs::remove(top / "a");
         fs::create_directory_symlink(top / "elsewhere", top / "a");
       },
       ""},
  };
  for (const Case& c : cases) {
    const fs::path top = caldre::test::MakeTempDir("logname");
    if (c.throughLink) {
      fs::create_directories(top / "real" / "logs");
      fs::create_directory_symlink(top / "real", top / "a");
    }
    const fs::path file = top / "a" / "logs" / "engine.log";
    EngineLogger log;
    log.SetFilename(file.string());
    for (int i = 0; i < 3; ++i) log.LogMessage("before");
    const std::string first = Slurp(file);
    ASSERT_EQ(std::count(first.begin(), first.end(), '\n'), 3) << c.what;
    c.change(top, file);
    log.LogMessage("after");
    log.LogMessage("again");
    const std::string text = Slurp(file);
    const std::string kept = c.kept;
    ASSERT_EQ(text.substr(0, kept.size()), kept) << c.what << ": " << text;
    EXPECT_EQ(text.find("before"), std::string::npos) << c.what << ": " << text;
    EXPECT_NE(text.find(": after\r\n"), std::string::npos) << c.what << ": " << text;
    EXPECT_NE(text.find(": again\r\n"), std::string::npos) << c.what << ": " << text;
  }

  // The folder replaced by a file: lines are lost (none goes to the old
  // file, moved away with its folder) until the folder can be made again.
  const fs::path top = caldre::test::MakeTempDir("logname");
  const fs::path file = top / "logs" / "engine.log";
  EngineLogger log;
  log.SetFilename(file.string());
  log.LogMessage("before");
  fs::rename(top / "logs", top / "logs.away");
  { std::ofstream(top / "logs") << "a file where the folder was"; }
  StderrCapture err;
  log.LogMessage("lost");
  log.LogMessage("lost too");
  EXPECT_NE(log.ProblemText().find("2 lines lost"), std::string::npos) << log.ProblemText();
  fs::remove(top / "logs");
  log.LogMessage("back");
  err.Text();
  EXPECT_EQ(Slurp(top / "logs.away" / "engine.log").find("lost"), std::string::npos);
  const std::string text = Slurp(file);
  EXPECT_NE(text.find(": Log resumed, 2 lines lost\r\n"), std::string::npos) << text;
  EXPECT_NE(text.find(": back\r\n"), std::string::npos) << text;
}

TEST(LogFile, ShortWritesLeaveWholeLinesOrNone) {
  EngineLogger log;
  std::string file = caldre::test::MakeTempDir("log") + "/engine.log";
  log.SetFilename(file);
  // Writes go through while the budget lasts, then fail as on a full disk
  // or at the file size limit.
  std::atomic<long> budget{-1};  // -1: no limit
  std::atomic<bool> truncateWorks{true};
  log.SetFileCallsForTest({[&](int fd, const void* data, size_t size) -> ssize_t {
                             long left = budget.load();
                             if (left == 0) {
                               errno = EFBIG;
                               return -1;
                             }
                             size_t n = left < 0 ? size : std::min(size, static_cast<size_t>(left));
                             ssize_t done = ::write(fd, data, n);
                             if (done > 0 && left > 0) budget -= done;
                             return done;
                           },
                           [&](int fd, off_t length) { return truncateWorks ? ::ftruncate(fd, length) : -1; }});
  auto lines = [&] {
    std::vector<std::string> out;
    std::string text = Slurp(file);
    size_t start = 0;
    for (size_t crlf; (crlf = text.find("\r\n", start)) != std::string::npos; start = crlf + 2)
      out.push_back(text.substr(start, crlf - start));
    EXPECT_EQ(start, text.size()) << "a line without its CR LF: " << text.substr(start);
    return out;
  };
  auto message = [](const std::string& line) { return line.size() > 23 ? line.substr(23) : "<" + line + ">"; };

  StderrCapture err;
  log.LogMessage("one");
  budget = 10;  // the next line is cut short after 10 bytes
  EXPECT_NO_THROW(log.LogMessage("two"));
  EXPECT_NO_THROW(log.LogMessage("three"));  // nothing can be written
  ASSERT_EQ(lines().size(), 1u);
  EXPECT_EQ(message(lines()[0]), "one");
  EXPECT_EQ(log.ProblemText(), "Cannot write log file \"" + file + "\" (error 31), 2 lines lost");
  budget = -1;
  log.LogMessage("four");
  std::vector<std::string> now = lines();
  ASSERT_EQ(now.size(), 3u);
  EXPECT_EQ(message(now[1]), "Log resumed, 2 lines lost");
  EXPECT_EQ(message(now[2]), "four");
  EXPECT_EQ(log.ProblemText(), "");

  // A torn line that cannot be cut back: the next line starts on its own.
  truncateWorks = false;
  budget = 5;
  log.LogMessage("five");
  truncateWorks = true;
  budget = -1;
  log.LogMessage("six");
  now = lines();
  ASSERT_EQ(now.size(), 6u);
  EXPECT_EQ(now[3].size(), 5u);  // the torn piece, alone on its line
  EXPECT_EQ(message(now[4]), "Log resumed, 1 lines lost");
  EXPECT_EQ(message(now[5]), "six");
  // Reported once per failure on standard error.
  std::string reports = err.Text();
  EXPECT_EQ(std::count(reports.begin(), reports.end(), '\n'), 2) << reports;
  EXPECT_NE(reports.find("Caldre Video Engine: Cannot write log file"), std::string::npos) << reports;
}

// A thread makes its lines in a buffer it keeps and only grows: a line
// shorter than one before it, an empty one, one past the size the buffer is
// kept at and one holding a NUL byte are each written exactly, with nothing
// of an earlier line.
TEST(LogFile, LinesOfAnyLengthAreWrittenExactly) {
  EngineLogger log;
  const std::string file = caldre::test::MakeTempDir("log") + "/engine.log";
  log.SetFilename(file);
  const std::string messages[] = {std::string(1000, 'a'), "b", "", std::string(70000, 'c'), "d",
                                  std::string("e\0f", 3), std::string(200, 'g')};
  for (const std::string& m : messages) log.LogMessage(m);
  const std::string text = Slurp(file);
  const std::regex stamp(R"(\d\d\.\d\d\.\d\d \d\d:\d\d:\d\d\.\d\d\d)");
  size_t at = 0;
  for (const std::string& m : messages) {
    const size_t size = LogStamp::kLength + 2 + m.size() + 2;
    ASSERT_LE(at + size, text.size()) << m.size();
    EXPECT_TRUE(std::regex_match(text.substr(at, LogStamp::kLength), stamp)) << text.substr(at, 40);
    EXPECT_EQ(text.substr(at + LogStamp::kLength, size - LogStamp::kLength), ": " + m + "\r\n") << m.size();
    at += size;
  }
  EXPECT_EQ(at, text.size());
}

// The stamp's part down to the second is formatted once a second: every
// stamp, the first ones after the second turns too, shows a time between the
// clock read just before and just after it.
TEST(LogFile, StampsShowTheirTimeAcrossTheSecondsTurn) {
  auto text = [](const timeval& tv) {
    std::tm local{};
    const time_t secs = tv.tv_sec;
    ::localtime_r(&secs, &local);
    return FormatLogTimestamp(local, static_cast<int>(tv.tv_usec / 1000));
  };
  LogStamp stamp;
  std::string last;
  int turns = 0, checked = 0, afterTurn = 0;
  while (afterTurn < 1000) {
    timeval before{}, after{};
    ::gettimeofday(&before, nullptr);
    char out[LogStamp::kLength];
    stamp.Write(out);
    ::gettimeofday(&after, nullptr);
    const std::string made(out, sizeof out), low = text(before), high = text(after);
    // Within one day the texts order as the times do.
    if (low.substr(0, 9) == high.substr(0, 9)) {
      ++checked;
      ASSERT_TRUE(low <= made && made <= high) << low << " / " << made << " / " << high;
    }
    if (!last.empty() && last.substr(0, 17) != made.substr(0, 17)) ++turns;
    if (turns > 0) ++afterTurn;
    last = made;
  }
  EXPECT_GT(checked, 0);
}

TEST(LogFile, ConcurrentLinesStayWhole) {
  EngineLogger log;
  std::string file = caldre::test::MakeTempDir("log") + "/engine.log";
  log.SetFilename(file);
  const int kThreads = 8, kLines = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&log, t] {
      for (int i = 0; i < kLines; ++i) log.LogMessage("thread " + std::to_string(t) + " line " + std::string(100, 'x'));
    });
  for (auto& t : threads) t.join();
  std::ifstream in(file, std::ios::binary);
  std::string line;
  int count = 0;
  std::regex whole(R"(\d\d\.\d\d\.\d\d \d\d:\d\d:\d\d\.\d\d\d: thread \d line x{100}\r)");
  while (std::getline(in, line)) {
    ++count;
    EXPECT_TRUE(std::regex_match(line, whole)) << line;
  }
  EXPECT_EQ(count, kThreads * kLines);
}

TEST(LogFile, NameAndUniqueStamp) {
  std::string name = MakeLogFileName("/data/engine/");
  EXPECT_TRUE(std::regex_match(name, std::regex(R"(/data/engine/logs/engine_\d{4}-\d\d-\d\d_\d\d-\d\d-\d\d_\d{17}-\d{1,9}\.log)")))
      << name;
  EXPECT_NE(GetUniqueStamp(), GetUniqueStamp());
}

TEST(ClientStats, RecordsRateWindowsAndObjects) {
  ClientList list;
  WallClock::time_point t0 = WallClock::now();
  TClientListType& c = list.GetClient(1, 0x100000007LL, "studio", "127.0.0.1");
  EXPECT_EQ(c.Handle, 7);  // low 32 bits of the socket handle
  ClientList::UpdateClientStats(c, "PlaylistCreate", t0);
  EXPECT_EQ(c.Requests, 1);
  EXPECT_EQ(c.RequestsStep, 1);
  EXPECT_EQ(c.Runtime, 0);
  EXPECT_EQ(c.RequestsPerSecond, 0);
  for (int i = 1; i < 5; ++i) ClientList::UpdateClientStats(c, "X", t0 + milliseconds(100 * i));
  ClientList::UpdateClientStats(c, "Unknown", t0 + milliseconds(1200));  // closes the window
  EXPECT_NEAR(c.RequestsPerSecond, 5.0 / 1200 * 1000, 1e-9);
  EXPECT_EQ(c.RequestsStep, 1);
  EXPECT_EQ(c.Requests, 6);
  EXPECT_EQ(c.Runtime, 1200);
  EXPECT_EQ(c.RequestLast, "Unknown");

  struct Case {
    const char* sub;
    std::vector<int32_t> TClientListType::*ids;
  } cases[] = {{"PlaylistCreate", &TClientListType::PlaylistIDs}, {"RendererCreate", &TClientListType::RendererIDs},
               {"CharGenCreate", &TClientListType::CharGenIDs}, {"CharGenItemAdd", &TClientListType::CharGenItemsIDs},
               {"CharGenItemAddText", &TClientListType::CharGenItemsIDs}, {"PreviewCreate", &TClientListType::PreviewIDs},
               {"LiveCreate", &TClientListType::LiveIDs}, {"MixerCreate", &TClientListType::MixerIDs},
               {"MixerLayerAddLive", &TClientListType::MixerLayerIDs}, {"WriterCreate", &TClientListType::WriterIDs}};
  for (const Case& k : cases) ClientList::AddClientObject(c, 3, k.sub);
  ClientList::AddClientObject(c, 9, "OverlayHTMLCreate");  // overlays have no array
  for (const Case& k : cases) EXPECT_EQ((c.*k.ids).back(), 3) << k.sub;
  EXPECT_EQ(c.CharGenItemsIDs.size(), 2u);
  EXPECT_EQ(c.PlaylistIDs.size(), 1u);
}

TEST(ClientStats, KeyedByConnectionAndBounded) {
  ClientList list;
  // Two connections that got the same socket number keep separate records.
  list.GetClient(1, 5, "", "127.0.0.1").Requests = 10;
  list.Ended(1);
  EXPECT_EQ(list.GetClient(2, 5, "", "127.0.0.1").Requests, 0);
  EXPECT_EQ(list.Records().size(), 2u);
  // Ended connections are kept up to a bound; live ones always.
  for (uint64_t id = 3; id < 3 + 3 * ClientList::kEndedKept; ++id) {
    list.GetClient(id, 5, "", "::1");
    list.Ended(id);
  }
  EXPECT_EQ(list.Records().size(), ClientList::kEndedKept + 1);
  EXPECT_NE(list.Find(2), nullptr);
  EXPECT_EQ(list.Served(), 2 + 3 * ClientList::kEndedKept);
}

TEST(StatusText, SystemNetworkAndNewestFourClients) {
  ServerSnapshot s;
  s.port = 15580;
  s.clientsServed = 6;
  s.clientsConnected = 2;
  for (int i = 6; i >= 3; --i) {  // newest first, as the server hands them over
    TClientListType c;
    c.Handle = i;
    c.IP = "127.0.0.1";
    c.RuntimeStart = WallClock::from_time_t(1614585909);  // 2021-03-01 08:05:09 UTC
    c.Runtime = 90061000 + i;                            // 1 day 01:01:01
    c.Requests = 1234;
    c.RequestsPerSecond = 1234.56;
    c.RequestLast = "EngineVersionGet";
    c.PlaylistIDs = {0, 1};
    c.CharGenItemsIDs = {0, 0, 0};
    c.MixerLayerIDs = {2};
    s.newestClients.push_back(c);
  }
  std::string text = BuildStatusText(s, 123456789);
  std::string expectedHead =
      "## System\n- Lib Version: 2.4.0.12239\n- Memory used: 120,563\n\n"
      "## Network\n- Port: 15580\n- Clients served: 6\n- Clients connected: 2\n\n";
  ASSERT_EQ(text.substr(0, expectedHead.size()), expectedHead);
  std::string firstClient =
      "## Client ID 6\n- IP: 127.0.0.1\n- Runtime: 01:01:01 (started: 2021-03-01 08:05:09)\n"
      "- Requests: 1234 (1,234.6 per seconds)\n- Last Request: EngineVersionGet\n- Playlists: 2\n"
      "- Renderer: 0\n- CharGens: 0 (3 Overlays)\n- Previews: 0\n- Lives: 0\n- Mixer: 0 (1 Layer)\n- Writer: 0\n\n";
  EXPECT_EQ(text.substr(expectedHead.size(), firstClient.size()), firstClient);
  size_t at6 = text.find("Client ID 6"), at5 = text.find("Client ID 5"), at3 = text.find("Client ID 3");
  EXPECT_TRUE(at6 < at5 && at5 < at3);
  s.newestClients.push_back(s.newestClients[0]);  // never more than four
  EXPECT_EQ(BuildStatusText(s, 0).find("## Client ID 6", at3), std::string::npos);
  EXPECT_EQ(text.find("- Log:"), std::string::npos);
  s.logProblem = "Cannot write log file \"/x.log\" (error 112), 3 lines lost";
  EXPECT_NE(BuildStatusText(s, 123456789).find("- Memory used: 120,563\n- Log: Cannot write log file \"/x.log\" (error 112), 3 lines lost\n\n"),
            std::string::npos);
  EXPECT_GT(GetProcessMemory(), 0u);
}

class NullUi : public HostUi {
 public:
  explicit NullUi(bool screen = true) : screen_(screen) {}
  void PostClose() override {}
  void ShowErrorBox(const std::string&) override {}
  void ShowMessage(const std::string& caption, const std::string& text, BoxStyle style) override {
    std::lock_guard<std::mutex> g(lock_);
    shown_.push_back(caption + (style == BoxStyle::kTool ? " [tool]:" : ":") + text);
  }
  bool HasScreen() const override { return screen_; }
  std::vector<std::string> Shown() {
    std::lock_guard<std::mutex> g(lock_);
    return shown_;
  }

 private:
  bool screen_;
  std::mutex lock_;
  std::vector<std::string> shown_;
};

// A zip archive made in memory from (name, content) pairs.
std::string MakeZip(const std::vector<std::pair<std::string, std::string>>& entries) {
  std::string path = caldre::test::MakeTempDir("zip") + "/a.zip";
  int err = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  for (const auto& [name, content] : entries) {
    zip_source_t* src = zip_source_buffer(za, content.data(), content.size(), 0);
    zip_file_add(za, name.c_str(), src, ZIP_FL_ENC_UTF_8);
  }
  zip_close(za);
  return Slurp(path);
}

TEST(ModuleFolder, RefreshFromZipResource) {
  NullUi ui;
  std::string archive = MakeZip({{"Register.sh", "echo register >> order.txt\n"},
                                 {"Unregister.sh", "echo unregister >> order.txt\n"},
                                 {"sub/a.txt", "A"}});
  std::map<std::string, std::string> resources{{"LIBS", archive}};
  EngineLibs libs(ui, [&](const std::string& name) -> std::optional<std::string> {
    auto it = resources.find(name);
    if (it == resources.end()) return std::nullopt;
    return it->second;
  });
  std::string base = caldre::test::MakeTempDir("libs");
  std::string dest = base + "/libs", zip = base + "/cache/libs.zip";

  EXPECT_TRUE(libs.CheckAndCopyZIPFiles(dest, zip, "LIBS", "sub/a.txt"));  // missing folder
  EXPECT_EQ(Slurp(dest + "/sub/a.txt"), "A");
  EXPECT_EQ(EngineLibs::FileSize(zip), static_cast<int64_t>(archive.size()));
  EXPECT_FALSE(libs.CheckAndCopyZIPFiles(dest, zip, "LIBS", "sub/a.txt"));  // up to date
  fs::remove(dest + "/sub/a.txt");
  EXPECT_TRUE(libs.CheckAndCopyZIPFiles(dest, zip, "LIBS", "sub/a.txt"));  // check file missing
  std::ofstream(dest + "/stale.txt") << "x";
  resources["LIBS"] = MakeZip({{"sub/a.txt", "AB"}});
  EXPECT_TRUE(libs.CheckAndCopyZIPFiles(dest, zip, "LIBS", "sub/a.txt"));  // size differs
  EXPECT_EQ(Slurp(dest + "/sub/a.txt"), "AB");
  EXPECT_FALSE(fs::exists(dest + "/stale.txt"));  // the folder was emptied first
  fs::remove(zip);
  EXPECT_TRUE(libs.CheckAndCopyZIPFiles(dest, zip, "LIBS", "sub/a.txt"));  // saved archive missing
  resources["EMPTY"] = "";
  EXPECT_THROW(libs.CheckAndCopyZIPFiles(dest, zip, "EMPTY", "sub/a.txt"), EngineError);  // refreshes, bad archive
  EXPECT_THROW(libs.CheckAndCopyZIPFiles(dest, zip, "NONE", "sub/a.txt"), EngineError);
  EXPECT_EQ(EngineLibs::FileSize(base + "/nothing"), -1);

  resources["LIBS"] = archive;
  ASSERT_TRUE(libs.CheckAndCopyZIPFiles(dest, zip, "LIBS", "Register.sh"));
  std::string cwd = fs::current_path().string();
  libs.RegisterLibs(dest);
  EXPECT_EQ(Slurp(dest + "/order.txt"), "unregister\nregister\n");
  libs.UnregisterLibs(dest);
  EXPECT_EQ(Slurp(dest + "/order.txt"), "unregister\nregister\nunregister\n");
  EXPECT_EQ(fs::current_path().string(), cwd);  // the process's folder is not changed
  EXPECT_GT(EngineLibs::RunProcess("missing.sh", dest), 0);  // the shell reports the missing script
  libs.ShowMessage("hello");
  EXPECT_EQ(ui.Shown(), (std::vector<std::string>{"Caldre Video Engine - Libs [tool]:hello"}));
}

TEST(ModuleFolder, ArchiveEntriesStayInsideTheFolder) {
  const char* bad[] = {"../evil.txt", "sub/../../evil.txt", "/tmp/evil.txt", "..\\evil.txt", "C:evil.txt"};
  for (const char* name : bad) {
    std::string base = caldre::test::MakeTempDir("slip");
    std::string zip = base + "/a.zip";
    std::ofstream(zip, std::ios::binary) << MakeZip({{"good.txt", "g"}, {name, "evil"}});
    EXPECT_THROW(EngineLibs::ExtractArchive(zip, base + "/dest/inner"), EngineError) << name;
    EXPECT_FALSE(fs::exists(base + "/dest/inner/good.txt")) << name;  // nothing written at all
    EXPECT_FALSE(fs::exists(base + "/dest/evil.txt")) << name;
    EXPECT_FALSE(fs::exists(base + "/evil.txt")) << name;
  }
  std::string base = caldre::test::MakeTempDir("slip");
  std::ofstream(base + "/a.zip", std::ios::binary) << MakeZip({{"x..y/..a", "ok"}});
  EngineLibs::ExtractArchive(base + "/a.zip", base + "/dest");
  EXPECT_EQ(Slurp(base + "/dest/x..y/..a"), "ok");
  std::ofstream(base + "/broken.zip") << "not a zip";
  EXPECT_THROW(EngineLibs::ExtractArchive(base + "/broken.zip", base + "/dest"), EngineError);
}

class RecordingPlaylist : public ScratchPlaylist {
 public:
  HRESULT PropsSet(const std::string& k, const std::string& v) override { return Log("PropsSet " + k + "=" + v); }
  HRESULT PlaylistAdd(const std::string& p, const std::string& params) override { return Log("Add " + p + " " + params); }
  HRESULT PlaylistCommandAdd(const std::string& c, const std::string&) override { return Log("Command " + c); }
  HRESULT PlaylistPosSet(int i, double, double) override { return Log("Pos " + std::to_string(i)); }
  HRESULT PlaylistRemoveByIndex(int i, int) override { return Log("Remove " + std::to_string(i)); }
  HRESULT Log(const std::string& call) {
    calls.push_back(call);
    *clock += 0.6;  // every call takes 0.6 s on the fake clock
    return calls.size() == 12 ? E_FAIL : S_OK;
  }
  std::vector<std::string> calls;
  double* clock = nullptr;
};

TEST(TimingRoutine, StepsTimesAndSettings) {
  std::string folder = caldre::test::MakeTempDir("timing") + "/";
  TimingSettings defaults = TimingSettings::Load(folder);
  EXPECT_EQ(defaults.stillImage, folder + "gfx/clipdummy.png");
  EXPECT_EQ(defaults.video, folder + "media/timing-4k.mp4");
  std::ofstream(folder + "timing.ini") << "StillImage=/m/still.png\r\nVideo=/m/4k.mp4\r\n";
  TimingSettings files = TimingSettings::Load(folder);
  EXPECT_EQ(files.stillImage, "/m/still.png");
  EXPECT_EQ(files.video, "/m/4k.mp4");

  double clock = 0;
  RecordingPlaylist pl;
  pl.clock = &clock;
  std::string result = RunTimingSteps(pl, files, [&clock] { return clock; });
  std::vector<std::string> expectedCalls{"PropsSet object::file.check_at_add=false",
                                         "Add /m/still.png duration.recalc_on_open=0", "Command note"};
  for (int i = 0; i < 6; ++i) expectedCalls.push_back("Add /m/4k.mp4 duration.recalc_on_open=0");
  expectedCalls.insert(expectedCalls.end(), {"Pos 3", "Remove 0", "Remove 0"});
  EXPECT_EQ(pl.calls, expectedCalls);
  std::string expected;
  for (int i = 0; i < 11; ++i) expected += (i == 10 ? "1 (failed: 0x80004005)" : "1") + std::string("\n\r");
  EXPECT_EQ(result, expected);
}

// "-debug" runs the routine at the end of start-up, "EngineTestStuff" on
// request. The result box is shown with or without "-silent"; under "-silent",
// or where no box can be seen, the result is logged as well.
TEST(TimingRoutine, DebugStartAndEngineTestStuffShowOrLogTheResult) {
  struct Case {
    bool silent, screen;
    size_t boxes, logLines;
  } cases[] = {
      {true, true, 2, 2},
      {false, true, 2, 0},
      {true, false, 0, 2},
      {false, false, 0, 2},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.silent ? "-silent" : "dialogs") + (k.screen ? ", screen" : ", no screen"));
    NullUi ui(k.screen);
    int port = caldre::test::FreeLoopbackPort();
    auto created = std::make_shared<int>(0);
    FrameworkBinding binding = DefaultFrameworkBinding();
    // The recording playlist advances a clock of its own; the routine measures
    // real time, so every step reads 0 seconds.
    static double fakeClock = 0;
    binding.createScratchPlaylist = [created]() -> std::unique_ptr<ScratchPlaylist> {
      ++*created;
      auto pl = std::make_unique<RecordingPlaylist>();
      pl->clock = &fakeClock;
      return pl;
    };
    std::vector<std::string> args{"-port=" + std::to_string(port), "-debug"};
    if (k.silent) args.push_back("-silent");
    {
      EngineHost host(CommandLine(args), ui, binding);
      std::string error;
      ASSERT_TRUE(host.StartEngine(&error)) << error;
      EXPECT_FALSE(host.IsStarting());
      test::LineClient c;
      ASSERT_TRUE(c.Connect(port));
      c.ReadReply();
      EXPECT_EQ(c.Ask("engine EngineTestStuff"), "600");
      std::string log = test::ReadFile(host.LogFileName());
      std::regex timing(R"(: Timing: 0 0 0 0 0 0 0 0 0 0 0 \(failed: 0x80004005\)\r\n)");
      auto lines = std::distance(std::sregex_iterator(log.begin(), log.end(), timing), std::sregex_iterator());
      EXPECT_EQ(static_cast<size_t>(lines), k.logLines) << log;  // once at start-up, once for the request
      EXPECT_EQ(*created, 2);
      std::string box = "Caldre Video Engine:";
      for (int i = 0; i < 10; ++i) box += "0\n\r";
      box += "0 (failed: 0x80004005)\n\r";
      EXPECT_EQ(ui.Shown(), std::vector<std::string>(k.boxes, box));
    }
    Logger().SetFilename("");
  }
}

}  // namespace
}  // namespace caldre::host
