#include "process.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

extern char** environ;

namespace {

// The temporary folder of this test process: made with mkdtemp under $TMPDIR (or /tmp), so
// that no other process, now or earlier, shares it, and removed with all it holds when the
// process ends.
class TempFolder {
  public:
    TempFolder() {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern =
            std::string(tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp") + "/q7-tests-XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) {
            std::perror("mkdtemp");
            std::abort();
        }
        path_ = pattern;
    }
    ~TempFolder() {
        std::error_code ignored;
        // A test may leave a folder it made unwritable: give every folder its rights back
        // so that its contents can go.
        for (auto it = std::filesystem::recursive_directory_iterator(path_, ignored);
             it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
            if (it->is_directory(ignored) && !it->is_symlink(ignored)) {
                std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                             std::filesystem::perm_options::add, ignored);
            }
        }
        std::filesystem::remove_all(path_, ignored);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

}  // namespace

std::string temp_path(const std::string& name) {
    static const TempFolder dir;
    static int counter = 0;
    return (dir.path() / (std::to_string(++counter) + "-" + name)).string();
}

std::string read_file(const std::string& path) {
    // A read that fails midway (a /proc entry whose process has just ended: ESRCH) makes the
    // stream buffer throw; such a file reads as empty.
    try {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    } catch (const std::ios_base::failure&) {
        return {};
    }
}

std::vector<std::string> command_line(const std::vector<std::string>& argv) {
#ifdef Q7_TEST_EMULATOR
    std::vector<std::string> cmd = {Q7_TEST_EMULATOR};
#else
    std::vector<std::string> cmd;
#endif
    cmd.insert(cmd.end(), argv.begin(), argv.end());
    return cmd;
}

static ProcessResult spawn(const std::vector<std::string>& argv, const std::string& stdin_path) {
    const std::string out = temp_path("stdout");
    const std::string err = temp_path("stderr");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, stdin_path.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<char*> args;
    for (const std::string& a : argv) {
        args.push_back(const_cast<char*>(a.c_str()));
    }
    args.push_back(nullptr);
    ProcessResult r;
    pid_t pid;
    if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ) == 0) {
        int wstatus = 0;
        waitpid(pid, &wstatus, 0);
        r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    }
    posix_spawn_file_actions_destroy(&actions);
    r.out = read_file(out);
    r.err = read_file(err);
    return r;
}

ProcessResult run_process(const std::vector<std::string>& program_argv) {
    return spawn(command_line(program_argv), "/dev/null");
}

ProcessResult run_host_process(const std::vector<std::string>& argv,
                               const std::string& stdin_path) {
    return spawn(argv, stdin_path);
}
