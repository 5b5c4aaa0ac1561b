#pragma once
// The record of the apps a worker started, kept where the next worker of
// the desktop's user finds it: the worker ends the apps it started when it
// ends in order, and the parent-death signal ends each app's first process
// when the worker is killed; what those leave (a program a launcher started
// in the app's process group, a process the worker adopted) is ended by the
// next worker, from this record.
//
// A record is a file "apps-<worker pid>" in an owner-only folder of the
// user's ($XDG_RUNTIME_DIR/quarnel-agent):
//
//   quarnel-agent apps 1
//   worker <pid> <start>
//   <pid> <start> <process group>
//   ...
//
// where <start> is the process's start time (/proc/<pid>/stat field 22,
// clock ticks after boot), which tells a process from a later one that got
// its id. A new worker ends what the record of a worker that is gone names
// and still matches: the same id, the same start time and this user's
// processes only, never one found by its name. A recorded process group is
// ended whole while a recorded member of it still runs (its id cannot have
// been given to another group then).
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qn::desktop_backend {

// One process as a record names it.
struct RecordedProcess {
  std::uint32_t pid = 0;
  std::uint64_t start = 0;
  std::uint32_t group = 0;
  friend bool operator==(const RecordedProcess&, const RecordedProcess&) = default;
  friend auto operator<=>(const RecordedProcess&, const RecordedProcess&) = default;
};

// The folder of the records: quarnel-agent in $XDG_RUNTIME_DIR, when that
// names an existing folder by an absolute path.
std::optional<std::filesystem::path> default_record_folder();

// A record's text, and reading one back (nothing when it is not one).
struct RecordFile {
  RecordedProcess worker;  // its group is not used
  std::vector<RecordedProcess> processes;
};
std::string record_text(const RecordFile& record);
std::optional<RecordFile> parse_record(std::string_view text);

// Ends what the records in `folder` of workers that are gone name and still
// matches (see above), waits a moment for those processes to end, and
// removes the records. Nothing is read from a folder another user could
// write to. A record whose worker still runs is left alone. The
// ids of the processes it ended.
std::vector<std::uint32_t> end_what_ended_workers_left(const std::filesystem::path& folder);

// This worker's record. Without a folder (or when it cannot be made
// owner-only) nothing is written. The file is there while it names a
// process: written when the worker starts its first app, removed once what
// it names has ended or been ended (an app closed, as a run's end closes
// it) and with the worker's orderly end. So a worker that the agent ends
// while none of its apps runs leaves none; one killed while an app runs
// leaves its record to the next worker.
class AppRecord {
 public:
  AppRecord() = default;
  // Makes `folder` (owner-only) when missing; refuses one another user
  // could write to.
  explicit AppRecord(const std::filesystem::path& folder);
  // The record goes with the worker's orderly end.
  ~AppRecord();
  AppRecord(const AppRecord&) = delete;
  AppRecord& operator=(const AppRecord&) = delete;

  // Writes the record anew when `processes` differ from what it holds;
  // removes it when they are none.
  void update(std::vector<RecordedProcess> processes);
  // Adds one process (an app just started) and writes the record.
  void add(const RecordedProcess& process);
  // Drops the process `pid`, which the worker ended (SIGKILL), and with
  // `with_group` every process of the group it leads, which was ended
  // whole.
  void forget(std::uint32_t pid, bool with_group);

 private:
  void write();
  void remove();

  std::filesystem::path file_;
  RecordFile record_;
  bool written_ = false;
};

}  // namespace qn::desktop_backend
