// The host-file helper of both platform layers: which output paths it refuses before anything
// is opened, and a write that replaces only what it may, flushes the file before the rename
// and the folder after it, and leaves nothing behind when it fails.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <set>
#include <string>
#include <vector>

#include "platform/host/atomic_file.h"
#include "process.h"

namespace fs = std::filesystem;

namespace {

// A folder of its own for each test, inside the test process's.
class AtomicFile : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = temp_path("atomic");
        fs::create_directory(dir_);
    }
    std::string at(const std::string& name) const { return dir_ + "/" + name; }
    // A set, so that comparisons do not depend on the order in which the folder is read. Links are
    // listed by their own names, also when they lead nowhere.
    std::set<std::string> listing() const {
        std::set<std::string> names;
        for (const auto& e : fs::directory_iterator(dir_)) {
            names.insert(e.path().filename().string());
        }
        return names;
    }
    // The stream is a temporary: it is flushed and closed at the end of the statement, so the text
    // is in the file on return.
    static void put(const std::string& path, const std::string& text) {
        std::ofstream(path, std::ios::binary) << text;
    }
    static int write(const std::string& path, const std::string& text,
                     const HostFileCalls& calls = kHostFileCalls) {
        return host_write_file_atomic(path.c_str(), text.data(), text.size(), calls);
    }
    // Gives an empty string for an accepted path. A refusal that set no reason would show up as
    // "unchanged".
    static std::string why(const std::string& path) {
        char reason[64] = "unchanged";
        return host_check_output_path(path.c_str(), reason, sizeof reason) == 0 ? "" : reason;
    }

    std::string dir_;
};

TEST_F(AtomicFile, RefusesWhatItCannotOrMustNotReplace) {
    ASSERT_EQ(::mkfifo(at("fifo").c_str(), 0600), 0);
    fs::create_directory(at("folder"));
    put(at("plain"), "x");
    fs::create_directory(at("read-only"));
    fs::permissions(at("read-only"), fs::perms(0555));
    fs::create_symlink("/dev/null", at("link-to-a-device"));
    fs::create_symlink(at("fifo"), at("link-to-a-fifo"));
    fs::create_symlink("folder", at("link-to-a-folder"));  // relative: beside the link
    fs::create_symlink(at("link-to-a-device"), at("link-to-a-link-to-a-device"));
    fs::create_symlink(at("missing/result.json"), at("link-into-a-missing-folder"));
    // A link may name what does not exist yet, so loop-a can be made before loop-b closes the
    // circle.
    fs::create_symlink(at("loop-b"), at("loop-a"));
    fs::create_symlink(at("loop-a"), at("loop-b"));
    const std::string long_name(NAME_MAX + 1, 'n');
    std::string long_path = dir_;
    // Each round adds 201 characters until the length reaches PATH_MAX, which counts the
    // terminating null and so is already one too many. The parts of 200 stay below NAME_MAX, so
    // only the whole length can be the cause of the refusal.
    while (long_path.size() < PATH_MAX) {
        long_path += "/" + std::string(200, 'p');
    }

    struct Case {
        const char* label;
        std::string path;
        std::string why;
        int error;
    } const cases[] = {
        {"a device node", "/dev/null", "is not a regular file", EINVAL},
        {"a FIFO", at("fifo"), "is not a regular file", EINVAL},
        {"a directory", at("folder"), "is a directory", EISDIR},
        // A link is judged by what it names, as if that had been named.
        {"a link to a device node", at("link-to-a-device"), "is not a regular file", EINVAL},
        {"a link to a FIFO", at("link-to-a-fifo"), "is not a regular file", EINVAL},
        {"a link to a directory", at("link-to-a-folder"), "is a directory", EISDIR},
        {"a link to a link to a device", at("link-to-a-link-to-a-device"), "is not a regular file",
         EINVAL},
        {"a link into a missing folder", at("link-into-a-missing-folder"),
         "its folder does not exist", ENOENT},
        {"a loop of links", at("loop-a"), "is a link that leads to itself", ELOOP},
        {"/dev/stdout", "/dev/stdout", "is a stream of the program, not a file", EINVAL},
        {"a descriptor of /proc", "/proc/self/fd/1", "is a stream of the program, not a file",
         EINVAL},
        {"a directory's name with a slash", at("folder") + "/", "is a directory", EISDIR},
        {"a missing folder", at("missing/result.json"), "its folder does not exist", ENOENT},
        {"a file as its folder", at("plain/result.json"), "its folder does not exist", ENOENT},
        {"a read-only folder", at("read-only/result.json"), "its folder is not writable", EACCES},
        {"a last part above NAME_MAX", at(long_name), "the name is too long", ENAMETOOLONG},
        {"a path above PATH_MAX", long_path, "the name is too long", ENAMETOOLONG},
        {"an empty name", "", "the name is empty", ENOENT},
    };
    // The check and the write are asked about the same path and must agree: the first gives the
    // reason, the second fails with the matching errno and leaves the folder's names as they were.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        if (std::string(c.label) == "a read-only folder" && ::geteuid() == 0) {
            // Root writes into a folder of mode 0555, and the check says so, as it should.
            std::cout << "[   NOTE   ] as root a folder of mode 0555 is writable: row skipped\n";
            EXPECT_EQ(why(c.path), "");
            continue;
        }
        EXPECT_EQ(why(c.path), c.why);
        const auto before = listing();
        errno = 0;
        EXPECT_EQ(write(c.path, "{}"), -1);
        EXPECT_EQ(errno, c.error);
        EXPECT_EQ(listing(), before) << "nothing made";
    }
    EXPECT_TRUE(fs::is_fifo(at("fifo")));
    EXPECT_TRUE(fs::is_character_file("/dev/null"));
    // Room for seven characters and the terminating null: "is not a regular file" becomes "is not
    // " with its last space.
    char small[8];
    EXPECT_EQ(host_check_output_path("/dev/null", small, sizeof small), -1);
    EXPECT_STREQ(small, "is not ") << "the reason is cut to the room given";
    fs::permissions(at("read-only"), fs::perms::owner_all);
}

