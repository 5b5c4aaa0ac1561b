/*
 * Turns queued reports into files and reads them back at start. encode_report writes the fields in
 * a fixed order behind a magic and a version and ends with a SHA-256 digest; decode_report checks
 * these and then reads the same order, so the two have to change together. QueueStore keeps one
 * file per sequence number and reaches it through the descriptor of the open folder. It has no
 * lock of its own: DurableQueue calls it with disk_ held.
 */
#include "service/store.hpp"

#include "core/sha256.hpp"
#include "platform/own_folder.hpp"
#include "platform/write_atomic.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qn::service {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kMagic = "QNRQ";
// Raise it with any change of layout, since decode_report refuses every other number; load() then
// sets files of the earlier layout aside.
constexpr std::uint32_t kVersion = 1;
constexpr std::string_view kSuffix = ".result";

// Integers go out lowest byte first on any machine, so 0x01020304 becomes 04 03 02 01. Strings and
// data carry an eight-byte length in front: "ab" takes 10 bytes.
class Encoder {
 public:
  std::string out;
  void u8(std::uint8_t v) { out.push_back(static_cast<char>(v)); }
  void u32(std::uint32_t v) {
    for (int i = 0; i < 4; ++i) u8(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  void u64(std::uint64_t v) {
    for (int i = 0; i < 8; ++i) u8(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  void bytes(const void* data, std::size_t n) {
    u64(n);
    out.append(static_cast<const char*>(data), n);
  }
  void str(std::string_view s) { bytes(s.data(), s.size()); }
  void opt_str(const std::optional<std::string>& s) {
    u8(s ? 1 : 0);
    if (s) str(*s);
  }
  void uuid(const UuidBytes& id) { out.append(reinterpret_cast<const char*>(id.data()), id.size()); }
};

// A failed read sets ok_ to false for good, and each later read gives zero or an empty value.
// Callers can thus read a whole record and test ok() once at the end, but must not use the values
// before that.
class Decoder {
 public:
  explicit Decoder(std::string_view in) : in_(in) {}
  bool ok() const { return ok_; }
  bool at_end() const { return pos_ == in_.size(); }
  std::uint8_t u8() {
    if (!need(1)) return 0;
    return static_cast<std::uint8_t>(in_[pos_++]);
  }
  std::uint32_t u32() {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= std::uint32_t{u8()} << (8 * i);
    return v;
  }
  std::uint64_t u64() {
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v |= std::uint64_t{u8()} << (8 * i);
    return v;
  }
  std::string str() {
    std::uint64_t n = u64();
    if (!need(n)) return {};
    std::string s(in_.substr(pos_, n));
    pos_ += n;
    return s;
  }
  std::vector<std::uint8_t> data() {
    std::uint64_t n = u64();
    if (!need(n)) return {};
    std::vector<std::uint8_t> v(in_.begin() + static_cast<std::ptrdiff_t>(pos_),
                                in_.begin() + static_cast<std::ptrdiff_t>(pos_ + n));
    pos_ += n;
    return v;
  }
  std::optional<std::string> opt_str() {
    auto flag = u8();
    if (flag > 1) ok_ = false;
    if (flag != 1) return std::nullopt;
    return str();
  }
  UuidBytes uuid() {
    UuidBytes id{};
    if (!need(id.size())) return id;
    std::memcpy(id.data(), in_.data() + pos_, id.size());
    pos_ += id.size();
    return id;
  }
  // A count of items that each take at least `min_size` bytes.
  std::uint64_t count(std::uint64_t min_size) {
    std::uint64_t n = u64();
    // Dividing what is left avoids an overflowing product. With 100 bytes left and items of at
    // least 32, a count of 3 passes and 4 fails, so a false count cannot drive a long loop.
    if (min_size > 0 && n > (in_.size() - pos_) / min_size) ok_ = false;
    return ok_ ? n : 0;
  }
  template <class E>
  E enumeration(std::uint8_t max) {
    auto v = u8();
    if (v > max) ok_ = false;
    return static_cast<E>(v);
  }

 private:
  bool need(std::uint64_t n) {
    // pos_ moves only after this check, so the subtraction cannot go below zero, and comparing
    // with the rest avoids the overflow that pos_ + n could have.
    if (!ok_ || n > in_.size() - pos_) {
      ok_ = false;
      return false;
    }
    return true;
  }
  std::string_view in_;
  std::size_t pos_ = 0;
  bool ok_ = true;
};

Result<void> sys_error(std::string_view what, const fs::path& path, int err) {
  return make_error(fmt::format("{} {}: {}", what, path.string(), std::strerror(err)));
}

}  // namespace

std::string encode_report(const run::RunReport& r, std::uint64_t seq) {
  Encoder e;
  e.out.append(kMagic);
  e.u32(kVersion);
  e.u64(seq);
  e.uuid(r.run_id);
  e.str(r.journey);
  e.u64(static_cast<std::uint64_t>(r.revision));
  e.str(r.script_hash);
  e.u64(static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(r.started_at.time_since_epoch()).count()));
  e.u64(r.duration_ms);
  e.u8(static_cast<std::uint8_t>(r.result));
  e.opt_str(r.message);
  e.u64(r.steps.size());
  for (const auto& s : r.steps) {
    e.str(s.name);
    e.u64(s.offset_ms);
    e.u64(s.duration_ms);
    e.u8(static_cast<std::uint8_t>(s.result));
    e.opt_str(s.error);
    e.u8(s.line ? 1 : 0);
    if (s.line) e.u32(*s.line);
    e.u64(s.evidence.size());
    for (auto i : s.evidence) e.u64(i);
  }
  e.opt_str(r.output);
  e.u64(r.skipped_since_last);
  e.u64(r.evidence.size());
  for (const auto& item : r.evidence) {
    e.str(item.part);
    e.u64(item.step);
    e.u8(static_cast<std::uint8_t>(item.kind));
    e.str(item.media_type);
    e.bytes(item.data.data(), item.data.size());
  }
  e.u8(r.request ? 1 : 0);
  if (r.request) e.uuid(*r.request);
  auto digest = sha256(e.out);
  e.out.append(reinterpret_cast<const char*>(digest.data()), digest.size());
  return std::move(e.out);
}

Result<QueuedReport> decode_report(std::string_view bytes) {
  constexpr std::size_t kDigest = 32;
  // At least 4 + 4 + 32 = 40 bytes, which also keeps the subtraction of the digest's size below
  // from wrapping.
  if (bytes.size() < kMagic.size() + 4 + kDigest || bytes.substr(0, kMagic.size()) != kMagic) {
    return make_error("not a queued result");
  }
  auto body = bytes.substr(0, bytes.size() - kDigest);
  auto digest = sha256(body);
  if (std::memcmp(digest.data(), bytes.data() + body.size(), kDigest) != 0) {
    return make_error("checksum does not match (incomplete or damaged)");
  }
  Decoder d(body.substr(kMagic.size()));
  if (d.u32() != kVersion) return make_error("unknown queued result version");
  QueuedReport q;
  q.seq = d.u64();
  run::RunReport& r = q.report;
  r.run_id = d.uuid();
  r.journey = d.str();
  r.revision = static_cast<std::int64_t>(d.u64());
  r.script_hash = d.str();
  r.started_at = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::nanoseconds(static_cast<std::int64_t>(d.u64()))));
  r.duration_ms = d.u64();
  // The argument is the highest value accepted; a new result above it needs a higher limit here
  // and for the steps, or its files are refused.
  r.result = d.enumeration<run::RunResult>(3);
  r.message = d.opt_str();
  // A step takes at least 35 bytes (four 8-byte numbers or lengths and three single bytes), so 32
  // is a lower bound that no valid file breaks.
  auto steps = d.count(8 * 4);
  for (std::uint64_t i = 0; i < steps && d.ok(); ++i) {
    run::StepReport s;
    s.name = d.str();
    s.offset_ms = d.u64();
    s.duration_ms = d.u64();
    s.result = d.enumeration<run::RunResult>(3);
    s.error = d.opt_str();
    auto has_line = d.u8();
    if (has_line == 1) s.line = d.u32();
    auto n = d.count(8);
    for (std::uint64_t k = 0; k < n && d.ok(); ++k) s.evidence.push_back(d.u64());
    r.steps.push_back(std::move(s));
  }
  r.output = d.opt_str();
  r.skipped_since_last = d.u64();
  auto items = d.count(8 * 4);
  for (std::uint64_t i = 0; i < items && d.ok(); ++i) {
    run::EvidenceItem item;
    item.part = d.str();
    item.step = d.u64();
    item.kind = d.enumeration<run::EvidenceKind>(1);
    item.media_type = d.str();
    item.data = d.data();
    r.evidence.push_back(std::move(item));
  }
  auto has_request = d.u8();
  if (has_request == 1) r.request = d.uuid();
  // Bytes left over after the last field are refused as well as missing ones.
  if (!d.ok() || !d.at_end() || has_request > 1) return make_error("malformed queued result");
  return q;
}

