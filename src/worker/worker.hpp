#pragma once
// The desktop worker program: one request a line on standard input, one
// answer a line on standard output, log and stop-sharing lines on standard
// error; a tray icon on a thread of its own.
#include <cstddef>
#include <cstdio>
#include <string>
#include <string_view>

#include "desktop/protocol.hpp"
#include "worker/context.hpp"

namespace qn::worker {

// Performs one operation (the dispatch of the request loop).
Result<qn::desktop::Json, Failure> perform(Worker& w, const qn::desktop::Op& op, std::string_view version);

// Reads one line (without its LF, and without a CR before it). nullopt at the
// end of input; `failed` is set on a read error.
std::optional<std::string> read_line(std::FILE* in, bool& failed);

// The answer to one line; nullopt for a blank line, which gets none.
std::optional<qn::desktop::Response> answer_line(Worker& w, std::string_view line, std::string_view version);

struct LoopOptions {
  bool paired = false;
  std::string version = "0.0.0";
  Timings timings;
  // An answer longer than this is not written: the agent would refuse it and
  // end the worker. Its request gets the failure "the answer is over {}".
  std::size_t max_answer = qn::desktop::kMaxAnswerBytes;
};

// The request loop over a desktop; returns the exit code: 0 at the end of
// input, 1 when reading or writing the streams failed.
int run_loop(backend::Desktop desk, const LoopOptions& options, std::FILE* in, std::FILE* out, std::FILE* err);

// The worker process: the loop over the desktop `open_desktop` opens (the
// program's own backend), or "desktop worker: {}" on standard error and exit
// code 1 when there is none. Before anything else the process makes itself
// non-dumpable: it runs as the desktop's user, and no other process of that
// user may read its memory, attach to it or take its descriptors (its
// /proc entries then belong to root).
int run_worker_process(const backend::Opener& open_desktop, bool paired, std::string_view version);

}  // namespace qn::worker
