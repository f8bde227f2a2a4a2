// The control unit's platform layer on this machine: files read only when they are regular
// files, without waiting on a FIFO, the stop signals, also when the thread that takes them
// cannot be started, and the failure lines marked for the journal. Its own program: the
// layer's calls have the names of the simulator's.
#include <pwd.h>
#include <sys/resource.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/linux/journal_stdout.h"
#include "platform/platform.h"
#include "process.h"

namespace fs = std::filesystem;

namespace {

// A FIFO opened the old way would wait for a writer: the alarm ends such a test instead.
class PlatformFiles : public ::testing::Test {
  protected:
    void SetUp() override { ::alarm(30); }
    void TearDown() override { ::alarm(0); }
};

TEST_F(PlatformFiles, OnlyARegularFileIsReadAsAFile) {
    const std::string dir = temp_path("files");
    fs::create_directory(dir);
    const std::string fifo = dir + "/fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    fs::create_symlink("/dev/zero", dir + "/link-to-zero");
    std::ofstream(dir + "/image", std::ios::binary) << "0123456789";
    fs::create_symlink(dir + "/image", dir + "/link-to-image");

    struct {
        const char* label;
        std::string path;
        int error;
    } const refused[] = {
        {"a directory", dir, EISDIR},
        {"a FIFO without a writer", fifo, EINVAL},
        {"a device node", "/dev/null", EINVAL},
        {"a link to /dev/zero", dir + "/link-to-zero", EINVAL},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.label);
        int64_t size = -7;
        errno = 0;
        EXPECT_EQ(plat_stat_size(c.path.c_str(), &size), -1);
        EXPECT_EQ(errno, c.error);
        EXPECT_EQ(size, -7);
        for (const char* mode : {"r", "r+"}) {
            errno = 0;
            EXPECT_EQ(plat_fopen(c.path.c_str(), mode), nullptr) << mode;
            EXPECT_EQ(errno, c.error) << mode;
        }
    }
    for (const std::string& path : {dir + "/image", dir + "/link-to-image"}) {
        SCOPED_TRACE(path);
        int64_t size = 0;
        EXPECT_EQ(plat_stat_size(path.c_str(), &size), 0);
        EXPECT_EQ(size, 10);
        plat_file* file = plat_fopen(path.c_str(), "r");
        ASSERT_NE(file, nullptr);
        char buf[16] = {};
        EXPECT_EQ(plat_fread(buf, 1, sizeof buf, file), 10u);
        EXPECT_STREQ(buf, "0123456789");
        EXPECT_EQ(plat_fclose(file), 0);
    }
}

// The end of a child process that installs a stop handler and sends itself SIGTERM.
int stop_status(bool refuse_threads) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (refuse_threads) {
            // One process for this user and no more: no thread can be started. Root is not
            // held to the limit, so the child becomes another user first.
            if (::geteuid() == 0) {
                const passwd* nobody = ::getpwnam("nobody");
                if (nobody == nullptr || ::setgid(nobody->pw_gid) != 0 ||
                    ::setuid(nobody->pw_uid) != 0) {
                    ::_exit(77);
                }
            }
            const rlimit one{1, 1};
            if (::setrlimit(RLIMIT_NPROC, &one) != 0) {
                ::_exit(77);
            }
            plat_thread probe{};
            if (plat_thread_start(&probe, [](void*) -> void* { return nullptr; }, nullptr) == 0) {
                ::_exit(77);  // threads are not refused here: the case cannot be made
            }
        }
        plat_on_stop_signal([](int signal_number) { return signal_number == SIGTERM ? 42 : 43; });
        sigset_t blocked;
        ::pthread_sigmask(SIG_BLOCK, nullptr, &blocked);
        if (refuse_threads && sigismember(&blocked, SIGTERM)) {
            ::_exit(3);  // left blocked for ever
        }
        ::kill(::getpid(), SIGTERM);
        ::sleep(10);  // the handler's thread, or the default action, ends the process
        ::_exit(4);
    }
    int wstatus = 0;
    ::waitpid(pid, &wstatus, 0);
    return WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
}

