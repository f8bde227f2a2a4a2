#include "run/main.h"

#include <cstdio>
#include <cstdlib>

#include "board/Q7.h"
#include "run/global.h"

namespace {
constexpr int kExitStartupFailed = 1;
constexpr int kExitChipsNotUpgraded = 2;
}  // namespace

int q7_upgrade_main(int argc, char* argv[]) {
    // Line-buffered from the start: a log kept through a pipe holds every line, also when a
    // run that waits without end is stopped.
    setvbuf(stdout, nullptr, _IOLBF, 0);

    if (cgpu_init() < 0) {
        return kExitStartupFailed;
    }
    const int not_upgraded = argc == 3 ? single_Q7_board_test(0, atoi(argv[1]), atoi(argv[2]))
                                       : single_Q7_board_test(1, 0, 0);
    return not_upgraded == 0 ? 0 : kExitChipsNotUpgraded;
}
