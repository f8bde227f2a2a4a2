// The q7-upgrade program on the control unit.
#include "run/upgrade.h"

int main(int argc, char* argv[]) {
    return q7_upgrade_main(argc, argv);
}
