// Runs a program as its own process, the way a user or a script would.
#pragma once

#include <string>
#include <vector>

struct ProcessResult {
    int status = -1;  // exit status, or 128 + signal
    std::string out;
    std::string err;
};

// In a cross build, argv[0] is started through the emulator given at configure time
// (Q7_TEST_EMULATOR), as the build machine cannot run the target's programs itself.
ProcessResult run_process(const std::vector<std::string>& argv);

// The command line that starts a program of the build: the emulator's words, if any, then argv.
std::vector<std::string> command_line(const std::vector<std::string>& argv);

// A program of the build machine itself (promtool, say), never started through the emulator,
// with its standard input read from `stdin_path`.
ProcessResult run_host_process(const std::vector<std::string>& argv,
                               const std::string& stdin_path = "/dev/null");

// The whole contents of a file, or an empty string.
std::string read_file(const std::string& path);

// A fresh path in the temporary folder of this test process (its own, made with mkdtemp and
// removed when the process ends).
std::string temp_path(const std::string& name);
