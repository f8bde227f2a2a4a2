// Random sessions: one seed draws a whole run of one of the programs (its scenario, its
// command line, the files around it), and q7-sim runs it with the judge on.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace sim {

// Something the session's folder must hold before the run: the output folders, links,
// FIFOs, files and images that its words name.
struct Fixture {
    enum class Kind {
        kFolder,          // a folder (parents first in the list)
        kReadOnlyFolder,  // a folder of mode 0555
        kFile,            // a regular file with `data` as contents
        kLink,            // a symbolic link to `data`
        kFifo,            // a FIFO that nobody opens
        kHeldLock,        // the unit's lock file, held by the session's runner for the run
    };
    Kind kind;
    std::string path;
    std::string data;
};

// One drawn session. `words` are q7-sim's command line without argv[0], the program's own
// words after "--"; every path in them lies in `dir` (or is a path of the host that the
// session only names, such as /dev/null).
struct RandomSession {
    uint64_t seed = 0;
    std::string program;  // upgrade, board-test or station
    std::string dir;
    std::vector<Fixture> fixtures;
    std::vector<std::string> words;
    bool hostile = false;  // drawn from the share of sessions that try the programs' refusals
    // Files the run may rewrite or set aside, each with a kept copy in `dir` of what stood
    // there before (copy, path): a rerun of a failed session puts them back first.
    std::vector<std::pair<std::string, std::string>> restore;
};

// How sessions are drawn. `short_sessions` keeps each within a few seconds of virtual time,
// for runs on real time (--realtime).
struct SessionShape {
    bool short_sessions = false;
};

// The programs a session may run, in the order a seed draws them.
constexpr const char* kRandomPrograms[] = {"upgrade", "board-test", "station"};

// Draws the session of `seed` for `program` (empty: drawn from the seed too), with its paths
// in `dir`. The same arguments give the same session, word for word.
RandomSession draw_session(uint64_t seed, const std::string& program, const std::string& dir,
                           SessionShape shape);

// Makes the session's fixtures in its folder (which exists); false with `error` set.
bool make_fixtures(const RandomSession& session, std::string* error);

// Whether the program documents `status` as one of its exit statuses, or q7-sim its stop at
// the time limit (124).
bool documented_status(const std::string& program, int status);

// `words` as one line for a POSIX shell, each quoted where it needs it.
std::string shell_line(const std::vector<std::string>& words);

// What q7-sim's --random asks for.
struct RandomRequest {
    uint64_t seed = 0;
    std::string program;     // empty: drawn from the seed
    std::string dir;         // empty: a new folder under $TMPDIR
    bool realtime = false;   // real time, short sessions
    bool show = false;       // print the session's command line instead of running it
};

// Runs the request's session: draws it, makes its folder and fixtures, runs `self` (this
// q7-sim) on its words in a child process with the folder as working directory, and judges
// the outcome: the judge's verdict, a crash or a stop by the watchdog, a sanitizer's report,
// an exit status the program does not document. Prints one line on standard error; a failed
// session also prints its standard error, its command line and its kept folder. Returns 0
// when the session passed, 126 for a false claim, 125 for any other failure, 64 when the
// folder cannot be made.
int run_random_session(const RandomRequest& request, const std::string& self);

// q7-sim's --random: when the command line asks for a random session (a word --random=SEED
// before any "--"), runs it and returns q7-sim's exit status; nullopt otherwise. With it only
// --program, --random-dir, --realtime and --random-show may stand.
std::optional<int> random_main(int argc, char* argv[]);

}  // namespace sim
