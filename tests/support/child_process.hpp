#pragma once
// A program started as a child of the test, in a process group of its own,
// with its standard streams in files (or its input and output on pipes), and
// the helpers the end-to-end tests run the agent with. Whatever happens to the
// test, the child's group is killed and the child reaped when the object goes.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace qn::testing {

struct ChildOptions {
  // The program first, then its arguments.
  std::vector<std::string> argv;
  // The whole environment as NAME=value; nothing: the test's own.
  std::optional<std::vector<std::string>> env;
  // Standard input: /dev/null, or a pipe the test writes with send() and
  // closes with close_input().
  bool input_pipe = false;
  // Standard output: a file (out()), or a pipe the test reads with
  // read_line().
  bool output_pipe = false;
  // Standard error into the same place as standard output.
  bool merge_error = false;
  // Where the output file goes; it is appended to, so several children can
  // share it. Empty: a file of the child's own.
  std::filesystem::path output_file;
  // A process group of its own (killed whole); otherwise only the child is
  // killed.
  bool own_group = true;
  // A folder of files laid over /etc for the child and everything it
  // starts (a read-only overlay, in a mount namespace of the child's own;
  // root only), while the rest of the computer still sees its own /etc.
  // Files that other programs replace in /etc meanwhile (useradd replaces
  // passwd and group) stay under the folder's. A child that cannot make the
  // namespace or the overlay writes why to its standard error and ends with
  // exit code 126 before its program starts.
  std::filesystem::path etc_layer;
  // Folders laid over others for the child and everything it starts (bind
  // mounts, with what is mounted below them, in the same mount namespace;
  // root only), after the /etc layer and in this order: each `from` is laid
  // over `onto`, which is made (0755, with the folders on its way) where it
  // is missing. So
  // {dir, dir/"tmp"/dir's name} and then {dir/"tmp", "/tmp"} give the child a
  // /tmp of the test's own in which the test's folder (itself in /tmp) is
  // still where it was.
  struct Bind {
    std::filesystem::path from;
    std::filesystem::path onto;
  };
  std::vector<Bind> binds;
};

class ChildProcess {
 public:
  explicit ChildProcess(ChildOptions options);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }

  // Waits for the end, at most `limit`: the wait status, or nothing. Once
  // ended, the child is reaped and its status kept.
  std::optional<int> wait(std::chrono::milliseconds limit);
  bool ended() const { return status_.has_value(); }
  const std::optional<int>& status() const { return status_; }

  // Sends `sig` to the child alone.
  void signal(int sig) const;
  // Kills the child (its whole group when it has one) and reaps it; the
  // status of its end.
  int kill();

  // Writes to the standard input pipe; false when it could not be written.
  bool send(const std::string& bytes);
  void close_input();
  // One line of the standard output pipe within `limit` (without the line
  // break); nothing when none came or the output ended first.
  std::optional<std::string> read_line(std::chrono::milliseconds limit);

  std::string out() const;
  std::string err() const;

  // The processes other than the child in its process group, the ended ones
  // not yet collected too. Meaningful while the child is a zombie or alive;
  // wait() looks at it before reaping (see group_left()).
  std::vector<pid_t> group_members() const;
  // The members of the child's group that were still there when wait() saw
  // the child end (they are killed then).
  const std::vector<pid_t>& group_left() const { return group_left_; }

  // The exit code of a wait status; -1 for a signal.
  static int exit_code(int status);

 private:
  bool reap_if_ended();

  TempDir io_{"qn-child"};
  ChildOptions options_;
  std::filesystem::path out_path_;
  std::filesystem::path err_path_;
  pid_t pid_ = -1;
  int to_child_ = -1;
  int from_child_ = -1;
  std::string pending_;  // read from the output pipe, not yet a whole line
  // From the first line of a sanitizer's report on, the output pipe's lines
  // (sanitizer builds only).
  std::string sanitizer_lines_;
  std::optional<int> status_;
  std::vector<pid_t> group_left_;
};

// A finished run of a program.
struct ChildOutcome {
  int code = -1;  // -1: ended by a signal or did not end
  std::string out;
  std::string err;
};

struct RunLimits {
  std::chrono::milliseconds limit = std::chrono::seconds(90);
  // Sends SIGTERM once standard output holds this text (for commands that
  // serve until they are stopped).
  std::string stop_when;
  // Fails the test when anything of the child's process group outlives it.
  bool expect_group_gone = false;
};

// Runs a program to its end (at most `limits.limit`: then its group is killed
// and the test fails).
ChildOutcome run_child(ChildOptions options, const RunLimits& limits = {});

// How the end-to-end tests run the agent program: a clean environment of
// PATH, HOME (a fresh temp folder unless `home` is false) and `env`.
struct AgentRun {
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
  bool home = true;
  RunLimits limits;
  // ChildOptions::etc_layer (a ChromiumAccountView's, say).
  std::filesystem::path etc_layer;
  // The agent program run_agent runs; none: the build's.
  std::filesystem::path program;
};

ChildOutcome run_program_clean(const std::filesystem::path& program, const AgentRun& run);

#ifdef QN_AGENT_EXE
inline ChildOutcome run_agent(const AgentRun& run) {
  return run_program_clean(run.program.empty() ? std::filesystem::path(QN_AGENT_EXE) : run.program, run);
}

// A desktop journey run on a real app: run again (three runs at most) while
// a run fails only because a capture of its evidence ran out of its time.
// That limit is the agent's own (10 s), and a machine busy enough (many
// tests at once, under a sanitizer) makes the app's accessibility tree take
// longer; the worker is then taken out of service and the run ends in error.
// Any other failure is the test's verdict.
inline ChildOutcome run_desktop_journey(const AgentRun& run) {
  ChildOutcome r;
  for (int attempt = 0; attempt < 3; ++attempt) {
    r = run_agent(run);
    if (r.code == 0) break;
    const std::string all = r.out + r.err;
    const bool capture_ran_out = all.find("evidence capture failed") != std::string::npos &&
                                 all.find("reason=\"timed out\"") != std::string::npos;
    if (!capture_ran_out) break;
  }
  return r;
}
#endif

// The whole file; empty when it cannot be opened or read.
std::string read_text_file(const std::filesystem::path& p);

// Whether `program` is an executable file in a folder of $PATH.
bool on_path(const std::string& program);

}  // namespace qn::testing