TEST(StopSignals, AreTakenByTheHandlerOnTheirThread) {
    EXPECT_EQ(stop_status(false), 42);
}

TEST(StopSignals, KeepTheirDefaultActionWhenNoThreadCanTakeThem) {
    const int status = stop_status(true);
    if (status == 77) {
        GTEST_SKIP() << "this machine does not refuse a thread under RLIMIT_NPROC";
    }
    EXPECT_EQ(status, 128 + SIGTERM);
}

// What a child process writes to standard output, a file, after it has marked its failure
// lines for the journal with JOURNAL_STREAM set from the file's device and inode by `name`
// (unset when it gives null); its exit status says whether it marked them.
struct JournalRun {
    int status;
    std::string out;
};
JournalRun journal_run(const char* (*name)(const struct stat& file)) {
    const std::string path = temp_path("journal");
    std::fflush(stdout);
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        struct stat st {};
        if (fd < 0 || ::dup2(fd, STDOUT_FILENO) < 0 || ::fstat(STDOUT_FILENO, &st) != 0) {
            ::_exit(3);
        }
        const char* value = name(st);
        if (value != nullptr) {
            ::setenv("JOURNAL_STREAM", value, 1);
        } else {
            ::unsetenv("JOURNAL_STREAM");
        }
        const bool marked = linux_mark_failures_for_journal();
        std::printf("\n\n--- cgpu_init\n");
        std::printf("\n!!! TQ7251_upgrade: UART12 ASIC1 not upgraded\n");
        std::puts("green led closed!!!");
        std::printf("!!");  // a line written in two parts
        std::fflush(stdout);
        std::printf("!%s: refused\n!!! and the next line too\n", "uart");
        std::fflush(stdout);
        ::_exit(marked ? 10 : 11);
    }
    int wstatus = 0;
    ::waitpid(pid, &wstatus, 0);
    return {WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1, read_file(path)};
}

TEST(JournalStream, MarksFailureLinesOnlyOnTheStreamItNames) {
    static std::string name;  // the child's JOURNAL_STREAM, kept for setenv
    const std::string plain =
        "\n\n--- cgpu_init\n\n!!! TQ7251_upgrade: UART12 ASIC1 not upgraded\ngreen led "
        "closed!!!\n!!!uart: refused\n!!! and the next line too\n";
    const std::string marked =
        "\n\n--- cgpu_init\n\n<3>!!! TQ7251_upgrade: UART12 ASIC1 not upgraded\ngreen led "
        "closed!!!\n<3>!!!uart: refused\n<3>!!! and the next line too\n";
    struct {
        const char* label;
        const char* (*name)(const struct stat& file);
        bool marks;
    } const cases[] = {
        {"the journal's stream is standard output",
         [](const struct stat& f) {
             name = std::to_string(f.st_dev) + ":" + std::to_string(f.st_ino);
             return name.c_str();
         },
         true},
        {"no JOURNAL_STREAM", [](const struct stat&) -> const char* { return nullptr; }, false},
        {"another stream is the journal's",
         [](const struct stat& f) {
             name = std::to_string(f.st_dev) + ":" + std::to_string(f.st_ino + 1);
             return name.c_str();
         },
         false},
        {"a name that is not DEVICE:INODE",
         [](const struct stat& f) {
             name = std::to_string(f.st_dev) + ":" + std::to_string(f.st_ino) + "x";
             return name.c_str();
         },
         false},
        {"an empty name", [](const struct stat&) { return ""; }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const JournalRun run = journal_run(c.name);
        EXPECT_EQ(run.status, c.marks ? 10 : 11);
        EXPECT_EQ(run.out, c.marks ? marked : plain);
    }
}

}  // namespace
