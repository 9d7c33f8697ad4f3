#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "binding/fatal_stop.h"

namespace {

constexpr char kTrailer[] = "Unable to dump stack trace: debug info stripped\n";

struct Report {
  std::string thread;
  std::string message;
};

// Splits standard error into whole reports; false when anything else is in it.
bool parseReports(const std::string& text, std::vector<Report>* reports) {
  std::size_t at = 0;
  while (at < text.size()) {
    if (text.compare(at, 7, "thread ") != 0) return false;
    std::size_t digits = at + 7;
    std::size_t end = digits;
    while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
    if (end == digits || text.compare(end, 8, " panic: ") != 0) return false;
    std::size_t message = end + 8;
    std::size_t newline = text.find('\n', message);
    if (newline == std::string::npos) return false;
    if (text.compare(newline + 1, sizeof kTrailer - 1, kTrailer) != 0) return false;
    reports->push_back({text.substr(digits, end - digits), text.substr(message, newline - message)});
    at = newline + sizeof kTrailer;
  }
  return true;
}

// The first thread's report is longer than the pipe behind standard error, so it blocks
// holding the report lock until the parent drains the pipe; the second thread enters its
// fatal stop meanwhile and must wait for the lock.
TEST(FatalStop, ConcurrentReportsComeOutWholeOneAfterTheOther) {
  const std::string first(20000, 'A');
  const std::string second(3000, 'B');
  int output[2];
  int ready[2];
  ASSERT_EQ(pipe(output), 0);
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_GT(fcntl(output[1], F_SETPIPE_SZ, 4096), 0);

  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(output[0]);
    close(ready[0]);
    dup2(output[1], STDERR_FILENO);
    close(output[1]);
    std::thread([&] { etf::fatalStop(first.data(), first.size()); }).detach();
    // The pipe is as full as it gets once what it holds stops changing.
    int queued = 0;
    for (int previous = -1; queued == 0 || queued != previous;) {
      previous = queued;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      if (ioctl(STDERR_FILENO, FIONREAD, &queued) != 0) _exit(100);
    }
    std::thread([&] {
      char signal = 1;
      (void)!write(ready[1], &signal, 1);
      etf::fatalStop(second.data(), second.size());
    }).detach();
    for (;;) pause();
  }

  close(output[1]);
  close(ready[1]);
  char signal = 0;
  ASSERT_EQ(read(ready[0], &signal, 1), 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  std::string text;
  char chunk[4096];
  for (ssize_t got; (got = read(output[0], chunk, sizeof chunk)) != 0;) {
    if (got > 0) text.append(chunk, static_cast<std::size_t>(got));
  }
  close(output[0]);
  close(ready[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 3);

  std::vector<Report> reports;
  ASSERT_TRUE(parseReports(text, &reports)) << text.substr(0, 200);
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0].message, first);
  EXPECT_EQ(reports[1].message, second);
  EXPECT_NE(reports[0].thread, reports[1].thread);
}

}  // namespace
