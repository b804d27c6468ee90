/*
 * Runs directory creation, bounded reads and whole-file replacement against a real temporary
 * directory, then checks contents, mode bits, leftover entries and exact error text. The fixture
 * gives each test its own root_ and a fixed umask, and removes the tree afterwards. An Error
 * converts to true on failure, so EXPECT_FALSE around a call means it succeeded, while ReadFile's
 * result is tested with ok(). Several tests create their input with WriteFileAtomic, so a fault
 * there can also show up in the read and mkdir tests.
 */
#include "platform/fs/fs.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <set>
#include <string>

namespace kestro::fs {
namespace {

class FsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The umask belongs to the whole process and masks the mode of new files and directories. With
    // 022, the modes 0755, 0700 and 0640 used below come through unchanged, whatever the caller's
    // setting.
    old_umask_ = ::umask(022);
    // mkdtemp overwrites the X characters in place, so this must be a writable array.
    char tmpl[] = "/tmp/kestro-fs-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
  }
  void TearDown() override {
    ::umask(old_umask_);
    std::string cmd = "rm -rf '" + root_ + "'";
    (void)std::system(cmd.c_str());
  }

  static mode_t Mode(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    // The mask drops the file type bits and keeps the permission, setuid, setgid and sticky bits.
    return st.st_mode & 07777;
  }

  std::set<std::string> Entries(const std::string& dir) {
    std::set<std::string> names;
    DIR* d = ::opendir(dir.c_str());
    EXPECT_NE(d, nullptr);
    while (dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") {
        names.insert(n);
      }
    }
    ::closedir(d);
    return names;
  }

  std::string root_;
  mode_t old_umask_ = 0;
};

TEST_F(FsTest, MkdirAllCreatesMissingParentsOnly) {
  // The mode differs from the 0700 passed below, so a change to the existing parent's mode would
  // be noticed.
  ASSERT_EQ(::mkdir((root_ + "/old").c_str(), 0755), 0);
  const std::string path = root_ + "/old/a/b/c";
  EXPECT_FALSE(MkdirAll(path, 0700));
  EXPECT_EQ(Mode(root_ + "/old"), 0755u);  // existing: unchanged
  EXPECT_EQ(Mode(root_ + "/old/a"), 0700u);
  EXPECT_EQ(Mode(path), 0700u);

  EXPECT_FALSE(MkdirAll(path, 0755)) << "an existing directory is success";
  EXPECT_EQ(Mode(path), 0700u);
  EXPECT_FALSE(MkdirAll(root_ + "/old/x//y/", 0700)) << "repeated and trailing slashes";
  EXPECT_EQ(Mode(root_ + "/old/x/y"), 0700u);
  EXPECT_FALSE(MkdirAll(root_ + "/old/a/.", 0700));

  ASSERT_FALSE(WriteFileAtomic(root_, "file", "x", 0600));
  Error err = MkdirAll(root_ + "/file", 0700);
  EXPECT_EQ(err.message(), "mkdir " + root_ + "/file: not a directory");
  err = MkdirAll(root_ + "/file/sub", 0700);  // the parent is the one at fault
  EXPECT_EQ(err.message(), "mkdir " + root_ + "/file: not a directory");
  EXPECT_EQ(err.code().value(), ENOTDIR);
}

TEST_F(FsTest, ReadFileReportsLikePathErrors) {
  ASSERT_FALSE(WriteFileAtomic(root_, "f", "hello", 0600));
  // The limit is inclusive: five bytes pass with a limit of 5 and fail with 4.
  auto got = ReadFile(root_ + "/f", 5);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(*got, "hello");

  got = ReadFile(root_ + "/f", 4);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "read " + root_ + "/f: file is larger than 4 bytes");

  got = ReadFile(root_ + "/missing/x", 100);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "open " + root_ + "/missing/x: no such file or directory");
  EXPECT_EQ(got.error().code().value(), ENOENT);

  // On Linux a directory can be opened read-only and only the read fails, hence the "read" prefix
  // rather than "open".
  got = ReadFile(root_, 100);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "read " + root_ + ": is a directory");

  ASSERT_FALSE(WriteFileAtomic(root_, "empty", "", 0600));
  got = ReadFile(root_ + "/empty", 0);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, "");
}

TEST_F(FsTest, WriteFileAtomicReplacesWholeFile) {
  for (bool unique : {false, true}) {
    SCOPED_TRACE(unique ? "unique temporary name" : "fixed temporary name");
    const std::string dir = root_ + (unique ? "/u" : "/f");
    ASSERT_FALSE(MkdirAll(dir, 0700));
    ASSERT_FALSE(WriteFileAtomic(dir, "routes.json", std::string(10000, 'a'), 0600, unique));
    EXPECT_EQ(Mode(dir + "/routes.json"), 0600u);
    // The new content is 9 bytes against 10000 before, so any old tail left behind would break the
    // comparison.
    ASSERT_FALSE(WriteFileAtomic(dir, "routes.json", "{\"seq\":2}", 0600, unique));
    EXPECT_EQ(*ReadFile(dir + "/routes.json", 1 << 20), "{\"seq\":2}");
    EXPECT_EQ(Entries(dir), std::set<std::string>{"routes.json"});
  }
  // A stale temporary file from an earlier run is truncated and used.
  ASSERT_FALSE(WriteFileAtomic(root_, "c.pem.tmp", "stale stale stale", 0600));
  // Without the last argument the temporary name is the target plus ".tmp", which is the stale
  // file created above.
  ASSERT_FALSE(WriteFileAtomic(root_, "c.pem", "new", 0640));
  EXPECT_EQ(*ReadFile(root_ + "/c.pem", 100), "new");
  EXPECT_FALSE(Entries(root_).contains("c.pem.tmp"));
}

TEST_F(FsTest, WriteFileAtomicFailuresLeaveNoTemporaryFile) {
  // The directory is missing.
  Error err = WriteFileAtomic(root_ + "/nope", "routes.json", "x", 0600);
  EXPECT_EQ(err.message(), "open " + root_ + "/nope/routes.json.tmp: no such file or directory");

  // The target is a directory: the rename fails and the temporary file goes.
  ASSERT_FALSE(MkdirAll(root_ + "/routes.json", 0700));
  err = WriteFileAtomic(root_, "routes.json", "x", 0600);
  EXPECT_EQ(err.message(), "rename " + root_ + "/routes.json.tmp " + root_ +
                               "/routes.json: is a directory");
  EXPECT_EQ(Entries(root_), std::set<std::string>{"routes.json"});

  // A directory without write permission (not enforced for root).
  if (::geteuid() != 0) {
    const std::string ro = root_ + "/ro";
    // Mode 0500 still allows listing, so Entries works, but creating the temporary file is denied.
    ASSERT_FALSE(MkdirAll(ro, 0500));
    err = WriteFileAtomic(ro, "routes.json", "x", 0600);
    EXPECT_EQ(err.message(), "open " + ro + "/routes.json.tmp: permission denied");
    EXPECT_TRUE(Entries(ro).empty());
  }
}

// The messages expected in the tests above end in this same text, for example "permission denied"
// for EACCES.
TEST(ErrnoText, LowerCasesTheFirstLetterOfWords) {
  EXPECT_EQ(ErrnoText(ENOENT), "no such file or directory");
  EXPECT_EQ(ErrnoText(EACCES), "permission denied");
  EXPECT_EQ(ErrnoText(EEXIST), "file exists");
  EXPECT_EQ(ErrnoText(ENOSPC), "no space left on device");
}

}  // namespace
}  // namespace kestro::fs
