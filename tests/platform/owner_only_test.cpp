// The owner-only rule that every folder and file of the agent's own goes
// through: folders 0700 and this user's, files 0600 and this user's, and a
// link in place of either is never followed. One table of what may be found
// in a folder's or a file's place, for each way the agent opens or makes one.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "platform/own_folder.hpp"
#include "platform/unique_fd.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace platform = qn::platform;

constexpr std::uint32_t kOtherUser = 65534;

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write(const fs::path& p, const std::string& bytes, unsigned mode) {
  std::ofstream(p, std::ios::binary) << bytes;
  fs::permissions(p, fs::perms(mode));
}

// What is in the place of the entry `name` of a test's folder.
enum class Found {
  nothing,
  own,            // a file (or folder) of this user's, 0600 (0700)
  open_mode,      // the same with group and others' rights (0644 / 0755)
  other_user,     // another user's (root only)
  link_to_file,   // a link to a file of this user's outside the folder
  link_to_folder, // a link to a folder of this user's outside the folder
  dangling_link,  // a link to nothing
  other_kind,     // a folder where a file belongs, a file where a folder does
};

const char* name_of(Found f) {
  switch (f) {
    case Found::nothing: return "nothing";
    case Found::own: return "its own";
    case Found::open_mode: return "open to others";
    case Found::other_user: return "another user's";
    case Found::link_to_file: return "a link to a file";
    case Found::link_to_folder: return "a link to a folder";
    case Found::dangling_link: return "a link to nothing";
    case Found::other_kind: return "the other kind";
  }
  return "?";
}

// A folder of the test with the outside things its links point to.
struct Place {
  qn::testing::TempDir tmp{"qn-owner-only"};
  fs::path dir = tmp.path() / "dir";
  fs::path outside_file = tmp.path() / "outside-file";
  fs::path outside_folder = tmp.path() / "outside-folder";
  Place() {
    fs::create_directories(dir);
    fs::permissions(dir, fs::perms(0700));
    write(outside_file, "outside", 0644);
    fs::create_directories(outside_folder);
    fs::permissions(outside_folder, fs::perms(0755));
    write(outside_folder / "kept", "kept", 0644);
  }
  // Puts `found` at dir/name; `folder`: the entry belongs to be a folder.
  void put(const std::string& name, Found found, bool folder) const {
    const fs::path at = dir / name;
    switch (found) {
      case Found::nothing: break;
      case Found::own:
      case Found::open_mode:
      case Found::other_user:
        if (folder) {
          fs::create_directory(at);
          fs::permissions(at, fs::perms(found == Found::open_mode ? 0755 : 0700));
        } else {
          write(at, "old", found == Found::open_mode ? 0644 : 0600);
        }
        if (found == Found::other_user) {
          EXPECT_EQ(::chown(at.c_str(), kOtherUser, kOtherUser), 0);
        }
        break;
      case Found::link_to_file: fs::create_symlink(outside_file, at); break;
      case Found::link_to_folder: fs::create_directory_symlink(outside_folder, at); break;
      case Found::dangling_link: fs::create_symlink(tmp.path() / "nowhere", at); break;
      case Found::other_kind:
        if (folder) {
          write(at, "a file", 0600);
        } else {
          fs::create_directory(at);
        }
        break;
    }
  }
  // What the links point to is as it was, and nothing was made through them.
  void expect_outside_untouched() const {
    EXPECT_EQ(read(outside_file), "outside");
    EXPECT_EQ(mode_of(outside_file), 0644u);
    EXPECT_EQ(mode_of(outside_folder), 0755u);
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(outside_folder)) names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"kept"});
    EXPECT_FALSE(fs::exists(tmp.path() / "nowhere"));
  }
};

const Found kAll[] = {Found::nothing,      Found::own,            Found::open_mode,     Found::other_user,
                      Found::link_to_file, Found::link_to_folder, Found::dangling_link, Found::other_kind};

bool root() { return ::geteuid() == 0; }