TEST_F(AtomicFile, ReplacesAFileOrWhatALinkNamesAndMakesANewOne) {
    put(at("old"), "old contents");
    put(at("target"), "the link's target");
    fs::create_symlink(at("target"), at("link"));
    // The missing target is relative, so the write has to create it in the link's own folder.
    // Unlike the link into a missing folder above, this one is accepted because that folder
    // exists.
    fs::create_symlink("new-through-link", at("link-to-nothing-yet"));
    // 250 characters: "NAME.XXXXXX" would exceed NAME_MAX, so the temporary name is shortened.
    const std::string long_name(250, 'r');
    for (const std::string name :
         {"old", "new", "link", "link-to-nothing-yet", long_name.c_str()}) {
        SCOPED_TRACE(name.substr(0, 20));
        EXPECT_EQ(why(at(name)), "");
        EXPECT_EQ(write(at(name), "{\"v\": 1}"), 0);
        EXPECT_EQ(read_file(at(name)), "{\"v\": 1}");
        // fs::status follows links, so for the two links this is the mode of the file they name.
        EXPECT_EQ(fs::status(at(name)).permissions(), fs::perms(0644));
    }
    // The links stay links; what they name was replaced, as a regular file.
    EXPECT_TRUE(fs::is_symlink(at("link")));
    EXPECT_TRUE(fs::is_symlink(at("link-to-nothing-yet")));
    EXPECT_EQ(read_file(at("target")), "{\"v\": 1}");
    // symlink_status does not follow links, so this shows that the target itself is a regular
    // file.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(at("target"))));
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(at("new-through-link"))));
    EXPECT_EQ(listing(), (std::set<std::string>{"old", "new", "link", "target",
                                                "link-to-nothing-yet", "new-through-link",
                                                long_name}))
        << "no temporary file left";
}

TEST_F(AtomicFile, TellsTwoNamesOfOneFile) {
    put(at("a"), "x");
    fs::create_symlink(at("a"), at("link-to-a"));
    // Two names of one inode, with no link to follow: resolving the paths would not show that they
    // are the same file.
    fs::create_hard_link(at("a"), at("hard-a"));
    // Nothing called new exists, so there is no inode to compare: these rows can only be told by
    // the resolved folder and the last part of the name. That is also why sub/new differs from
    // new.
    fs::create_symlink("new", at("link-to-new"));
    fs::create_directory(at("sub"));
    const struct {
        std::string first, second;
        bool same;
    } cases[] = {
        {at("a"), at("a"), true},
        {at("a"), at("link-to-a"), true},
        {at("a"), at("hard-a"), true},
        {at("new"), at("link-to-new"), true},
        {at("new"), at("sub/../new"), true},
        {at("a"), at("new"), false},
        {at("new"), at("sub/new"), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first + " " + c.second);
        EXPECT_EQ(host_same_output_file(c.first.c_str(), c.second.c_str()), c.same);
    }
}

TEST_F(AtomicFile, TemporaryNameFitsBesideTheTarget) {
    EXPECT_EQ(host_temporary_name("a/result.json"), "a/result.json.XXXXXX");
    EXPECT_EQ(host_temporary_name("result.json"), "result.json.XXXXXX");
    const std::string longest(NAME_MAX, 'n');
    // The suffix takes 7 characters, so with a NAME_MAX of 255 the first 248 of the name are kept
    // and the last part is again 255 long.
    EXPECT_EQ(host_temporary_name(("/d/" + longest).c_str()),
              "/d/" + longest.substr(0, NAME_MAX - 7) + ".XXXXXX");
    std::string deep;
    // With a PATH_MAX of 4096 this stops after 20 rounds at 4020 characters. The slash and 74
    // letters added below make 4095, the longest path that still leaves room for the terminating
    // null. The last part is far below NAME_MAX, so only PATH_MAX forces the cut.
    while (deep.size() + 201 < PATH_MAX - 1) {
        deep += "/" + std::string(200, 'p');
    }
    deep += "/" + std::string(PATH_MAX - 2 - deep.size(), 'f');
    ASSERT_EQ(deep.size(), static_cast<size_t>(PATH_MAX - 1));
    const std::string temp = host_temporary_name(deep.c_str());
    EXPECT_EQ(temp.size(), deep.size()) << "cut to fit PATH_MAX";
    EXPECT_EQ(temp.substr(temp.size() - 7), ".XXXXXX");
}

