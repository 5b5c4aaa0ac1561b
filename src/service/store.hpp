#pragma once
// The files of the result queue: one file per queued report in a folder of
// the state directory that only the agent's user can open (0700, files
// 0600). A file is written whole or not at all (platform::write_atomic_at);
// a file whose length or checksum does not hold is set aside, never half
// read. A report is in exactly one file, named by
// its queue order and run id.
//
// The folder is opened once (never through a link) and every file is made,
// read, renamed and deleted relative to that open folder: a folder that
// cannot be opened as this user's own is not used at all, and the reports
// are then kept in memory only.
#include "core/error.hpp"
#include "platform/unique_fd.hpp"
#include "service/queue.hpp"

#include <filesystem>
#include <string>
#include <vector>

namespace qn::service {

// The storage form of a report: every field exactly, evidence data included.
std::string encode_report(const run::RunReport& report, std::uint64_t seq);
Result<QueuedReport> decode_report(std::string_view bytes);

class QueueStore {
 public:
  // `folder` is made (0700) when missing.
  explicit QueueStore(std::filesystem::path folder);
  ~QueueStore();
  QueueStore(const QueueStore&) = delete;
  QueueStore& operator=(const QueueStore&) = delete;

  // Makes the folder (0700, missing parents 0755) and opens it as one of
  // this user's own (platform::open_own_folder): refuses a folder that is a
  // symbolic link or is not owned by this user, and makes it 0700. The other operations open it
  // first when it is not open yet, and fail when it cannot be.
  Result<void> open();
  // Writes the report's file.
  Result<void> save(const run::RunReport& report, std::uint64_t seq);
  // Deletes the file of `seq`; a file that is not there is not an error.
  Result<void> remove(std::uint64_t seq);
  // Every stored report; leftover temporary files are deleted, files that
  // cannot be read (links, files of another user, damaged ones) renamed to
  // "*.bad" and reported in `problems`.
  std::vector<QueuedReport> load(std::vector<std::string>& problems);
  // The path of `seq`'s file.
  std::filesystem::path file_of(std::uint64_t seq) const;

 private:
  std::filesystem::path folder_;
  platform::UniqueFd fd_;  // the open folder
};

}  // namespace qn::service