TEST(OwnerOnly, AFolderOfTheAgentsOwnIsOpenedOnlyWhenItIsOneAndMadeOwnerOnly) {
  // The error for each, "" when the folder is taken (and then 0700).
  auto expected = [](Found f, const fs::path& at) -> std::string {
    switch (f) {
      case Found::nothing:
      case Found::own:
      case Found::open_mode: return "";
      case Found::other_user:
        return at.string() + " is owned by uid 65534, not by this user (" + std::to_string(::geteuid()) + ")";
      case Found::link_to_file:
      case Found::link_to_folder:
      case Found::dangling_link: return at.string() + " is a symbolic link, which is not followed";
      case Found::other_kind: return at.string() + " is not a folder";
    }
    return "?";
  };
  // Owner-only, or open to passing through for a folder another account
  // reaches its own through.
  for (std::uint32_t mode : {0700u, 0711u}) {
    for (Found f : kAll) {
      SCOPED_TRACE(fmt::format("{}, mode {:04o}", name_of(f), mode));
      if (f == Found::other_user && !root()) continue;  // only root can give a folder away
      Place place;
      const fs::path at = place.dir / "state";
      place.put("state", f, true);
      const auto old = ::umask(0);
      auto opened = platform::open_own_folder(at, mode);
      ::umask(old);
      const std::string error = expected(f, at);
      if (error.empty()) {
        ASSERT_TRUE(opened) << opened.error().message;
        EXPECT_TRUE(*opened);
        EXPECT_EQ(mode_of(at), mode);
        // The descriptor is the folder's.
        struct stat by_fd {}, by_name {};
        ASSERT_EQ(::fstat(opened->get(), &by_fd), 0);
        ASSERT_EQ(::lstat(at.c_str(), &by_name), 0);
        EXPECT_EQ(by_fd.st_ino, by_name.st_ino);
      } else {
        ASSERT_FALSE(opened);
        EXPECT_EQ(opened.error().message, error);
      }
      place.expect_outside_untouched();
    }
  }
  // The folders it makes above its own are the usual 0755.
  Place place;
  const fs::path deep = place.dir / "a" / "b" / "state";
  ASSERT_TRUE(platform::open_own_folder(deep));
  EXPECT_EQ(mode_of(place.dir / "a"), 0755u);
  EXPECT_EQ(mode_of(deep), 0700u);
}

// Why a file of the agent's own is refused where `f` was found ("" when it
// is taken); `other_kind` is the refusal of a folder or pipe in its place.
std::string file_refusal(Found f, const std::string& other_kind) {
  switch (f) {
    case Found::nothing:
    case Found::own:
    case Found::open_mode: return "";
    case Found::other_user: return "owned by uid 65534, not by this user (" + std::to_string(::geteuid()) + ")";
    case Found::link_to_file:
    case Found::link_to_folder:
    case Found::dangling_link: return "a symbolic link, which is not followed";
    case Found::other_kind: return other_kind;
  }
  return "?";
}

TEST(OwnerOnly, AFileOfTheAgentsOwnIsReadOnlyWhenItIsOneNeverThroughALink) {
  auto expected = [](Found f) { return file_refusal(f, "not a regular file"); };
  for (Found f : kAll) {
    SCOPED_TRACE(name_of(f));
    if (f == Found::other_user && !root()) continue;
    Place place;
    place.put("state.json", f, false);
    // Through the folder's descriptor and by its path.
    auto folder = platform::open_fd(AT_FDCWD, place.dir.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_TRUE(folder);
    for (const auto& [dirfd, path] : {std::pair<int, fs::path>{folder.get(), "state.json"},
                                      std::pair<int, fs::path>{AT_FDCWD, place.dir / "state.json"}}) {
      auto got = platform::read_own_file(dirfd, path);
      const std::string error = expected(f);
      if (!error.empty()) {
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().message, error);
      } else if (f == Found::nothing) {
        ASSERT_TRUE(got) << got.error().message;
        EXPECT_FALSE(got->has_value());
      } else {
        ASSERT_TRUE(got) << got.error().message;
        EXPECT_EQ(**got, "old");
      }
    }
    place.expect_outside_untouched();
  }
  // A pipe in a file's place is refused at once, not waited on.
  Place place;
  ASSERT_EQ(::mkfifo((place.dir / "fifo").c_str(), 0600), 0);
  auto fifo = platform::read_own_file(AT_FDCWD, place.dir / "fifo");
  ASSERT_FALSE(fifo);
  EXPECT_EQ(fifo.error().message, "not a regular file");
}

TEST(OwnerOnly, AFileToAppendToIsMadeOrTakenOwnerOnlyNeverThroughALink) {
  auto expected = [](Found f) { return file_refusal(f, "Is a directory (os error 21)"); };
  for (Found f : kAll) {
    SCOPED_TRACE(name_of(f));
    if (f == Found::other_user && !root()) continue;
    Place place;
    const fs::path at = place.dir / "agent.log";
    place.put("agent.log", f, false);
    const auto old = ::umask(0);
    auto opened = platform::append_own_file(AT_FDCWD, at);
    ::umask(old);
    const std::string error = expected(f);
    if (error.empty()) {
      ASSERT_TRUE(opened) << opened.error().message;
      ASSERT_EQ(::write(opened->get(), "new", 3), 3);
      EXPECT_EQ(read(at), f == Found::nothing ? "new" : "oldnew");
      EXPECT_EQ(mode_of(at), 0600u);
    } else {
      ASSERT_FALSE(opened);
      EXPECT_EQ(opened.error().message, error);
      if (f == Found::other_user) {
        EXPECT_EQ(read(at), "old");
      }
    }
    place.expect_outside_untouched();
  }
}

