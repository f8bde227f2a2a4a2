// The q7-board-test program on the control unit.
#include "run/board_test.h"

int main(int argc, char* argv[]) {
    return q7_board_test_main(argc, argv);
}