// What the write did, in order, through stand-ins for its calls; a failing stand-in at a
// chosen step.
std::vector<std::string> calls_made;
int fail_at_write = 0;  // errno the write fails with, or 0
int fail_at_fsync = 0;
int fail_at_rename = 0;
std::string replace_target_with_fifo;  // a path turned into a FIFO during the write

// Each entry of /proc/self/fd is a link to the open file, so a descriptor can be recorded by the
// last part of its path.
std::string name_of(int fd) {
    return fs::read_symlink("/proc/self/fd/" + std::to_string(fd)).filename().string();
}
// Only seven characters of the name are recorded: for the target "result" they are "result.",
// without the random end of the temporary name. The swap for a FIFO happens here because the path
// was already accepted by then, but the rename is still to come.
ssize_t recorded_write(int fd, const void* buf, size_t count) {
    calls_made.push_back("write " + name_of(fd).substr(0, 7));
    if (!replace_target_with_fifo.empty()) {
        // mkfifo fails on a name that exists, so the old file has to go first.
        fs::remove(replace_target_with_fifo);
        ::mkfifo(replace_target_with_fifo.c_str(), 0600);
    }
    if (fail_at_write != 0) {
        errno = fail_at_write;
        return -1;
    }
    return ::write(fd, buf, count);
}
// Serves the file and the folder alike. A failure set for it therefore strikes at the first flush,
// that of the file, before any rename.
int recorded_fsync(int fd) {
    calls_made.push_back("fsync " + name_of(fd).substr(0, 7));
    if (fail_at_fsync != 0) {
        errno = fail_at_fsync;
        return -1;
    }
    return ::fsync(fd);
}
// The new name is recorded whole, as it has no random part. A set failure returns before the real
// rename, so the target stays untouched.
int recorded_rename(const char* from, const char* to) {
    calls_made.push_back("rename " + fs::path(from).filename().string().substr(0, 7) + " " +
                         fs::path(to).filename().string());
    if (fail_at_rename != 0) {
        errno = fail_at_rename;
        return -1;
    }
    return ::rename(from, to);
}
// The order is that of the members of HostFileCalls: write, fsync, rename.
constexpr HostFileCalls kRecorded = {recorded_write, recorded_fsync, recorded_rename};

TEST_F(AtomicFile, FlushesTheFileBeforeTheRenameAndTheFolderAfterIt) {
    // The record is shared by the tests of this program, and the failing writes below add to it
    // too.
    calls_made.clear();
    ASSERT_EQ(write(at("result"), "{}", kRecorded), 0);
    const std::string folder = fs::path(dir_).filename().string().substr(0, 7);
    // Flushing the file first keeps a crash from leaving the new name on incomplete data; flushing
    // the folder afterwards makes the rename itself last.
    EXPECT_EQ(calls_made, (std::vector<std::string>{"write result.", "fsync result.",
                                                    "rename result. result", "fsync " + folder}));
    EXPECT_EQ(read_file(at("result")), "{}");
}

TEST_F(AtomicFile, AFailedWriteLeavesTheOldFileAndNoTemporary) {
    struct Case {
        const char* label;
        // Points at one of the fail_at_ variables, so that each row arms a single step and sets it
        // back to 0 before the next.
        int* step;
        int error;
    } const cases[] = {
        {"a full disk", &fail_at_write, ENOSPC},
        {"a failed flush", &fail_at_fsync, EIO},
        {"a failed rename", &fail_at_rename, EXDEV},
    };
    put(at("result"), "old");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        *c.step = c.error;
        errno = 0;
        EXPECT_EQ(write(at("result"), "new", kRecorded), -1);
        // The errno of the failed step has to survive the removal of the temporary file that
        // follows it.
        EXPECT_EQ(errno, c.error);
        *c.step = 0;
        EXPECT_EQ(read_file(at("result")), "old");
        EXPECT_EQ(listing(), std::set<std::string>{"result"});
    }
    // A target that stops being a regular file while the write goes on is not replaced.
    replace_target_with_fifo = at("result");
    errno = 0;
    // A rename would replace a FIFO without complaint, so this refusal has to come from a second
    // look at the target after the data is written.
    EXPECT_EQ(write(at("result"), "new", kRecorded), -1);
    replace_target_with_fifo.clear();
    EXPECT_EQ(errno, EINVAL);
    EXPECT_TRUE(fs::is_fifo(at("result")));
    EXPECT_EQ(listing(), std::set<std::string>{"result"});
}

}  // namespace
