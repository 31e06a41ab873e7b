/*
 * Tests the launcher helpers: checkKorvel answers whether ~/.korvel/zel.json exists under a given
 * home, userHomeDirectory picks HOME or the password database, and startKorvel spawns a side
 * program and reports failures with fixed prefixes. Each outcome carries ok, value_json as JSON
 * text such as "true" or "null", and error. Every test builds its files in a fresh temporary
 * directory that TempDir deletes when it goes out of scope.
 */
#include "korvel_launcher.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace korvel::desktop {
namespace {

namespace fs = std::filesystem;

// Owns one unique directory made by mkdtemp and removes it with all its contents on destruction.
class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the X characters in place, so the pattern must sit in a writable buffer;
    // data() of a std::string provides one.
    std::string pattern = (fs::temp_directory_path() / "zel-launcher-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

std::string readAll(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(CheckKorvel, AnswersByTheMarkerFile) {
  TempDir home;
  EXPECT_EQ(checkKorvel(home.path()).value_json, "false");  // no ~/.korvel at all
  fs::create_directories(home.path() / ".korvel");
  EXPECT_EQ(checkKorvel(home.path()).value_json, "false");  // directory without the file
  // The file holds only "{}"; the check looks at whether the entry exists, not at what it
  // contains.
  std::ofstream(home.path() / ".korvel" / "zel.json") << "{}";
  auto present = checkKorvel(home.path());
  EXPECT_TRUE(present.ok);
  EXPECT_EQ(present.value_json, "true");
  // Any entry whose metadata can be read counts, even a dangling-free directory.
  fs::remove(home.path() / ".korvel" / "zel.json");
  fs::create_directory(home.path() / ".korvel" / "zel.json");
  EXPECT_EQ(checkKorvel(home.path()).value_json, "true");
}

TEST(CheckKorvel, NoHomeDirectoryIsAnError) {
  auto outcome = checkKorvel(std::nullopt);
  EXPECT_FALSE(outcome.ok);
  EXPECT_EQ(outcome.error, "no home dir");
}

TEST(UserHomeDirectory, PrefersHomeThenThePasswordDatabase) {
  // HOME is copied before it is changed so the test can restore it for later tests in the same
  // process.
  const char* saved = std::getenv("HOME");
  std::string saved_copy = saved ? saved : "";
  ::setenv("HOME", "/tmp/zel-home-test", 1);
  EXPECT_EQ(userHomeDirectory(), fs::path("/tmp/zel-home-test"));
  ::setenv("HOME", "", 1);  // empty counts as unset
  auto fallback = userHomeDirectory();
  ASSERT_TRUE(fallback);  // this user has a password-database entry
  EXPECT_NE(*fallback, fs::path(""));
  // When HOME was unset at the start it stays set to the empty string, which userHomeDirectory
  // treats the same as unset.
  if (saved) ::setenv("HOME", saved_copy.c_str(), 1);
}

// An unresolved path turns the given reason into the sidecar-command error; a path that cannot be
// run gives the start prefix followed by the system's error text, shown for a missing file and for
// a file with no execute bit.
TEST(StartKorvel, FailuresCarryTheirPrefixes) {
  TempDir dir;
  auto unresolved = startKorvel(std::nullopt, "cannot locate the host executable");
  EXPECT_EQ(unresolved.error,
            "failed to create sidecar command: cannot locate the host executable");

  auto missing = startKorvel(dir.path() / "korvel", "");
  EXPECT_EQ(missing.error, "failed to start korvel: No such file or directory");

  std::ofstream(dir.path() / "korvel") << "#!/bin/sh\n";
  // With only owner-read permission the spawn fails with EACCES, which reads as Permission denied.
  fs::permissions(dir.path() / "korvel", fs::perms::owner_read);
  auto not_executable = startKorvel(dir.path() / "korvel", "");
  EXPECT_EQ(not_executable.error, "failed to start korvel: Permission denied");
}

// The side program here writes megabytes to both outputs, waits for end of
// input and records who it is: it must finish, detached from us.
TEST(StartKorvel, StartsDetachedWithClosedInputAndOutputThatNeverBlocks) {
  TempDir dir;
  const auto program = dir.path() / "korvel";
  const auto report = dir.path() / "report";
  // The report is written under a .tmp name and then renamed, so the polling loop below never
  // reads a half-written line.
  std::ofstream(program) << "#!/bin/sh\n"
                            "head -c 4000000 /dev/zero\n"
                            "head -c 4000000 /dev/zero >&2\n"
                            "cat > /dev/null\n"  // returns only at end of input
                            "echo \"$$ $(ps -o sid= -p $$) $(ps -o ppid= -p $$)\" > "
                         << report.string() << ".tmp\n"
                         << "mv " << report.string() << ".tmp " << report.string() << "\n"
                         << "exec sleep 30\n";
  fs::permissions(program, fs::perms::owner_all);

  auto outcome = startKorvel(program, "");
  ASSERT_TRUE(outcome.ok) << outcome.error;
  EXPECT_EQ(outcome.value_json, "null");

  // Waits up to 200 rounds of 50 ms, about 10 seconds, for the report; if the program blocked on a
  // full pipe or open input it would never appear.
  for (int i = 0; i < 200 && !fs::exists(report); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(fs::exists(report)) << "side program blocked on output or input";
  std::istringstream fields(readAll(report));
  pid_t pid = 0, sid = 0, ppid = 0;
  // The report holds the program's pid, its session id and its parent pid, as printed by the shell
  // and ps.
  fields >> pid >> sid >> ppid;
  ASSERT_GT(pid, 0);
  EXPECT_NE(sid, ::getsid(0)) << "runs in a session of its own";
  EXPECT_NE(ppid, ::getpid()) << "not a child the host would have to reap";
  ::kill(pid, SIGTERM);
}

}  // namespace
}  // namespace korvel::desktop
