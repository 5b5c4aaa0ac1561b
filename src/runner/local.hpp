#pragma once
// What a local run (journey run) takes of the runner besides the run itself:
// the plan made from a journey document, and the result folder written from
// the report.
#include "core/error.hpp"
#include "run/plan.hpp"
#include "run/report.hpp"
#include "spec/objects.hpp"

#include <filesystem>
#include <string>
#include <string_view>

namespace qn::runner {

// The plan for running `journey` once on this computer under the name
// `name`: its script with the script's SHA-256 (lower-case hex), its target,
// its timeout read as a duration, revision 0, the resolved `secrets` and its
// evidence flag. Fails with "a journey has either browser or desktop" when
// it has both or neither (tested first), or with the duration reader's
// message for a timeout that does not read.
Result<run::JourneyPlan> plan_from_spec(std::string name, const spec::Journey& journey, run::JourneySecrets secrets);

// Writes a local run's result folder: the folder (with its parents), one file
// per evidence item named by its part, then result.json (pretty JSON and a
// line feed). Part names must be plain file names; a report holding any
// other is refused before anything is written. The folder is this user's
// own (platform::open_checked_folder, "result folder"): a link in its
// place, a folder of another user or one others may write, and a folder
// reached through a link of another user or lying in a folder another user
// may write (unless it is sticky, as /tmp) are refused, with the reason,
// before anything is made or written. Owner-only, whatever the umask: each
// file written is 0600 (also one it replaces), each folder made here 0700;
// a folder that was there keeps its mode. Each file is replaced whole
// (platform::write_atomic): a link in its place, or an earlier run's file,
// is replaced, never followed or written through.
Result<void> write_result_dir(const std::filesystem::path& folder, const run::RunReport& report);

// The checks of write_result_dir before a run, so that a folder it would
// refuse, or one this user may not make files in, is known before the run
// rather than after it: the folder is made when missing, checked, and must
// let this user make files in it. write_result_dir's errors; besides
//   "result folder {folder} cannot be written by this user: {why}".
Result<void> check_result_dir(const std::filesystem::path& folder);

// True for a part name that names a file directly inside a folder: not
// empty, not "." or "..", no "/" or "\", no NUL, no root.
bool is_plain_file_name(std::string_view name);

}  // namespace qn::runner