QueueStore::QueueStore(fs::path folder) : folder_(std::move(folder)) {}

QueueStore::~QueueStore() = default;

// Twenty digits hold the largest 64-bit number, so names sort in queue order: 42 gives
// 00000000000000000042.result.
fs::path QueueStore::file_of(std::uint64_t seq) const { return folder_ / fmt::format("{:020}{}", seq, kSuffix); }

Result<void> QueueStore::open() {
  if (fd_) return {};
  auto opened = platform::open_own_folder(folder_);
  // A failed attempt leaves fd_ empty, so the next operation tries to open the folder again.
  if (!opened) return opened.error();
  fd_ = std::move(*opened);
  return {};
}

Result<void> QueueStore::save(const run::RunReport& report, std::uint64_t seq) {
  if (auto opened = open(); !opened) return opened;
  return platform::write_atomic_at(fd_.get(), folder_, file_of(seq).filename().string(), encode_report(report, seq));
}

Result<void> QueueStore::remove(std::uint64_t seq) {
  if (auto opened = open(); !opened) return opened;
  auto path = file_of(seq);
  // A missing file is normal here: a report kept in memory only never had one.
  if (::unlinkat(fd_.get(), path.filename().c_str(), 0) != 0 && errno != ENOENT) return sys_error("deleting", path, errno);
  return {};
}