TEST(OwnerOnly, ANewFileOrFolderIsOwnerOnlyAndNeverTakesWhatIsThere) {
  for (const bool folder : {false, true}) {
    for (Found f : kAll) {
      SCOPED_TRACE(std::string(folder ? "folder, " : "file, ") + name_of(f));
      if (f == Found::other_user && !root()) continue;
      Place place;
      const fs::path at = place.dir / "new";
      place.put("new", f, folder);
      auto parent = platform::open_fd(AT_FDCWD, place.dir.c_str(), O_RDONLY | O_DIRECTORY);
      ASSERT_TRUE(parent);
      const auto old = ::umask(0);
      bool made = false;
      std::string error;
      if (folder) {
        auto r = platform::make_own_folder_at(parent.get(), "new");
        made = r.has_value();
        if (!made) error = r.error().message;
      } else {
        auto r = platform::create_own_file(parent.get(), "new");
        made = r.has_value();
        if (!made) error = r.error().message;
      }
      ::umask(old);
      if (f == Found::nothing) {
        ASSERT_TRUE(made) << error;
        struct stat st {};
        ASSERT_EQ(::lstat(at.c_str(), &st), 0);
        EXPECT_EQ(folder, S_ISDIR(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, folder ? 0700u : 0600u);
        EXPECT_EQ(st.st_uid, ::geteuid());
      } else {
        EXPECT_FALSE(made);
        EXPECT_EQ(error, "File exists (os error 17)");
      }
      place.expect_outside_untouched();
    }
  }
}

TEST(OwnerOnly, ANewFolderForAnotherAccountIsItsOwnerOnly) {
  if (!root()) GTEST_SKIP() << "giving a folder to another user needs root";
  Place place;
  auto parent = platform::open_fd(AT_FDCWD, place.dir.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_TRUE(parent);
  ASSERT_TRUE(platform::make_own_folder_at(parent.get(), "theirs", platform::FileOwner{kOtherUser, kOtherUser}));
  struct stat st {};
  ASSERT_EQ(::lstat((place.dir / "theirs").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kOtherUser);
  EXPECT_EQ(st.st_gid, kOtherUser);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
}

TEST(OwnerOnly, ATreeIsRemovedWithoutFollowingItsLinks) {
  for (Found f : kAll) {
    SCOPED_TRACE(name_of(f));
    if (f == Found::other_user && !root()) continue;
    Place place;
    place.put("tree", f, true);
    if (f == Found::own || f == Found::open_mode) {
      // Links deep in it, to a file and to a folder outside.
      fs::create_directories(place.dir / "tree" / "a" / "b");
      write(place.dir / "tree" / "a" / "b" / "file", "x", 0600);
      fs::create_directory_symlink(place.outside_folder, place.dir / "tree" / "a" / "folder-link");
      fs::create_symlink(place.outside_file, place.dir / "tree" / "a" / "b" / "file-link");
    }
    auto removed = platform::remove_tree(place.dir / "tree");
    ASSERT_TRUE(removed) << removed.error().message;
    EXPECT_FALSE(fs::exists(fs::symlink_status(place.dir / "tree")));
    place.expect_outside_untouched();
  }
}

TEST(OwnerOnly, ADescriptorHasOneOwner) {
  Place place;
  write(place.dir / "f", "x", 0600);
  platform::UniqueFd a = platform::open_fd(AT_FDCWD, (place.dir / "f").c_str(), O_RDONLY);
  ASSERT_TRUE(a);
  const int number = a.get();
  EXPECT_NE(::fcntl(number, F_GETFD) & FD_CLOEXEC, 0);  // never inherited by a child
  platform::UniqueFd b = std::move(a);
  EXPECT_FALSE(a);
  EXPECT_EQ(b.get(), number);
  {
    platform::UniqueFd c = std::move(b);
    EXPECT_GE(::fcntl(number, F_GETFD), 0);
  }
  EXPECT_EQ(::fcntl(number, F_GETFD), -1);  // closed with its last owner
  platform::UniqueFd d = platform::open_fd(AT_FDCWD, (place.dir / "f").c_str(), O_RDONLY);
  platform::UniqueFd e = platform::open_fd(AT_FDCWD, (place.dir / "f").c_str(), O_RDONLY);
  const int first = d.get();
  d = std::move(e);  // the one it held is closed
  EXPECT_EQ(::fcntl(first, F_GETFD), -1);
  EXPECT_EQ(d.close(), 0);
  EXPECT_FALSE(d);
  EXPECT_EQ(d.close(), 0);  // nothing held: nothing closed twice
  // A close that fails says why (a write's late failure is taken from it);
  // the descriptor is let go all the same.
  platform::UniqueFd stale(first);
  EXPECT_EQ(stale.close(), EBADF);
  EXPECT_FALSE(stale);
}

}  // namespace
