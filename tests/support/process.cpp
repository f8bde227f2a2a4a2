#include "process.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

extern char** environ;

std::string temp_path(const std::string& name) {
    static const std::filesystem::path dir = [] {
        auto d =
            std::filesystem::temp_directory_path() / ("q7-tests-" + std::to_string(::getpid()));
        std::filesystem::create_directories(d);
        return d;
    }();
    static int counter = 0;
    return (dir / (std::to_string(++counter) + "-" + name)).string();
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The command line that starts a program: the emulator's words, if any, then argv.
static std::vector<std::string> command_line(const std::vector<std::string>& argv) {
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