std::vector<QueuedReport> QueueStore::load(std::vector<std::string>& problems) {
  std::vector<QueuedReport> out;
  if (auto opened = open(); !opened) {
    problems.push_back(opened.error().message);
    return out;
  }
  auto names = platform::entry_names(fd_.get());
  if (!names) {
    problems.push_back(fmt::format("reading {}: {}", folder_.string(), names.error().message));
    return out;
  }
  for (const auto& name : *names) {
    const fs::path path = folder_ / name;
    if (platform::is_write_temp(name) || name.starts_with(".tmp-")) {
      ::unlinkat(fd_.get(), name.c_str(), 0);  // a write that never finished (".tmp-*": of an older agent)
      continue;
    }
    if (!name.ends_with(kSuffix)) continue;
    struct stat st {};
    // Looks at a link itself, not its target, so a link goes on to the read below, while
    // directories are left where they are.
    if (::fstatat(fd_.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(st.st_mode)) continue;
    std::string bytes;
    std::string fault;
    if (auto read = platform::read_own_file(fd_.get(), name); !read) {
      fault = read.error().message;
    } else if (*read) {
      bytes = std::move(**read);
    } else {
      continue;  // gone meanwhile
    }
    auto decoded = fault.empty() ? decode_report(bytes) : Result<QueuedReport>(make_error(fault));
    // remove() finds a file by its number alone, so one under another name would not be deleted
    // with its report and would come back at the next start.
    if (!decoded || file_of(decoded->seq).filename() != name) {
      problems.push_back(fmt::format("{}: {}", path.string(),
                                     decoded ? std::string("name does not match its contents") : decoded.error().message));
      // The new name no longer ends in kSuffix, so later loads pass over it.
      const std::string aside = name + ".bad";
      ::renameat(fd_.get(), name.c_str(), fd_.get(), aside.c_str());
      continue;
    }
    out.push_back(std::move(*decoded));
  }
  return out;
}

}  // namespace qn::service
